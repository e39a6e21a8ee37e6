#!/usr/bin/env bash
# System test: two boards on one PC never meet. Boards A and B record side by side (each with its
# own IPC namespace, though the firmware's System V keys are the same); a power cut on B leaves A
# recording: A's recorder keeps running without a restart or an AV link error, and A's recordings
# follow one another with no frame lost across the cut.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" board-side-by-side
source "$(dirname "$0")/rec_lib.sh"

A=$ROADLENS_ROOT
B=$work/board_b
on_b() { (ROADLENS_ROOT=$B; "$@"); }
side_cleanup() {
  local rc=$?
  on_b rec_end_board || true
  (exit $rc)
  rec_cleanup
}
trap side_cleanup EXIT

SPEED=4
for board in "$A" "$B"; do
  (ROADLENS_ROOT=$board; rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
   "$bin/boardctl" clock speed $SPEED >/dev/null)
done
rec_boot_up
on_b rec_boot_up

ns_of() { readlink "/proc/$1/ns/ipc"; }
recorder_pid() { "$bin/boardctl" ps | awk '/dashrecd/ {print $1; exit}'; }
pid_a=$(recorder_pid)
pid_b=$(on_b recorder_pid)
[ -n "$pid_a" ] && [ -n "$pid_b" ] || fail "a recorder does not run (A: '$pid_a', B: '$pid_b')"
[ "$(ns_of "$pid_a")" != "$(ns_of "$pid_b")" ] ||
  fail "both boards' recorders share the IPC namespace $(ns_of "$pid_a")"
[ "$(ns_of "$pid_a")" != "$(ns_of $$)" ] || fail "board A's recorder runs in the test's own IPC namespace"

finished_count() { finished_recordings | wc -l; }
wait_for 300 "a finished recording on board A" at_least_finished 0
on_b wait_for 300 "a finished recording on board B" at_least_finished 0
out=$(on_b "$bin/boardctl" power cut) || fail "power cut on board B failed: $out"
at_cut=$(finished_count)
on_b wait_for 60 "board B's programs to end" bash -c '[ -z "$("$0" ps)" ]' "$bin/boardctl"
# A goes on: two more files finish, the first of them spanning the cut.
wait_for 300 "board A to finish two recordings after the power cut on B" at_least_finished $((at_cut + 1))
[ "$(recorder_pid)" = "$pid_a" ] || fail "board A's recorder was restarted (pid $pid_a, now '$(recorder_pid)')"
[ "$("$bin/boardctl" rebooted count)" = 0 ] || fail "board A restarted: $("$bin/boardctl" rebooted count) time(s)"
console=$A/var/log/console
! grep -q "Identifier removed\|RET_UNKNOWN_ERROR\|Invalid argument" "$console" ||
  fail "board A's AV link broke: $(grep -m3 "Identifier removed\|RET_UNKNOWN_ERROR\|Invalid argument" "$console")"

rec_end_board  # A's files are judged at rest
# Frames the AV server never made (a starved PC) are not frames the recorder lost: a stall is
# named by the stamps of the first frame not made.
mapfile -t stalls < <(sed -n 's/.*frames of stream 1 skipped (stamps \([0-9]*\) to [0-9]*).*/\1/p' "$console")
stalled_after() {
  local first
  for first in "${stalls[@]}"; do [ "$first" -gt "$1" ] && [ "$first" -le $(($1 + 400)) ] && return 0; done
  return 1
}
prev_end=0
mapfile -t recs < <(finished_recordings)
for r in "${recs[@]}"; do
  mp4=$(record_dir)/$r.mp4
  errs=$(decode_errors "$mp4") || fail "$r: ffmpeg failed: $errs"
  [ -z "$errs" ] || fail "$r: decode errors: $errs"
  check=$("$bin/mp4_check" "$mp4") || { echo "$check"; fail "$r: tables disagree with the samples"; }
  start=$(sed -n 's/^start_ms: //p' <<<"$check")
  span=$(sed -n 's/^video_span_ms: //p' <<<"$check")
  if [ "$prev_end" -gt 0 ]; then
    gap=$((start - prev_end))
    [ "$gap" -ge 0 ] && { [ "$gap" -lt 400 ] || stalled_after "$prev_end"; } ||
      fail "$r starts $gap ms after the previous file's last frame: frames lost on board A"
  fi
  prev_end=$((start + span))
done
ok "board A recorded ${#recs[@]} file(s) without a gap while board B was cut off"
