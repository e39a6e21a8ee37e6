#!/usr/bin/env bash
# System test: the first recording of a boot begins with what the camera saw while the recorder
# started. The recorder takes frames from the AV server's start on and its first file begins at
# the oldest key frame it holds: the file's first frame lies within about 2 s of the AV server's
# first frame (one GOP of 1 s, plus the time the recorder takes to attach), although the start-up
# waits (about 9 board seconds of prompts and sensor history) pass before the recording thread
# opens it. Clock at 1x (a faster clock would turn the PC's start-up work into more board seconds
# than the frame buffer holds on a busy machine), 720x480; the first file is judged by its header,
# written with its first key frame, without waiting for the file to end.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-boot-preroll
source "$(dirname "$0")/rec_lib.sh"

rec_prepare ImageSetting=4 NormalRecordTime=1
first_header() {  # the first recording has its header (and some frames) on the card
  local f
  f=$(ls "$(record_dir)"/*.mp4 2>/dev/null | head -n 1)
  [ -n "$f" ] && [ "$(stat -c %s "$f")" -ge 65536 ]
}
rec_boot 1
wait_for 300 "the first recording's header and frames on the card" first_header
first_av=$("$bin/boardctl" av state | sed -n 's/^first_stamp_main=//p')
[ -n "$first_av" ] && [ "$first_av" -gt 0 ] || fail "the AV server's state names no first frame"
rec_end_board
first=$(recordings | head -n 1)
# A cut file (its board ended): only its header's start time is read.
check=$("$bin/mp4_check" "$(record_dir)/$first.mp4" || true)
start_local=$(sed -n 's/^start_ms: //p' <<<"$check")
[ -n "$start_local" ] && [ "$start_local" -gt 0 ] || { echo "$check"; fail "$first has no start time in its header"; }
# The file's start is in local time (ms since 1970 local): the board's zone gives the offset.
offset=$(TZ=":$ROADLENS_ROOT/tmp/localtime" date -d "@$((first_av / 1000))" +%z)
sign=${offset:0:1}
offset_s=$(( (10#${offset:1:2} * 3600 + 10#${offset:3:2} * 60) ))
[ "$sign" = "-" ] && offset_s=$((-offset_s))
start_utc=$((start_local - offset_s * 1000))
lead=$((start_utc - first_av))
echo "AV server's first frame $first_av, first recording $first starts $start_utc (zone $offset): $lead ms later"
[ "$lead" -ge 0 ] || fail "$first starts $((-lead)) ms before the AV server's first frame"
[ "$lead" -le 2200 ] || fail "$first starts $lead ms after the AV server's first frame (at most about 2 s)"
ok "the first recording begins $lead ms after the AV server's first frame"
echo "PASS"
