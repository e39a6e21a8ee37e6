#!/usr/bin/env bash
# Demo step: the drive. The camera records one-minute files while the route plays; about a board
# minute in, the car is hit (an impact of 300 counts on the acceleration sensor): the recorder
# closes the running file and keeps an event file ("_E") that begins with the seconds before the
# hit from its frame buffer. The event file's first frame must lie about 5 s before the hit, and
# the file must be finished and decode without an error.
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

# The file's start (its header) is in the board's local time: the zone's offset is the whole
# quarter hour nearest to its difference from the board's UTC clock.
start_ms=$("$bin/mp4_check" "$record_dir/$ev.mp4" | sed -n 's/^start_ms: //p')
[ -n "$start_ms" ] || fail "mp4_check gives no start time for $ev.mp4"
d=$((start_ms / 1000 - t_hit))
zone_s=$(((d >= 0 ? d + 450 : d - 450) / 900 * 900))
before_ms=$((t_hit * 1000 - (start_ms - zone_s * 1000)))
# The event begins on the key frame at or before 5 s before the hit (key frames 1 s apart); the
# board second of the hit is rounded down, and a busy PC spaces frames unevenly: 3 to 9 s.
[ "$before_ms" -ge 3000 ] && [ "$before_ms" -le 9000 ] ||
  fail "$ev.mp4 starts $before_ms ms before the hit (expected about 5000)"
echo "$ev" >"$notes/event"
say "event file $ev.mp4: its first frame lies $((before_ms / 1000)).$(printf '%03d' $((before_ms % 1000))) s before the hit; finished, decodes cleanly"

wait_for 180 "two board minutes of driving" board_s_at_least $((t_start + 130))
say "after two board minutes: $(recordings N | wc -l) normal and $(recordings E | wc -l) event file(s)"
gps=$(ls "$record_dir"/*.gps 2>/dev/null | tail -n 1 || true)
if [ -n "$gps" ]; then
  say "the route in $(basename "$gps") (a position sentence a second):"
  grep -m 2 'GPRMC' "$gps" | sed 's/^/   /' || true
fi
