#!/usr/bin/env bash
# Demo step: the drive. The camera records one-minute files while the route plays; about a board
# minute in, the car is hit (an impact of 300 counts on the acceleration sensor): the recorder
# closes the running file and keeps an event file ("_E") that begins with the seconds before the
# hit from its frame buffer. The event file's first frame must lie about 5 s before the hit (read
# from the jolt's place in its side file), and the file must be finished and decode without an
# error.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"

t_start=$(board_s)
wait_for 180 "70 board seconds of driving" board_s_at_least $((t_start + 70))
say "driving for a board minute: $(recordings N | wc -l) normal file(s) so far"

t_hit=$(board_s)
bc accel impact 300 0 0 >/dev/null
say "impact (boardctl accel impact 300 0 0) at board time $(date -u -d "@$t_hit" '+%F %T') UTC"
wait_for 120 "an event file (_E) on the card after the impact" has_kind E
ev=$(newest_of E)
wait_for 120 "the event file $ev.mp4 finished" finished "$ev"
decodes_clean "$ev"

# Where the hit lies in the event file: the jolt (x = 300 counts) in its acceleration side file
# (.3gf: 10-byte records, the first four bytes the time in ms from the file's first sample, which
# lies within a sample period of its first frame). The event begins on the key frame about 5 s
# before the hit; a starved sensor thread on a busy PC (at 10x, 0.1 s of PC time is a board
# second) may skip samples, which brings it earlier: 2 to 8 s.
g3f=$record_dir/$ev.3gf
[ -s "$g3f" ] || fail "$ev has no acceleration side file (.3gf)"
records=$(od -An -v -tx1 -w10 "$g3f" | tr -d ' ')
jolt_hex=$(grep -m1 '^........012c' <<<"$records" | cut -c 1-8) || fail "$ev.3gf holds no record of the hit (x = 300)"
before_ms=$((16#$jolt_hex))
[ "$before_ms" -ge 2000 ] && [ "$before_ms" -le 8000 ] ||
  fail "the hit lies $before_ms ms into $ev.mp4 (expected about 5000: the seconds before it from the frame buffer)"
echo "$ev" >"$notes/event"
say "event file $ev.mp4: its first frame lies $((before_ms / 1000)).$(printf '%03d' $((before_ms % 1000))) s before the hit (the jolt in $ev.3gf); finished, decodes cleanly"

wait_for 180 "two board minutes of driving" board_s_at_least $((t_start + 130))
say "after two board minutes: $(recordings N | wc -l) normal and $(recordings E | wc -l) event file(s)"
gps=$(ls "$record_dir"/*.gps 2>/dev/null | tail -n 1 || true)
if [ -n "$gps" ]; then
  say "the route in $(basename "$gps") (a position sentence a second):"
  grep -m 2 'GPRMC' "$gps" | sed 's/^/   /' || true
fi
