#!/usr/bin/env bash
# Power-cut matrix: a board records to its card, and its power is cut (boardctl power cut) at a
# random board time, again and again; after each cut the power comes back and recording resumes.
# After every cut:
#  - every file finished before the cut is complete and plays (ffprobe, full decode, its length);
#  - the file the cut hit is recovered by mp4recover and has lost no more than one GOP plus the
#    card's write-back window, plus what the recorder had not yet written when the power went (its
#    lag behind the camera as it reported it at its last key frame, plus the time since its last
#    card write, which boardctl reports);
#  - no other file and no temporary file is left on the card; nothing crashed.
#
#   power_cut_matrix.sh [CUTS]          (default 6)
#   POWERCUT_SEED=S   the seed of the random cut times (default: from the clock; always printed)
#   POWERCUT_ONLY=I   run cut I of that seed's sequence only (to repeat a failing cut)
#   POWERCUT_REPORT=F append the figures (cuts, files checked, seconds lost) to F
#
# The recorder under test is started by rec_start and tells its finished files by rec_finished;
# today it is avdump --record (the recorder's own frame intake, frame buffer and MP4 writer, files
# cut on key frames); the recorder program can take its place by redefining these two.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" powercut

cuts=${1:-6}
seed=${POWERCUT_SEED:-$(( $(date +%s%N) % 1000000 ))}
only=${POWERCUT_ONLY:-0}
file_s=10           # board seconds per file: longer than the write-back window
speed=8             # board clock speed factor
gop_ms=1000         # the AV server sends an IDR frame every second
slack_ms=$((300 * speed))  # the lag may grow by this much after its last report (300 ms of PC time)
av_args="DM368 AUDIO 8000 AAC 24000 AEWB TI2A D1 H264 2000000 1 VBR AUTO 2200000 MJPEG 10 MENUOFF"
echo "power-cut matrix: $cuts cut(s), seed $seed${POWERCUT_ONLY:+, only cut $only}"

"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
"$bin/boardctl" clock speed $speed >/dev/null
card=$ROADLENS_ROOT/.board/card
rec_dir=$card/Roadlens/Record
mkdir -p "$rec_dir"
window_ms=$(awk -v s="$("$bin/boardctl" card writeback)" 'BEGIN { printf "%d", s * 1000 }')
reclog=$work/rec.log
: >"$reclog"

rec_start() {
  "$bin/boardctl" av start $av_args >/dev/null
  "$bin/avdump" --seconds $file_s --record /mnt/mmc/Roadlens/Record >>"$reclog" 2>&1 &
  rec_pid=$!
}
# Host paths of the files the recorder reported finished.
rec_finished() { sed -n "s|^finished /mnt/mmc/Roadlens/Record/|$rec_dir/|p" "$reclog"; }

board_ms() { "$bin/boardctl" clock | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
# Start of a recording (ms since 1970 UTC): its sttm box (the board's zone is UTC).
start_ms() {
  local at
  at=$(grep -obUa sttm "$1" | head -n 1 | cut -d: -f1)
  [ -n "$at" ] || return 1
  od -An -tu1 -j $((at + 4)) -N 8 "$1" | awk '{ v = 0; for (i = 1; i <= NF; i++) v = v * 256 + $i; printf "%.0f\n", v }'
}
# Waits (PC time) until the command succeeds; fails with the condition's name after the deadline.
wait_for() {
  local what=$1 secs=$2; shift 2
  local until=$((SECONDS + secs))
  until "$@"; do
    [ $SECONDS -lt $until ] || fail "cut $cut (seed $seed): timed out after ${secs}s waiting for $what"
    sleep 0.1
  done
}
recording_underway() {
  if ! kill -0 "$rec_pid" 2>/dev/null; then  # the AV server was not ready yet: start again
    wait "$rec_pid" 2>/dev/null || true
    "$bin/avdump" --seconds $file_s --record /mnt/mmc/Roadlens/Record >>"$reclog" 2>&1 &
    rec_pid=$!
    return 1
  fi
  compgen -G "$rec_dir/*_N.mp4" >/dev/null && [ -n "$(find "$rec_dir" -name '*_N.mp4' -newer "$work/mark" -size +1k)" ]
}

declare -A checked=()
files_checked=0
losses=()
lags=()
no_file=0
check_finished() {  # check_finished FILE [any-length]
  local f=$1 v dur errs
  [ -z "${checked[$f]:-}" ] || return 0
  [ -f "$f" ] || fail "cut $cut (seed $seed): finished file $(basename "$f") is gone"
  "$bin/mp4recover" "$f" --check | grep -q "is complete" || fail "cut $cut (seed $seed): finished $(basename "$f") is not complete"
  errs=$(ffmpeg -nostdin -v error -i "$f" -enc_time_base -1 -f null - 2>&1) || fail "cut $cut (seed $seed): ffmpeg cannot read $(basename "$f"): $errs"
  [ -z "$errs" ] || fail "cut $cut (seed $seed): decode errors in $(basename "$f"): $errs"
  dur=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$f")
  # Never cut early; a starved recorder may make one longer (its frame buffer dropped frames).
  [ "${2:-}" = any-length ] || awk -v d="$dur" -v s=$file_s 'BEGIN { exit !(d >= s - 0.1) }' ||
    fail "cut $cut (seed $seed): finished $(basename "$f") holds $dur s of video, less than $file_s s"
  checked[$f]=1
  files_checked=$((files_checked + 1))
}

RANDOM=$seed
rec_start
for ((cut = 1; cut <= cuts; cut++)); do
  # The cut comes 0.2 .. 2.5 file lengths of board time after recording is under way: inside
  # writes, at file cuts, during closes.
  delay_ms=$((200 + RANDOM % (file_s * 2300)))
  if [ "$only" != 0 ] && [ "$cut" != "$only" ]; then continue; fi
  touch "$work/mark"
  wait_for "recording to begin" 60 recording_underway
  sleep "$(awk -v d=$delay_ms -v s=$speed 'BEGIN { printf "%.3f", d / 1000 / s }')"
  out=$("$bin/boardctl" power cut) || fail "cut $cut (seed $seed): power cut failed: $out"
  cut_ms=$(sed -n 's/^power cut at board time \([0-9]*\) ms.*/\1/p' <<<"$out")
  # The recorder's lag behind the camera at the cut: as it reported it at its last key frame, plus
  # the time since its last card write (a recorder starved of the CPU writes nothing meanwhile).
  lag_ms=$(awk '/^key frame [0-9]+ written at board time [0-9]+$/ { lag = $8 - $3 } END { printf "%d", lag }' "$reclog")
  idle_ms=$(sed -n 's/^power cut: the last card write was \([0-9]*\) ms before the cut$/\1/p' <<<"$out")
  lag_ms=$((lag_ms + ${idle_ms:-0}))
  { wait "$rec_pid" && fail "cut $cut (seed $seed): the recorder ended by itself before the cut"; } 2>/dev/null || true
  if grep -qi "sanitizer\|segmentation\|core dumped\|assert" "$reclog"; then
    fail "cut $cut (seed $seed): the recorder crashed: $(grep -i "sanitizer\|segmentation\|assert" "$reclog" | head -n 3)"
  fi

  # Finished files: complete and playable.
  mapfile -t finished < <(rec_finished)
  for f in "${finished[@]}"; do check_finished "$f"; done
  # The others: at most one, the file the cut hit; nothing else on the card.
  cut_file=""
  for f in "$rec_dir"/* "$rec_dir"/.[!.]*; do
    [ -e "$f" ] || continue
    [ -n "${checked[$f]:-}" ] && continue
    [[ $f == *_N.mp4 ]] || fail "cut $cut (seed $seed): stray file $(basename "$f") on the card"
    [ -z "$cut_file" ] || fail "cut $cut (seed $seed): two unfinished files: $(basename "$cut_file") $(basename "$f")"
    cut_file=$f
  done
  if [ -z "$cut_file" ]; then
    no_file=$((no_file + 1))
    echo "cut $cut: ${delay_ms} ms in, no file open (at a file change or before the first frame)"
  else
    name=$(basename "$cut_file")
    set +e
    rep=$("$bin/mp4recover" "$cut_file" --in-place 2>&1); rc=$?
    set -e
    case $rc in
      0)
        grep -q "recovered into\|is complete" <<<"$rep" || fail "cut $cut (seed $seed): $name: $rep"
        errs=$(ffmpeg -nostdin -v error -i "$cut_file" -enc_time_base -1 -f null - 2>&1) || fail "cut $cut (seed $seed): recovered $name unreadable: $errs"
        [ -z "$errs" ] || fail "cut $cut (seed $seed): decode errors in recovered $name: $errs"
        start=$(start_ms "$cut_file") || fail "cut $cut (seed $seed): recovered $name has no start time"
        kept_ms=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$cut_file" |
                  awk '{ printf "%d", $1 * 1000 }')
        lost_ms=$((cut_ms - start - kept_ms))
        checked[$cut_file]=1
        files_checked=$((files_checked + 1));;
      4)
        # Nothing survived: the file began less than the window before the cut (or its header
        # alone was written back). It is removed, as a user would.
        start=$(basename "$cut_file" _N.mp4)
        lost_ms=$((cut_ms - $(date -u -d "${start:0:8} ${start:9:2}:${start:11:2}:${start:13:2}" +%s) * 1000))
        rm -f "$cut_file";;
      *) fail "cut $cut (seed $seed): mp4recover failed on $name (status $rc): $rep";;
    esac
    [ $lost_ms -le $((gop_ms + window_ms + lag_ms + slack_ms)) ] ||
      fail "cut $cut (seed $seed): $name lost $lost_ms ms, more than one GOP + the ${window_ms} ms window + the recorder's ${lag_ms} ms lag (+ ${slack_ms} ms)"
    losses+=("$lost_ms")
    lags+=("$lag_ms")
    echo "cut $cut: ${delay_ms} ms in, $name: $(head -n 1 <<<"$rep" | sed 's/^mp4recover: //; s/^[^ ]*: //'), lost $lost_ms ms (recorder lag $lag_ms ms)"
  fi
  compgen -G "$rec_dir/.mp4recover.*" >/dev/null && fail "cut $cut (seed $seed): temporary file left by mp4recover"

  # Power back, and a few seconds of recording (which the next cut, or the end, checks).
  "$bin/boardctl" power on >/dev/null
  rec_start
done
# The end: the last run finishes two whole files, which play.
touch "$work/mark"
cut=end
n0=$(grep -c '^finished' "$reclog" || true)
wait_for "recording to begin after the last cut" 60 recording_underway
wait_for "two files after the last cut" 120 bash -c "[ \$(grep -c '^finished' '$reclog') -ge $((n0 + 2)) ]"
mapfile -t finished < <(rec_finished)
for f in "${finished[@]}"; do check_finished "$f"; done
# Stopped by a signal, the recorder finishes the file it has open, short of its length.
kill "$rec_pid" 2>/dev/null || true
wait "$rec_pid" 2>/dev/null || true
mapfile -t finished < <(rec_finished)
for f in "${finished[@]}"; do check_finished "$f" any-length; done

sorted=$(printf '%s\n' "${losses[@]}" | sort -n)
n=${#losses[@]}
median=$( [ $n -gt 0 ] && sed -n "$(((n + 1) / 2))p" <<<"$sorted" || echo 0)
max=$( [ $n -gt 0 ] && tail -n 1 <<<"$sorted" || echo 0)
lag_max=$( [ $n -gt 0 ] && printf '%s\n' "${lags[@]}" | sort -n | tail -n 1 || echo 0)
summary="cuts $cuts (seed $seed): files checked $files_checked, cut files $n (no file open at $no_file cuts), board seconds lost per cut: median $(awk -v m=$median 'BEGIN{printf "%.2f", m/1000}'), max $(awk -v m=$max 'BEGIN{printf "%.2f", m/1000}') (window $(awk -v w=$window_ms 'BEGIN{printf "%.1f", w/1000}') s, GOP 1 s, largest recorder lag $(awk -v m=$lag_max 'BEGIN{printf "%.2f", m/1000}') s)"
echo "$summary"
[ -z "${POWERCUT_REPORT:-}" ] || echo "$summary" >>"$POWERCUT_REPORT"
echo "PASS"
