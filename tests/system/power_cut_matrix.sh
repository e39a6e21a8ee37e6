#!/usr/bin/env bash
# Power-cut matrix: a board boots (`boardctl boot`) and its recorder, dashrecd, records to a small
# card that it must keep making room on; the power is cut (`boardctl power cut`) at a random board
# time, again and again, and the board boots again after each cut. A cut lands in one of three
# moments, chosen at random: anywhere in a recording (inside writes), just after a file closes (the
# card-space deletions before the next file and the next file's opening), or just after an impact
# (the event rewind: the normal file closes, the event file takes the buffered seconds before it).
# After every cut:
#  - every file finished before the cut is complete (mp4recover --check), has its .3gf and plays
#    without an error (a full FFmpeg decode, once per file, in the background while the board
#    records on); a file checked at an earlier cut keeps the size and hash it had then;
#  - the file the cut hit is recovered by mp4recover and the road lost (cut time minus the end of
#    the last video on the card) is at most one GOP plus the card's write-back window, plus what the
#    recorder had not yet written (its lag behind the camera, measured on a copy of the open file
#    just before the cut or before the close or impact it follows, and the time since its last card
#    write, which boardctl reports);
#  - nothing else is left on the card (no stray or temporary file); a file that disappeared was
#    deleted by the card-space manager ("remove" on the console), oldest first, or was a cut file
#    with no frame on the card, which the repair at the next boot drops;
#  - after the next boot the file list (its shared segment, as other programs read it) names exactly
#    the recordings on the card but the one being written: none missing, no orphan left unmanaged;
#  - nothing crashed.
#
#   power_cut_matrix.sh [CUTS]          (default 6)
#   POWERCUT_SEED=S   the seed of the random cut times (default: from the clock; always printed)
#   POWERCUT_ONLY=I   run cut I of that seed's sequence only (to repeat a failing cut)
#   POWERCUT_REPORT=F append the figures (cuts, files checked, seconds lost) to F
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" powercut
source "$(dirname "$0")/rec_lib.sh"
source "$(dirname "$0")/decode_lib.sh"

# Decodes still running when the test ends are ended with it.
matrix_cleanup() {
  local rc=$? p
  for p in "${decode_pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  (exit $rc)
  rec_cleanup
}
trap matrix_cleanup EXIT

cuts=${1:-6}
seed=${POWERCUT_SEED:-$(( $(date +%s%N) % 1000000 ))}
only=${POWERCUT_ONLY:-0}
file_s=60           # board seconds per file (NormalRecordTime=1)
speed=10            # board clock speed factor
gop_ms=1000         # the AV server sends an IDR frame every second
slack_ms=$((300 * speed))  # the lag may grow by this much between its measure and the cut (300 ms of PC time)
card_mib=300        # room for about three files beside the recorder's six-minute reserve
echo "power-cut matrix (dashrecd): $cuts cut(s), seed $seed${POWERCUT_ONLY:+, only cut $only}"

rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
"$bin/boardctl" card capacity $card_mib >/dev/null
"$bin/boardctl" clock speed $speed >/dev/null
rec_dir=$(record_dir)
console=$ROADLENS_ROOT/var/log/console
window_ms=$(awk -v s="$("$bin/boardctl" card writeback)" 'BEGIN { printf "%d", s * 1000 }')

cut_fail() { fail "cut $cut (seed $seed): $*"; }
board_ms() { "$bin/boardctl" clock | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
# Start of a recording (ms since 1970 UTC): its sttm box, which holds the board's local time.
start_ms() {
  local at off
  at=$(grep -m1 -obUa sttm "$1" | cut -d: -f1)
  [ -n "$at" ] || return 1
  off=$(TZ=":$work/localtime" date +%z)
  od -An -tu1 -j $((at + 4)) -N 8 "$1" | awk -v z="$off" '{ v = 0; for (i = 1; i <= NF; i++) v = v * 256 + $i
    s = substr(z, 1, 1) == "-" ? -1 : 1; printf "%.0f\n", v - s * (substr(z, 2, 2) * 3600 + substr(z, 4, 2) * 60) * 1000 }'
}
video_ms() {
  ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$1" | awk '{ printf "%d", $1 * 1000 }'
}
# Start of a recording from its name (local time of the board's zone, which the recorder copies to
# the board's /tmp/localtime; kept aside at each boot, as a cut empties /tmp).
name_ms() {
  local b
  b=$(basename "$1")
  echo $(( $(TZ=":$work/localtime" date -d "${b:0:4}-${b:4:2}-${b:6:2} ${b:9:2}:${b:11:2}:${b:13:2}" +%s) * 1000 ))
}
console_count() { grep -c -- "$1" "$console" 2>/dev/null || true; }
recorder_runs() { "$bin/boardctl" ps | grep -q dashrecd; }
recording_underway() {
  [ -n "$(find "$rec_dir" -name '*.mp4' -newer "$work/mark" -size +100k 2>/dev/null)" ]
}
newest_mp4() { ls "$rec_dir"/*.mp4 2>/dev/null | sort | tail -n 1; }
# The file list's segment names exactly the recordings on the card but the newest (being written).
list_agrees() {
  local listed on_card
  listed=$("$bin/boardctl" ipc "$bin/rec_list_dump" 2>/dev/null | sed 's|.*/||' | sort) || return 1
  on_card=$(ls "$rec_dir" | grep '\.mp4$' | sort | head -n -1)
  [ "$listed" = "$on_card" ]
}

declare -A checked=()
declare -A empty_cuts=()   # cut files in which mp4recover found nothing to recover
declare -A sums=()
files_checked=0
losses=()
lags=()
no_file=0
kinds=(inside close event)
declare -A kind_cuts=()
removed_seen=0
boot_end=0    # end of the newest video finished since the last boot (ms since 1970)
# A finished file is decoded in full once, in the background while the board records on: FFmpeg
# reads a hard link to it (which keeps the file whole if the card-space manager deletes it later),
# at a lower priority than the board. Two decodes at most run at a time; each result is read at
# the next cut (decode_results) and the last ones before the end of the run.
decode_init "$work/decodes" cut_fail
# Identity of a checked file: its size and hash, taken once it is checked (a finished recording
# with its .3gf, a recovered one alone); a later cut must leave it as it was, or the card-space
# manager delete it whole.
identity() { echo "$(stat -c %s "$1") $(md5sum <"$1" | cut -d' ' -f1)"; }
remember() { local f; for f in "$@"; do sums[$f]=$(identity "$f"); done; }
check_unchanged() {
  local f now
  for f in "${!sums[@]}"; do
    if [ ! -e "$f" ]; then
      [ ! -e "${f%.3gf}.mp4" ] || cut_fail "$(basename "$f") left the card without its recording"
      unset "sums[$f]"
      continue
    fi
    now=$(identity "$f")
    [ "$now" = "${sums[$f]}" ] || cut_fail "$(basename "$f"), checked at an earlier cut, changed: size and hash were ${sums[$f]}, now $now"
  done
}
check_finished() {
  local f=$1 end
  [ -z "${checked[$f]:-}" ] || return 0
  "$bin/mp4recover" "$f" --check | grep -q "is complete" || cut_fail "finished $(basename "$f") is not complete"
  [ -f "${f%.mp4}.3gf" ] || cut_fail "finished $(basename "$f") has no .3gf beside it"
  decode_later "$f" "$(basename "$f") (finished before cut $cut)"
  end=$(( $(start_ms "$f") + $(video_ms "$f") ))
  [ "$end" -le "$boot_end" ] || boot_end=$end
  checked[$f]=1
  remember "$f" "${f%.mp4}.3gf"
  files_checked=$((files_checked + 1))
}
# Files that left the card since the last look: each must have been deleted by the card-space
# manager, and never one newer than a recording that stays.
declare -A present=()
check_gone() {
  local f oldest_left
  oldest_left=$(ls "$rec_dir" | grep '\.mp4$' | sort | head -n 1)
  for f in "${!present[@]}"; do
    [ -e "$f" ] && continue
    # A cut file of which no frame reached the card (mp4recover found nothing) is dropped by the
    # camera's repair at the next boot; no other file may go that way.
    if [ -n "${empty_cuts[$f]:-}" ] && grep -q "cut file .*$(basename "$f") dropped: .*nothing to recover" "$console"; then
      unset "present[$f]"
      continue
    fi
    grep -q "remove[0-9] .*$(basename "$f")" "$console" || cut_fail "$(basename "$f") left the card without being deleted by the card-space manager"
    [[ "$(basename "$f")" < "$oldest_left" ]] || cut_fail "$(basename "$f") was deleted before the older $oldest_left"
    unset "present[$f]"
    removed_seen=$((removed_seen + 1))
  done
  for f in "$rec_dir"/*.mp4; do [ -e "$f" ] && present[$f]=1; done
  return 0
}

# The recorder's lag behind the camera (lag_ms): the newest video it has written (a copy of its
# open file, recovered) against the board's clock (whole seconds: the latest moment of that second).
probe_lag() {
  local probe now
  probe=$(newest_mp4)
  lag_ms=0
  if [ -n "$probe" ] && cp "$probe" "$work/probe.mp4" 2>/dev/null && now=$(board_ms) &&
     "$bin/mp4recover" "$work/probe.mp4" -o "$work/probe_rec.mp4" >/dev/null 2>&1; then
    lag_ms=$((now * 1000 + 999 - $(start_ms "$work/probe_rec.mp4") - $(video_ms "$work/probe_rec.mp4")))
    [ $lag_ms -ge 0 ] || lag_ms=0
  fi
  rm -f "$work/probe.mp4" "$work/probe_rec.mp4"
}
# soon SECONDS WHAT CMD...: a wait that follows the moment closely (polled every 50 ms); a timeout
# names the cut.
soon() {
  local secs=$1 what=$2
  shift 2
  POLL_S=0.05 poll_until "$secs" "$@" || cut_fail "timed out after $secs s waiting for $what"
}

boot_board() {
  touch "$work/mark"
  boot_end=0
  local t0=$SECONDS
  rec_boot_up
  local t1=$SECONDS
  soon 120 "recording to begin after the boot" recording_underway
  cp "$ROADLENS_ROOT/tmp/localtime" "$work/localtime" || cut_fail "the recorder set no time zone (/tmp/localtime)"
  soon 120 "the file list to name exactly the finished recordings on the card" list_agrees
  echo "boot: $((t1 - t0)) s, recording after $((SECONDS - t0)) s"
}

RANDOM=$seed
cut=0
run_start=$SECONDS
pc_ms=()      # PC time of each cut: from the end of one boot to the end of the next
loads=()      # the machine's load average (1 min) at each cut
boot_board
for ((cut = 1; cut <= cuts; cut++)); do
  kind=${kinds[RANDOM % 3]}
  # inside: 0.2 .. 2.5 file lengths of board time after the boot's recording began; close: 0 .. 2 s
  # of board time after the next file close; event: 0 .. 6 s after an impact.
  case $kind in
    inside) delay_ms=$((200 + RANDOM % (file_s * 2300)));;
    close) delay_ms=$((RANDOM % 2000));;
    event) delay_ms=$((RANDOM % 6000));;
  esac
  if [ "$only" != 0 ] && [ "$cut" != "$only" ]; then continue; fi
  kind_cuts[$kind]=$(( ${kind_cuts[$kind]:-0} + 1 ))
  cut_t0=${EPOCHREALTIME/./}
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  delay_s=$(awk -v d=$delay_ms -v s=$speed 'BEGIN { printf "%.3f", d / 1000 / s }')
  case $kind in
    inside) sleep "$delay_s"; probe_lag;;
    close)
      probe_lag
      closes=$(console_count "REC FILE CLOSE")
      soon $((file_s * 3)) "the next file close" eval "[ \$(grep -c 'REC FILE CLOSE' '$console') -gt $closes ]"
      sleep "$delay_s";;
    event)
      probe_lag
      "$bin/boardctl" accel impact 900 900 900 >/dev/null
      soon 60 "the event file after an impact" eval "[ -n \"\$(find '$rec_dir' -name '*_E.mp4' -newer '$work/mark')\" ]"
      sleep "$delay_s";;
  esac
  recorder_runs || cut_fail "the recorder ended by itself before the cut"
  out=$("$bin/boardctl" power cut) || cut_fail "power cut failed: $out"
  cut_ms=$(sed -n 's/^power cut at board time \([0-9]*\) ms.*/\1/p' <<<"$out")
  idle_ms=$(sed -n 's/^power cut: the last card write was \([0-9]*\) ms before the cut$/\1/p' <<<"$out")
  lag_ms=$((lag_ms + ${idle_ms:-0}))
  if grep -qi "sanitizer\|runtime error\|segmentation\|core dumped\|assert" "$console"; then
    cut_fail "a program crashed: $(grep -i "sanitizer\|runtime error\|segmentation\|core dumped\|assert" "$console" | head -n 3)"
  fi

  # Finished files: complete and playable. The cut file is the newest recording; every older one
  # was closed before it opened.
  check_gone
  check_unchanged
  decode_results
  cut_file=$(newest_mp4)
  for f in "$rec_dir"/*.mp4; do
    [ -e "$f" ] && [ "$f" != "$cut_file" ] && check_finished "$f"
  done
  for f in "$rec_dir"/* "$rec_dir"/.[!.]*; do
    [ -e "$f" ] || continue
    [[ $(basename "$f") =~ ^[0-9]{8}_[0-9]{6}_[NEP]\.(mp4|3gf|gps)$ ]] || cut_fail "stray file $(basename "$f") on the card"
  done
  if [ -z "$cut_file" ] || [ -n "${checked[$cut_file]:-}" ]; then
    no_file=$((no_file + 1))
    echo "cut $cut ($kind, at $SECONDS s): ${delay_ms} ms in, no file open"
  else
    name=$(basename "$cut_file")
    set +e
    rep=$("$bin/mp4recover" "$cut_file" --in-place 2>&1); rc=$?
    set -e
    case $rc in
      0|5)  # recovered, or complete already
        grep -q "recovered into\|is complete" <<<"$rep" || cut_fail "$name: $rep"
        decode_later "$cut_file" "recovered $name (cut $cut)"
        start=$(start_ms "$cut_file") || cut_fail "recovered $name has no start time"
        kept_end=$((start + $(video_ms "$cut_file")))
        checked[$cut_file]=1
        remember "$cut_file"
        files_checked=$((files_checked + 1));;
      4)
        # Nothing survived: the file began less than the window before the cut (or only its header
        # was written back). The camera's repair drops it at the next boot (check_gone).
        empty_cuts[$cut_file]=1
        kept_end=$(name_ms "$cut_file");;
      *) cut_fail "mp4recover failed on $name (status $rc): $rep";;
    esac
    [ "$kept_end" -ge "$boot_end" ] || kept_end=$boot_end
    lost_ms=$((cut_ms - kept_end))
    [ $lost_ms -le $((gop_ms + window_ms + lag_ms + slack_ms)) ] ||
      cut_fail "$name lost $lost_ms ms, more than one GOP + the ${window_ms} ms window + the recorder's ${lag_ms} ms lag (+ ${slack_ms} ms)"
    losses+=("$lost_ms")
    lags+=("$lag_ms")
    echo "cut $cut ($kind, at $SECONDS s): ${delay_ms} ms in, $name: $(head -n 1 <<<"$rep" | sed 's/^mp4recover: //; s/^[^ ]*: //'), lost $lost_ms ms (recorder lag $lag_ms ms)"
  fi
  compgen -G "$rec_dir/.mp4recover.*" >/dev/null && cut_fail "temporary file left by mp4recover"
  # Files that never finished keep no .3gf check; the recovered one counts as finished from now on.
  [ -z "$cut_file" ] || checked[$cut_file]=1

  # Power back, and a boot: recording resumes and the file list is rebuilt from the card.
  "$bin/boardctl" power on >/dev/null
  boot_board
  pc_ms+=($(( (${EPOCHREALTIME/./} - cut_t0) / 1000 )))
done
# The end: the last boot finishes a file, which plays.
cut=end
n0=$(console_count "REC FILE CLOSE")
wait_for $((file_s * 3)) "a file finished after the last cut" bash -c "[ \$(grep -c 'REC FILE CLOSE' '$console') -gt $n0 ]"
wait_for 60 "the finished file listed" list_agrees
rec_end_board
check_gone
check_unchanged
last=$(newest_mp4)
for f in "$rec_dir"/*.mp4; do [ "$f" = "$last" ] || check_finished "$f"; done
decode_results all

sorted=$(printf '%s\n' "${losses[@]}" | sort -n)
n=${#losses[@]}
median=$( [ $n -gt 0 ] && sed -n "$(((n + 1) / 2))p" <<<"$sorted" || echo 0)
max=$( [ $n -gt 0 ] && tail -n 1 <<<"$sorted" || echo 0)
lag_max=$( [ $n -gt 0 ] && printf '%s\n' "${lags[@]}" | sort -n | tail -n 1 || echo 0)
secs() { awk -v m="$1" 'BEGIN { printf "%.2f", m / 1000 }'; }
pc_sorted=$(printf '%s\n' "${pc_ms[@]}" | sort -n)
pc_median=$(sed -n "$(((${#pc_ms[@]} + 1) / 2))p" <<<"$pc_sorted")
pc_max=$(tail -n 1 <<<"$pc_sorted")
load=$(printf '%s\n' "${loads[@]}" | awk '{ s += $1; if ($1 > m) m = $1 } END { printf "mean %.1f, max %.1f", s / NR, m }')
summary="cuts $cuts (seed $seed; inside a recording ${kind_cuts[inside]:-0}, after a file close ${kind_cuts[close]:-0}, after an impact ${kind_cuts[event]:-0}): files checked $files_checked, cut files $n (no file open at $no_file cuts), files deleted by the card-space manager $removed_seen, board seconds lost per cut: median $(secs $median), max $(secs $max) (window $(secs $window_ms) s, GOP 1 s, largest recorder lag $(secs $lag_max) s); PC time per cut median $(secs ${pc_median:-0}) s, max $(secs ${pc_max:-0}) s, run $(( (SECONDS - run_start) / 60 )) min $(( (SECONDS - run_start) % 60 )) s on $(nproc) cores at load $load"
echo "$summary"
[ -z "${POWERCUT_REPORT:-}" ] || echo "$summary" >>"$POWERCUT_REPORT"
echo "PASS"
