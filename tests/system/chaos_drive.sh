#!/usr/bin/env bash
# The seeded chaos drive: a board records at clock speed 10 on a small card while a random sequence
# of steps, drawn from one seed, strikes it: power cuts at any moment (inside a recording, just
# after a file close, right after a boot while the cut files are repaired, seconds after an impact),
# card pulls, card write errors, a card that reports full, AV server crashes, impacts, parking with
# motion, hostile GPS and button presses. After every step that ends with a boot it waits for the
# repair pass and checks:
#  - every recording but the one being written is complete (mp4recover --check): no cut file is
#    left after the repair pass; each plays without an error (a full FFmpeg decode);
#  - no frame that had reached the card before a fault is missing: before each fault the frames on
#    the card are taken (finished files, and a recovered copy of each open one), the fault strikes
#    at least the card's write-back window later, and after the next boot's repair every one of
#    them is on the card, unless its file was deleted by the card-space manager ("remove" on the
#    console) or dropped by the repair as a file with nothing to recover;
#  - nothing else is on the card, and the card never holds more than its size;
#  - the recorder's threads, open descriptors and memory stay within bounds of the first boot's.
# The AV server logs every main-stream frame the recorder took (boardctl av served on); the frames
# it took that are not on the card after the next boot are counted per kind of fault (the figures).
# A failure names the seed and the step; the same seed draws the same steps and moments again.
#
#   chaos_drive.sh [STEPS]      (default 8)
#   CHAOS_SEED=S      the seed (default: from the clock; always printed)
#   CHAOS_KINDS="..." the kinds of step drawn from (default: all; see `kinds` below)
#   CHAOS_REPORT=F    append the figures to F
#   CHAOS_MINUTES=M   draw no new step after M minutes of PC time (the figures then cover the steps run)
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" chaos
source "$(dirname "$0")/rec_lib.sh"
source "$(dirname "$0")/decode_lib.sh"

chaos_cleanup() {
  local rc=$? p
  # The clean-up runs whole whatever fails in it: a board left running would live on.
  set +e
  for p in "${decode_pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  (exit $rc)
  rec_cleanup
}
trap chaos_cleanup EXIT

steps=${1:-8}
seed=${CHAOS_SEED:-$(( $(date +%s%N) % 1000000 ))}
all_kinds="record cut cut_close cut_boot impact impact_cut cardpull writefail full avkill park gps press"
kinds=(${CHAOS_KINDS:-$all_kinds})
speed=10            # board clock speed factor
card_mib=300        # room for about three files beside the recorder's six-minute reserve
echo "chaos drive: $steps step(s), seed $seed, kinds: ${kinds[*]} (repeat: CHAOS_SEED=$seed)"

rec_prepare ImageSetting=4 NormalRecordTime=1 EventRecordTime=1 AutoParking=0
"$bin/boardctl" card capacity $card_mib >/dev/null
"$bin/boardctl" clock speed $speed >/dev/null
"$bin/boardctl" av served on >/dev/null
served=$ROADLENS_ROOT/.board/avserver.served
rec_dir=$(record_dir)
console=$ROADLENS_ROOT/var/log/console
window_ms=$(awk -v s="$("$bin/boardctl" card writeback)" 'BEGIN { printf "%d", s * 1000 }')
capacity=$(( card_mib * 1048576 ))
st=$work/stamps     # frame stamps of each recording, by name and size
mkdir -p "$st"
must=$work/must.txt         # frames that had reached the card before a fault ("STAMP STEP")
excused=$work/excused.txt   # frames of files the camera deleted on purpose
: >"$must"
: >"$excused"

step=0
kind=start
step_fail() { fail "seed $seed, step $step ($kind): $* (repeat: CHAOS_SEED=$seed CHAOS_KINDS=\"${kinds[*]}\" $0 $steps)"; }
board_ms() {
  local s
  s=$("$bin/boardctl" clock | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p')
  echo "${s}000"
}
# sleep_board MS: lets MS of board time pass (PC time at the board's speed).
sleep_board() { sleep "$(awk -v d="$1" -v s=$speed 'BEGIN { printf "%.3f", d / 1000 / s }')"; }
console_count() { grep -c -- "$1" "$console" 2>/dev/null || true; }
console_more() { [ "$(console_count "$1")" -gt "$2" ]; }
recorder_pid() { "$bin/boardctl" ps 2>/dev/null | awk '/dashrecd/ { print $1; exit }'; }
recording_underway() { [ -n "$(find "$rec_dir" -name '*.mp4' -newer "$work/mark" -size +100k 2>/dev/null)" ]; }
newest_mp4() { ls "$rec_dir"/*.mp4 2>/dev/null | sort | tail -n 1; }
soon() {
  local secs=$1 what=$2
  shift 2
  POLL_S=0.1 poll_until "$secs" "$@" || step_fail "timed out after $secs s waiting for $what"
}

# ---- frames of a recording ------------------------------------------------------------------
# Start of a recording (ms since 1970 UTC): its sttm box, which holds the board's local time.
start_ms() {
  local at off
  at=$(grep -m1 -obUa sttm "$1" | cut -d: -f1)
  [ -n "$at" ] || return 1
  off=$(TZ=":$work/localtime" date +%z)
  od -An -tu1 -j $((at + 4)) -N 8 "$1" | awk -v z="$off" '{ v = 0; for (i = 1; i <= NF; i++) v = v * 256 + $i
    s = substr(z, 1, 1) == "-" ? -1 : 1; printf "%.0f\n", v - s * (substr(z, 2, 2) * 3600 + substr(z, 4, 2) * 60) * 1000 }'
}
# frame_stamps FILE: the wall-clock stamp (ms, low 32 bits, as the AV server stamps) of each video
# frame of a complete recording: its start plus each frame's presentation time.
frame_stamps() {
  local s
  s=$(start_ms "$1") || return 1
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk -v s="$s" 'NF { printf "%.0f\n", (s + $1 * 1000) % 4294967296 }'
}
# size_of FILE: its size in bytes, or "gone" (the board records on: the card-space manager or the
# repair may delete a file between its listing and its use; check_gone judges that).
size_of() { stat -c %s "$1" 2>/dev/null || echo gone; }
# stamps_of FILE: the file holding FILE's stamps (made once per name and size).
stamps_of() {
  local f=$1 out
  out=$st/$(basename "$f").$(size_of "$f")
  [ "${out##*.}" != gone ] || return 1
  [ -s "$out" ] || frame_stamps "$f" >"$out" 2>/dev/null || { rm -f "$out"; return 1; }
  echo "$out"
}
# (Readers that stop early, as grep -q or head, are fed whole outputs: under pipefail they would
# break their writer's pipe.)
# A complete recording stays so while its size stays: the answer is kept by name and size.
declare -A complete_seen=()
complete() {
  local o k
  k=$(basename "$1").$(size_of "$1")
  [ -z "${complete_seen[$k]:-}" ] || return 0
  o=$("$bin/mp4recover" "$1" --check 2>/dev/null) || true
  grep -q "is complete" <<<"$o" || return 1
  complete_seen[$k]=1
}

# take_card_frames: the frames on the card now go to $must (tagged with this step): those of each
# finished recording, and of each open one through a recovered copy.
probe_ms=0
declare -A closed_before=()   # recordings finished before a fault
take_card_frames() {
  local f s
  probe_ms=$(board_ms)
  for f in "$rec_dir"/*.mp4; do
    [ -e "$f" ] || continue
    if complete "$f"; then
      closed_before[$(basename "$f")]=1
      s=$(stamps_of "$f") || continue
    else
      cp "$f" "$work/probe.mp4" 2>/dev/null || continue
      "$bin/mp4recover" "$work/probe.mp4" -o "$work/probe_rec.mp4" >/dev/null 2>&1 || { rm -f "$work/probe.mp4"; continue; }
      # Kept under the file's name: if the card-space manager deletes the file later, these go too.
      s=$st/probe.$(basename "$f")
      frame_stamps "$work/probe_rec.mp4" >>"$s" || true
      rm -f "$work/probe.mp4" "$work/probe_rec.mp4"
    fi
    awk -v t="$step" '{ print $1, t }' "$s" >>"$must"
  done
  sort -n -u -k1,1 -o "$must" "$must"
  # The copies above take PC time while the board's clock runs on (several board seconds at 10x
  # on a busy machine): the window is counted from the last copy, not from the first.
  probe_ms=$(board_ms)
}
# The fault strikes once what was taken is written back: at least the window after the probe.
after_window() {
  local now
  now=$(board_ms)
  [ $((now - probe_ms)) -ge $((window_ms + 1000)) ] || sleep_board $((window_ms + 1000 - (now - probe_ms)))
}

# ---- full decodes in the background -----------------------------------------------------------
decode_init "$work/decodes" step_fail

# ---- the checks ------------------------------------------------------------------------------
declare -A decoded=()   # recordings decoded (by name and size)
declare -A present=()   # recordings seen on the card at the last check
files_checked=0
no_3gf=0
max_threads=0 max_fds=0 max_rss_kib=0
base_threads=0 base_fds=0 base_rss_kib=0
declare -A faults=() lost=()   # per kind of fault: how many struck, frames lost
faults_total=0

# Bounds of the recorder: within a few of the first boot's threads and descriptors, and its memory
# within 64 MiB of the first boot's.
check_recorder() {
  local pid th fd rss
  pid=$(recorder_pid)
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || step_fail "the recorder does not run"
  th=$(ls "/proc/$pid/task" 2>/dev/null | wc -l)
  fd=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  if [ $base_threads = 0 ]; then base_threads=$th base_fds=$fd base_rss_kib=$rss; fi
  [ "$th" -le $((base_threads + 4)) ] || step_fail "the recorder runs $th threads (first boot: $base_threads)"
  [ "$fd" -le $((base_fds + 16)) ] || step_fail "the recorder holds $fd descriptors (first boot: $base_fds)"
  [ "$rss" -le $((base_rss_kib + 65536)) ] || step_fail "the recorder uses $rss KiB (first boot: $base_rss_kib KiB)"
  [ "$th" -le $max_threads ] || max_threads=$th
  [ "$fd" -le $max_fds ] || max_fds=$fd
  [ "$rss" -le $max_rss_kib ] || max_rss_kib=$rss
}
check_card_size() {
  local used
  used=$("$bin/boardctl" card status | sed -n 's/^used: *\([0-9]*\) bytes/\1/p')
  [ -n "$used" ] && [ "$used" -le $capacity ] || step_fail "the card holds ${used:-?} bytes, more than its $capacity"
}
# Files gone since the last check, also those made and deleted between two checks whose frames
# were taken: each was deleted by the recorder (its console names it).
declare -A gone_done=()
check_gone() {
  local f b x s
  for x in "$st"/*; do
    [ -e "$x" ] || continue
    b=$(basename "$x")
    b=${b#probe.}
    present[$rec_dir/${b%%.mp4*}.mp4]=1
  done
  for f in "${!present[@]}"; do
    [ -e "$f" ] && continue
    b=$(basename "$f")
    unset "present[$f]"
    [ -z "${gone_done[$b]:-}" ] || continue
    gone_done[$b]=1
    grep -q "remove[0-9]* .*$b\|cut file .*$b dropped: " "$console" || step_fail "$b left the card without being deleted by the recorder"
    # The card-space manager's deletions and the repair's drops take their frames with them; a
    # file the recorder deleted otherwise (the event rewind) must leave its frames elsewhere.
    if grep -q "remove[0-9] .*$b\|cut file .*$b dropped: " "$console"; then
      for s in "$st/$b".* "$st/probe.$b"; do [ -e "$s" ] && cat "$s" >>"$excused"; done
    fi
  done
  for f in "$rec_dir"/*.mp4; do [ -e "$f" ] && present[$f]=1; done
  return 0
}
# card_frames: every video frame stamp on the card (finished recordings).
card_frames() {
  local f s
  for f in "$rec_dir"/*.mp4; do
    [ -e "$f" ] || continue
    [ "$f" = "$(newest_mp4)" ] && ! complete "$f" && continue
    s=$(stamps_of "$f" 2>/dev/null) || continue   # deleted meanwhile: check_gone judges it
    cat "$s"
  done
}
# The full check after a boot: the repair pass done, every recording but the newest complete and
# decoded, no stray file, no frame of $must missing; then the frames the recorder took before the
# fault of this step and that are not on the card are counted for its kind.
repaired() {
  local f newest
  newest=$(newest_mp4)
  for f in "$rec_dir"/*.mp4; do
    [ -e "$f" ] && [ "$f" != "$newest" ] && ! complete "$f" && return 1
  done
  return 0
}
full_check() {
  local f b newest missing fault_kind=${1:-}
  # The repair pass starts 20 board seconds after the boot and takes a while per file.
  poll_until 120 repaired || {
    for f in "$rec_dir"/*.mp4; do [ "$f" != "$(newest_mp4)" ] && ! complete "$f" && echo "not repaired: $(basename "$f")"; done
    step_fail "cut files left on the card 120 s after the boot"
  }
  card_frames | sort -n -u >"$work/card.txt"
  check_gone
  newest=$(newest_mp4)
  for f in "$rec_dir"/* "$rec_dir"/.[!.]*; do
    [ -e "$f" ] || continue
    [[ $(basename "$f") =~ ^[0-9]{8}_[0-9]{6}_[NEP]\.(mp4|3gf|gps)$ ]] || step_fail "stray file $(basename "$f") on the card"
  done
  for f in "$rec_dir"/*.mp4; do
    [ -e "$f" ] && [ "$f" != "$newest" ] || continue
    b=$(basename "$f").$(size_of "$f")
    [ "${b##*.}" != gone ] || continue
    [ -n "${decoded[$b]:-}" ] && continue
    decoded[$b]=1
    # A recording finished before a fault keeps its .3gf; a cut one may have lost it (counted).
    if [ ! -f "${f%.mp4}.3gf" ]; then
      [ -z "${closed_before[$(basename "$f")]:-}" ] || step_fail "$(basename "$f"), finished before the fault, has no .3gf beside it"
      echo "  $(basename "$f"), repaired after the fault, has no .3gf beside it"
      no_3gf=$((no_3gf + 1))
    fi
    decode_later "$f" "$(basename "$f") (step $step, $kind)" gone-ok
    files_checked=$((files_checked + 1))
  done
  decode_results
  # Every frame on the card is one the AV server served (each file's start and frame times put
  # its frames where they were captured; a frame out of place or invented fails here).
  local stray
  stray=$(awk 'NR == FNR { s[$1]; next } !($1 in s)' "$served" "$work/card.txt" | wc -l)
  [ "$stray" -eq 0 ] || step_fail "$stray frame(s) on the card at moments the AV server served none (first: $(awk 'NR == FNR { s[$1]; next } !($1 in s) && ++n <= 3' "$served" "$work/card.txt" | tr '\n' ' '))"
  sort -n -u "$work/card.txt" "$excused" >"$work/known.txt"
  missing=$(awk 'NR == FNR { on[$1]; next } !($1 in on) && ++n <= 5' "$work/known.txt" "$must")
  if [ -n "$missing" ]; then
    # Where the frames were and what is on the card now: first and last stamp of each recording.
    local x
    for x in "$st"/*; do
      [ -s "$x" ] && echo "  frames of $(basename "$x"): $(sort -n "$x" | sed -n '1p;$p' | tr '\n' ' ')($(wc -l <"$x"))"
    done
    ls -l "$rec_dir"
    step_fail "frames that had reached the card before a fault are missing (stamp, step): $(tr '\n' ' ' <<<"$missing")"
  fi
  if [ -n "$fault_kind" ]; then
    # Frames the recorder took from its boot until the fault, not on the card now.
    local n
    n=$(awk -v a="$lost_from" -v b="$fault_stamp" 'NR == FNR { on[$1]; next }
          $1 >= a && $1 <= b && !($1 in on) && !($1 in seen) { seen[$1]; n++ } END { print n + 0 }' \
        "$work/known.txt" "$served")
    lost[$fault_kind]=$(( ${lost[$fault_kind]:-0} + n ))
    faults[$fault_kind]=$(( ${faults[$fault_kind]:-0} + 1 ))
    faults_total=$((faults_total + 1))
    echo "  $fault_kind: $n frame(s) taken by the recorder before the fault are not on the card"
  fi
  check_card_size
  check_recorder
}

# ---- boots and faults --------------------------------------------------------------------------
boot_first=0    # stamp of the first frame the recorder took after the last boot
fault_stamp=0   # stamp (low 32 bits of ms) of the last fault
boot_board() {
  touch "$work/mark"
  local lines
  lines=$(wc -l <"$served")
  "$bin/boardctl" accel drive >/dev/null
  rec_boot_up
  soon 120 "recording to begin after the boot" recording_underway
  cp "$ROADLENS_ROOT/tmp/localtime" "$work/localtime" || step_fail "the recorder set no time zone (/tmp/localtime)"
  boot_first=$(sed -n "$((lines + 1))p" "$served" | cut -d' ' -f1)
  boot_first=${boot_first:-0}
}
lost_from=0     # stamp from which frames the recorder took count as lost if not on the card
# Frames are counted as lost from the boot before the fault, at most two file lengths back: older
# ones may have gone with files the card-space manager deleted before any check saw them.
mark_fault() {
  fault_stamp=$(( $(board_ms) % 4294967296 ))
  lost_from=$boot_first
  [ $lost_from -ge $((fault_stamp - 120000)) ] || lost_from=$((fault_stamp - 120000))
}
cut_now() {
  mark_fault
  local out
  out=$("$bin/boardctl" power cut) || step_fail "power cut failed: $out"
  if grep -qi "sanitizer\|runtime error\|segmentation\|core dumped\|assert" "$console"; then
    step_fail "a program crashed: $(grep -i "sanitizer\|runtime error\|segmentation\|core dumped\|assert" "$console" | head -n 3)"
  fi
}
# power_cycle KIND: power cut (if the board still runs), power back, boot, and the full check.
power_cycle() {
  cut_now
  "$bin/boardctl" power on >/dev/null
  boot_board
  full_check "$1"
}
ended_system() { console_more "End System - " "$1"; }

hostile_gps() {
  local now r
  now=$(( $(board_ms) / 1000 ))
  r=$work/route.csv
  # Jumps across the globe, standing still at 0 and racing at 999 km/h, the poles and the date
  # line, each second.
  {
    echo "time,lat,lon,kmh"
    for i in 0 1 2 3 4 5 6 7 8 9; do
      case $((RANDOM % 5)) in
        0) echo "$((now + i)),89.9999,179.9999,999";;
        1) echo "$((now + i)),-89.9999,-179.9999,0";;
        2) echo "$((now + i)),0,0,0";;
        3) echo "$((now + i)),37.$((RANDOM % 10000)),127.$((RANDOM % 10000)),$((RANDOM % 1000))";;
        4) echo "$((now + i)),-33.9,151.2,500";;
      esac
    done
  } >"$r"
  "$bin/boardctl" gps route "$r" >/dev/null || step_fail "the hostile route was refused"
  sleep_board $((1000 + RANDOM % 8000))
  case $((RANDOM % 3)) in
    0) "$bin/boardctl" gps nofix >/dev/null;;
    1) "$bin/boardctl" gps off >/dev/null;;
    2) ;;
  esac
}

run_step() {
  local ends closes delay removes parks
  case $kind in
    record) sleep_board $((3000 + RANDOM % 40000));;
    cut)
      take_card_frames
      sleep_board $((RANDOM % 90000))
      after_window
      power_cycle cut;;
    cut_close)
      take_card_frames
      closes=$(console_count "REC FILE CLOSE")
      soon 120 "the next file close" console_more "REC FILE CLOSE" "$closes"
      delay=$((RANDOM % 2000))
      sleep_board $delay
      after_window
      power_cycle cut_close;;
    cut_boot)
      # A cut, a boot, and a second cut 0..40 board seconds into that boot: before or during the
      # repair of the first cut's file.
      take_card_frames
      sleep_board $((RANDOM % 30000))
      after_window
      cut_now
      "$bin/boardctl" power on >/dev/null
      boot_board
      sleep_board $((RANDOM % 40000))
      power_cycle cut_boot;;
    impact)
      # An event file: _E while driving, _P in parking mode (after a park step).
      take_card_frames
      touch "$work/impact"
      "$bin/boardctl" accel impact 900 900 900 >/dev/null
      soon 60 "the event file after an impact" eval "[ -n \"\$(find '$rec_dir' -name '*_[EP].mp4' -newer '$work/impact')\" ]"
      "$bin/boardctl" accel drive >/dev/null
      sleep_board $((RANDOM % 20000));;
    impact_cut)
      # An impact, then the power goes 0..6 board seconds later: inside the event's pre-roll.
      take_card_frames
      after_window
      touch "$work/impact"
      "$bin/boardctl" accel impact 900 900 900 >/dev/null
      sleep_board $((RANDOM % 6000))
      power_cycle impact_cut;;
    cardpull)
      take_card_frames
      after_window
      ends=$(console_count "End System - ")
      mark_fault
      "$bin/boardctl" card remove >/dev/null
      soon 120 "End System after the card was pulled" ended_system "$ends"
      "$bin/boardctl" card insert >/dev/null
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" power on >/dev/null
      boot_board
      full_check cardpull;;
    writefail)
      take_card_frames
      after_window
      ends=$(console_count "End System - ")
      mark_fault
      "$bin/boardctl" card fail-write $((1 + RANDOM % 200)) >/dev/null
      poll_until 20 ended_system "$ends" || true
      "$bin/boardctl" card heal >/dev/null
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" power on >/dev/null
      boot_board
      full_check writefail;;
    full)
      take_card_frames
      after_window
      ends=$(console_count "End System - ")
      mark_fault
      removes=$(console_count "remove[0-9] ")
      "$bin/boardctl" card fill >/dev/null
      poll_until 30 ended_system "$ends" || true
      # A card that does not free whatever is deleted: the deletion stops at the first that does
      # not raise the free space, instead of emptying the card.
      [ $(( $(console_count "remove[0-9] ") - removes )) -le 2 ] ||
        step_fail "the card-space manager deleted $(( $(console_count "remove[0-9] ") - removes )) recordings for a card that does not free"
      "$bin/boardctl" card unfill >/dev/null
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" power on >/dev/null
      boot_board
      full_check full;;
    avkill)
      take_card_frames
      after_window
      ends=$(console_count "End System - ")
      mark_fault
      # The recorder gives up on a silent AV server after a few exchanges of PC time: the board
      # runs at its own speed meanwhile, so that its watchdog (board time) does not restart it first.
      "$bin/boardctl" clock speed 1 >/dev/null
      "$bin/boardctl" av kill >/dev/null
      poll_until 60 ended_system "$ends" || true
      "$bin/boardctl" clock speed $speed >/dev/null
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" power on >/dev/null
      boot_board
      full_check avkill;;
    park)
      # Still for ten board minutes: parking mode; motion in front of the lens: a _P recording.
      parks=$(console_count "start Parking mode")
      "$bin/boardctl" accel still >/dev/null
      soon 240 "parking mode (ten still board minutes)" console_more "start Parking mode" "$parks"
      touch "$work/park"
      "$bin/boardctl" motion >/dev/null
      soon 120 "a _P recording after motion in parking mode" eval "[ -n \"\$(find '$rec_dir' -name '*_P.mp4' -newer '$work/park')\" ]"
      "$bin/boardctl" accel drive >/dev/null;;
    gps) hostile_gps;;
    press)
      # Short presses only (the microphone): a press as long as longkey_sec formats the card.
      "$bin/boardctl" press "0.$((1 + RANDOM % 8))" >/dev/null;;
    *) step_fail "unknown kind of step";;
  esac
}

RANDOM=$seed
run_start=$SECONDS
boot_board
full_check
for ((step = 1; step <= steps; step++)); do
  if [ -n "${CHAOS_MINUTES:-}" ] && [ $((SECONDS - run_start)) -ge $((CHAOS_MINUTES * 60)) ]; then
    echo "chaos drive: $CHAOS_MINUTES minutes are up after $((step - 1)) steps"
    steps=$((step - 1))
    break
  fi
  kind=${kinds[RANDOM % ${#kinds[@]}]}
  echo "step $step/$steps: $kind (at $((SECONDS - run_start)) s)"
  run_step
  # Steps without a fault: the light checks.
  check_card_size
  check_recorder
done
# A shell error inside the loop (an expansion that fails) leaves the loop without failing the script.
[ "$step" -gt "$steps" ] || step_fail "the drive stopped before its last step"
# The end: the board's programs end, every finished file plays.
step=end kind=end
rec_end_board
check_gone
decode_results all

summary="chaos drive: seed $seed, $steps steps, $faults_total faults survived ("
for k in "${!faults[@]}"; do summary+="$k ${faults[$k]}: ${lost[$k]} frames lost; "; done
summary="${summary%; }), $files_checked files checked and decoded ($no_3gf repaired without their .3gf), recorder at most $max_threads threads, $max_fds descriptors, $((max_rss_kib / 1024)) MiB; run $(( (SECONDS - run_start) / 60 )) min $(( (SECONDS - run_start) % 60 )) s"
echo "$summary"
[ -z "${CHAOS_REPORT:-}" ] || echo "$summary" >>"$CHAOS_REPORT"
echo "PASS"
