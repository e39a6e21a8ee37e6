#!/usr/bin/env bash
# System test: event recordings of the recorder on one board (clock at 20x, 720x480, files of one
# minute).
#  1. An impact during normal recording closes the running file and records an "_E" file that
#     starts with the pre-event footage: its first frame lies at most 5 s plus one GOP before the
#     trigger, and its ".3gf" holds the jolt a few seconds after the file's first sample.
#  2. A board left still enters parking mode ten board minutes after start; motion in front of
#     the lens then records a "_P" file.
# Every event file is finished (moov written, tables agree) and decodes cleanly with FFmpeg.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-events
source "$(dirname "$0")/rec_lib.sh"

console_has() { grep -q -- "$1" "$ROADLENS_ROOT/var/log/console" 2>/dev/null; }
board_s() { "$bin/boardctl" clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
# The newest recording of kind K ("E", "P", "N"), empty when there is none.
newest_of() { recordings | grep "_$1\$" | tail -n 1 || true; }
has_kind() { [ -n "$(newest_of "$1")" ]; }
finished() { "$bin/mp4_check" "$(record_dir)/$1.mp4" 2>/dev/null | grep -q "^tables: agree"; }
newest_finished() { local r; r=$(newest_of "$1"); [ -n "$r" ] && finished "$r"; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }

# decodes_clean NAME: FFmpeg decodes the whole file without an error message.
decodes_clean() {
  local errs
  errs=$(decode_errors "$(record_dir)/$1.mp4") || fail "$1: ffmpeg failed: $errs"
  [ -z "$errs" ] || fail "$1: ffmpeg reports: $errs"
}

rec_prepare ImageSetting=4 NormalRecordTime=1 EventRecordTime=1 AutoParking=0
# At 20x the watchdog's 60 board seconds are 3 s of PC time, shorter than a busy machine's pauses
# under the sanitizers; the feeds themselves are judged at the end.
"$bin/boardctl" watchdog timeout 600 >/dev/null
rec_boot 20

# ---- 1. impact during normal recording ----------------------------------------------------------
wait_for 120 "a normal recording" has_kind N
# Ten board seconds into it, the frame buffer holds the pre-event footage.
wait_for 60 "10 board seconds of normal recording" board_s_at_least $(($(board_s) + 10))
t0=$(board_s)
"$bin/boardctl" accel impact 300 0 0 >/dev/null
wait_for 120 "an _E recording" has_kind E
ev=$(newest_of E)
wait_for 120 "the _E recording $ev finished" finished "$ev"
check=$("$bin/mp4_check" "$(record_dir)/$ev.mp4")
decodes_clean "$ev"
# The file's start time is the board's local time (its name too): the zone offset is the whole
# quarter hour nearest to the difference from the board's UTC clock.
start_ms=$(sed -n 's/^start_ms: //p' <<<"$check")
d=$((start_ms / 1000 - t0))
zone_s=$(((d >= 0 ? d + 450 : d - 450) / 900 * 900))
first_ms=$((start_ms - zone_s * 1000))
# Key frames of the file (board ms): the event starts on the key frame at or before 5 s before the
# newest key frame when the impact was seen, and that key frame is at most one GOP before the
# trigger. With the board's frames stamped as they come (a busy PC spaces them unevenly) the rule
# allows 5 s plus up to two spacings of key frames; g is the widest spacing in the file.
g=$(ffprobe -v error -select_streams v -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 \
  "$(record_dir)/$ev.mp4" | awk 'NR > 1 { d = ($1 - p) * 1000; if (d > g) g = d } { p = $1 } END { printf "%d", g + 1 }')
[ "$g" -gt 1 ] || fail "$ev holds fewer than two key frames"
# The trigger came at or after t0 (whole seconds, rounded down).
[ "$first_ms" -ge $((t0 * 1000 - 5000 - 2 * g)) ] ||
  fail "$ev starts $((t0 * 1000 - first_ms)) ms before the board second of the impact (limit 5000 + 2 x $g)"
# The jolt (x = 300) in the side file, timed from the file's first sample (within a sample period
# of the first frame): about 5 s into the file.
g3f="$(record_dir)/$ev.3gf"
[ -s "$g3f" ] || fail "$ev has no .3gf"
# (The records are read whole before they are searched: a search that stops at its first match
# would cut the dump short, and under pipefail the dump's broken pipe reads as a failure.)
records=$(od -An -v -tx1 -w10 "$g3f" | tr -d ' ')
jolt_hex=$(grep -m1 '^........012c' <<<"$records" | cut -c 1-8) ||
  fail "$ev.3gf holds no record of the jolt (x = 300)"
jolt_ms=$((16#$jolt_hex))
[ "$jolt_ms" -le $((5000 + 2 * g + 100)) ] || fail "$ev: the jolt comes $jolt_ms ms into the file (limit 5000 + 2 x $g)"
# Without the samples of the pre-event time the jolt would be among the first records. With them
# it comes about 5 s in, less where a starved acceleration thread skipped samples (at 20x a pause of
# 0.1 s of PC time is 2 board seconds): at least 1 s of samples must come before it.
[ "$jolt_ms" -ge 1000 ] || fail "$ev: only $jolt_ms ms of samples before the jolt"
ok "impact: $ev starts $((t0 * 1000 - first_ms)) ms before the impact's board second, jolt $jolt_ms ms into it (widest key frame spacing $g ms), decodes cleanly"

# ---- 2. parking mode and motion -----------------------------------------------------------------
wait_for 240 "parking mode (ten still board minutes)" console_has "start Parking mode"
wait_for 60 "motion detection switched on in the AV server" \
  bash -c "'$bin/boardctl' av state | grep -q 'MSG_CMD_ENABLE_MOTION_DETECT=1'"
"$bin/boardctl" motion >/dev/null
wait_for 120 "a _P recording after motion in parking mode" has_kind P
pk=$(newest_of P)
wait_for 180 "the _P recording $pk finished" finished "$pk"
decodes_clean "$pk"
ok "parking: motion recorded as $pk, decodes cleanly"

# All the while the six supervised loops (frame intake, recording, button, power, LEDs,
# acceleration) reported alive: the watchdog was fed every 10 board seconds, the board never restarted.
feeds=$(grep -c ' feed$' "$ROADLENS_ROOT/.board/watchdog" || true)
[ "$feeds" -ge 10 ] || fail "the watchdog was fed only $feeds times in more than ten board minutes"
[ "$("$bin/boardctl" rebooted count)" -eq 0 ] || fail "the board restarted: $(cat "$ROADLENS_ROOT/.board/restarts")"
ok "watchdog fed $feeds times, no restart"
! grep -aq "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$ROADLENS_ROOT/var/log/console" ||
  fail "a sanitizer reported on the board: $(grep -a -m3 "AddressSanitizer\|runtime error:\|ThreadSanitizer" "$ROADLENS_ROOT/var/log/console")"
echo "PASS"
