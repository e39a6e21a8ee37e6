#!/usr/bin/env bash
# System test: a fault in the middle of a recording, then the next boot. For each fault the board
# records (a finished recording and one underway), the fault strikes, the board is powered off and
# booted again, and the recorder repairs what the fault cut by itself. After the next boot every
# recording on the card but the one being written plays clean (a full FFmpeg decode without an
# error) and none is lost.
#   full      the card fills up to its last cluster: the older recording is deleted to make room,
#             the last one is finished ("End System - 5") and plays
#   avkill    the AV server crashes (`boardctl av kill`): the open file is finished, the recorder
#             stops ("End System - 1") instead of waiting for the watchdog
#   powercut  the power is cut: the open file stays without its index until the next boot repairs it
#   cardpull  the card is pulled and put back
#   cardfail  every card write fails with EIO, then the card heals
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-next-boot
source "$(dirname "$0")/rec_lib.sh"

console="$ROADLENS_ROOT/var/log/console"
log_has_fixed() { grep -qF -- "$1" "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null; }
console_count() { grep -c -- "$1" "$console" 2>/dev/null || true; }
console_more() { [ "$(console_count "$1")" -gt "$2" ]; }
newest_size_above() { local f; f=$(recordings | tail -n 1); [ -n "$f" ] && [ "$(stat -c %s "$(record_dir)/$f.mp4")" -gt "$1" ]; }
used_bytes() { "$bin/boardctl" card status | sed -n 's/^used: *\([0-9]*\) bytes/\1/p'; }
plays_clean() {
  local errs
  errs=$(decode_errors "$1") || { echo "ffmpeg cannot read $(basename "$1"): $errs"; return 1; }
  [ -z "$errs" ] || { echo "decode errors in $(basename "$1"): $errs"; return 1; }
}

cases=(full avkill powercut cardpull cardfail)
[ $# -eq 0 ] || cases=("$@")
for fault in "${cases[@]}"; do
  rec_end_board
  rm -rf "$ROADLENS_ROOT"
  rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
  "$bin/boardctl" clock speed 10 >/dev/null
  rec_boot_up
  wait_for 240 "a finished recording ($fault)" at_least_finished 1
  wait_for 120 "the next recording underway ($fault)" newest_size_above 500000
  before=$(recordings)
  cut=$(recordings | tail -n 1)
  older=$(recordings | head -n 1)
  case $fault in
    full)
      # A card just big enough for what is on it and a few more clusters.
      "$bin/boardctl" card capacity $(( $(used_bytes) / 1048576 + 3 )) >/dev/null
      wait_for 120 "End System - 5 (full card)" log_has_fixed "End System - 5"
      [ ! -e "$(record_dir)/$older.mp4" ] || fail "full: the older recording $older was not deleted to make room"
      "$bin/mp4_check" "$(record_dir)/$cut.mp4" | grep -q "^tables: agree" ||
        fail "full: the last recording $cut was not finished: $("$bin/mp4_check" "$(record_dir)/$cut.mp4")"
      before=$(grep -vx "$older" <<<"$before")
      "$bin/boardctl" card capacity 8192 >/dev/null;;
    avkill)
      # The recorder gives up on a silent AV server after a few exchanges of PC time: the board runs
      # at its own speed, so that its watchdog (board time) does not restart it first.
      "$bin/boardctl" clock speed 1 >/dev/null
      "$bin/boardctl" av kill >/dev/null
      wait_for 120 "End System - 1 (AV server killed)" log_has_fixed "End System - 1"
      "$bin/mp4_check" "$(record_dir)/$cut.mp4" | grep -q "^tables: agree" ||
        fail "avkill: the open recording $cut was not finished: $("$bin/mp4_check" "$(record_dir)/$cut.mp4")"
      grep -q "the AV server does not answer" "$console" || fail "avkill: the intake did not say why it ended"
      "$bin/boardctl" clock speed 10 >/dev/null;;
    powercut) ;;
    cardpull)
      "$bin/boardctl" card remove >/dev/null
      wait_for 120 "End System after the card was pulled" log_has_fixed "End System - "
      "$bin/boardctl" card insert >/dev/null;;
    cardfail)
      "$bin/boardctl" card fail >/dev/null
      wait_for 120 "End System - 6 (card I/O error)" log_has_fixed "End System - 6"
      "$bin/boardctl" card heal >/dev/null;;
  esac
  "$bin/boardctl" power cut >/dev/null
  repairs=$(console_count "cut files: ")
  "$bin/boardctl" power on >/dev/null
  rec_boot_up
  wait_for 120 "the repair of cut files after the next boot ($fault)" console_more "cut files: " "$repairs"
  grep -q "cut files: " "$console" || fail "$fault: no repair pass was logged"
  newest=$(recordings | tail -n 1)
  for r in $before; do
    # The file the cut hit may have had no frame on the card (the power went within the card's
    # write-back window of its start): the camera drops it, and nothing was lost.
    [ "$r" = "$cut" ] && grep -q "cut file .*$cut.mp4 dropped: .*nothing to recover" "$console" && continue
    [ -e "$(record_dir)/$r.mp4" ] || fail "$fault: $r was lost"
  done
  for r in $(recordings); do
    [ "$r" != "$newest" ] || continue
    msg=$(plays_clean "$(record_dir)/$r.mp4") || fail "$fault: $msg"
  done
  if [ "$fault" = powercut ] || [ "$fault" = cardpull ] || [ "$fault" = cardfail ]; then
    # Repaired, or, when the cut came so soon after its start that no frame reached the card, dropped.
    if grep -q "cut file .*$cut.mp4 dropped: .*nothing to recover" "$console"; then
      [ ! -e "$(record_dir)/$cut.mp4" ] || fail "$fault: $cut was dropped but is still on the card"
    else
      grep -q "cut file .*$cut.mp4 repaired\|$cut.mp4 repaired" "$console" || fail "$fault: $cut was not repaired by the camera"
    fi
  fi
  ok "$fault: every recording plays after the next boot, none lost ($(wc -w <<<"$before") before the fault)"
done
echo "PASS"
