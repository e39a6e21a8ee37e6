#!/usr/bin/env bash
# System test: ten board minutes of continuous recording by dashrecd started with `boardctl boot`
# (clock at 10x, 720x480). Files of one minute, each opened on a key frame; every finished file
# decodes without an error in FFmpeg, its tables agree with its samples, the next file begins one
# frame after the previous one ends (nothing lost, nothing doubled), each has its .3gf beside it
# and the file list's shared-memory mirror lists them.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-continuous
source "$(dirname "$0")/rec_lib.sh"

rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
rec_boot 10
wait_for 300 "nine finished one-minute recordings" at_least_finished 9
echo "recorded: $SECONDS s"
# Video frames the AV server never made (its producer starved for more than two board seconds, at
# 10x a fifth of a second of a busy PC): missing from the files, but not lost by the recorder.
skipped=$("$bin/boardctl" av state | sed -n 's/^frames_skipped_main=//p')
[ -n "$skipped" ] || fail "the AV server's state has no frames_skipped_main"
rec_end_board  # the files are judged at rest
# The AV server names the stamps of each stall of its main stream ("stamps FIRST to NEXT": the
# first frame not made, the next frame made). skip_after MS: a stall began within 400 ms after
# the frame stamped MS, so the frames that would have followed it were never made.
mapfile -t stalls < <(sed -n 's/.*frames of stream 1 skipped (stamps \([0-9]*\) to [0-9]*).*/\1/p' \
  "$ROADLENS_ROOT/var/log/console")
skip_after() {
  local first
  for first in "${stalls[@]}"; do
    [ "$first" -gt "$1" ] && [ "$first" -le $(($1 + 400)) ] && return 0
  done
  return 1
}
mapfile -t recs < <(finished_recordings)
echo "finished: ${recs[*]}"
prev_end=0
total=0
for r in "${recs[@]}"; do
  mp4=$(record_dir)/$r.mp4
  [[ $r =~ ^[0-9]{8}_[0-9]{6}_N$ ]] || fail "$r is not a normal recording name"
  [ -f "$(record_dir)/$r.3gf" ] || fail "$r has no .3gf beside it"
  errs=$(decode_errors "$mp4") || fail "$r: ffmpeg failed: $errs"
  [ -z "$errs" ] || fail "$r: decode errors: $errs"
  check=$("$bin/mp4_check" "$mp4") || { echo "$check"; fail "$r: tables disagree with the samples"; }
  grep -q "^boxes: ftyp free mdat moov (complete)" <<<"$check" || fail "$r: boxes"
  start=$(sed -n 's/^start_ms: //p' <<<"$check")
  span=$(sed -n 's/^video_span_ms: //p' <<<"$check")
  frames=$(sed -n 's/^recovered: video \([0-9]*\) .*/\1/p' <<<"$check")
  # One-minute files, cut on the first key frame after the minute (one GOP is a second); shorter
  # when the AV server stalled right after the file's last frame and the next frame it made was
  # a key frame after the minute.
  [ "$span" -le 62000 ] && { [ "$span" -ge 59000 ] || skip_after $((start + span)); } ||
    fail "$r spans $span ms (AV server stalls at stamps: ${stalls[*]:-none})"
  if [ "$prev_end" -gt 0 ]; then
    gap=$((start - prev_end))
    # One frame interval (frames are stamped when due), or an AV server stall.
    [ "$gap" -ge 0 ] && { [ "$gap" -lt 400 ] || skip_after "$prev_end"; } ||
      fail "$r starts $gap ms after the previous file's last frame (AV server stalls at stamps: ${stalls[*]:-none})"
  fi
  prev_end=$((start + span))
  total=$((total + frames))
done
ok "${#recs[@]} files decode cleanly; each begins one frame after the previous one ends ($total frames)"
first=$(sed -n 's/^start_ms: //p' <<<"$("$bin/mp4_check" "$(record_dir)/${recs[0]}.mp4")")
# 30 frames a second over the whole span, within a few frames of the board's clock jitter, less
# those the AV server skipped.
expect=$(( (prev_end - first) * 30 / 1000 + 1 ))
[ $((total - expect)) -le 30 ] && [ $((expect - skipped - total)) -le 30 ] ||
  fail "$total frames over $((prev_end - first)) ms ($skipped skipped by the AV server)"
ok "$total frames over $((prev_end - first)) ms: 30 a second ($skipped skipped by the AV server)"
# The file list's mirror for other programs: key 17894 (0x45e6), 800000 bytes.
"$bin/boardctl" ipc ipcs -m | grep -q "0x000045e6 .* 800000 " || fail "no file-list segment (key 17894, 800000 bytes)"
ok "file-list segment present"
grep -q "OPEN FILE" "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log || fail "no OPEN FILE line in the card log"
echo "PASS"
