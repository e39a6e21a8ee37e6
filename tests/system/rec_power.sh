#!/usr/bin/env bash
# System test: the recorder's stops that end in a board restart, one board booted three times.
#  1. Power loss for good: the recording is closed and finished, "End System - 1" is logged, the
#     power-off prompt plays, pin 28 is driven low again and again while the supply dies, and the
#     power thread restarts the board once the loss has lasted.
#  2. Power back before the end: after the stop phase has begun driving pin 28, the power returns;
#     the recorder says "Power ON" and restarts the board.
#  3. Card format by a long press of the record button: the AV server quits, the recording ends
#     with reason 8, "mkfs.vfat" runs on the first card node that exists, the format and reboot
#     prompts play and the board restarts; the card is empty afterwards.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-power
source "$(dirname "$0")/rec_lib.sh"

console="$ROADLENS_ROOT/var/log/console"
pinlog="$ROADLENS_ROOT/.board/pinlog"
board_s() { "$bin/boardctl" clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }
restarts() { "$bin/boardctl" rebooted count; }
restarts_above() { [ "$(restarts)" -gt "$1" ]; }
# A normal recording newer than $1 (the card keeps the recordings of earlier boots).
new_normal_after() { [ "$(recordings | grep '_N$' | tail -n 1)" \> "$1" ]; }
# Lines of a file after its first $2 lines (what happened since a mark).
since() { tail -n +"$(($2 + 1))" "$1" 2>/dev/null || true; }
lines() { wc -l <"$1" 2>/dev/null || echo 0; }
console_since_has() { since "$console" "$1" | grep -q -- "$2"; }
pin28_lows_since() { [ "$(since "$pinlog" "$1" | grep -c ' 28 0$')" -ge "$2" ]; }
card_log_has() { grep -qF -- "$1" "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null; }
nand_log_has() { grep -qF -- "$1" "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log 2>/dev/null; }
finished() { "$bin/mp4_check" "$(record_dir)/$1.mp4" 2>/dev/null | grep -q "^tables: agree"; }

# boot_and_record SPEED: power on, boot, wait until a recording of this boot has run for 5 board
# seconds (the recorder is then past its start-up and in its frame loop).
boot_and_record() {
  local newest
  newest=$(recordings | tail -n 1)
  "$bin/boardctl" power on >/dev/null
  rec_boot "$1"
  wait_for 120 "a normal recording of this boot" new_normal_after "${newest:-0}"
  wait_for 60 "5 board seconds of recording" board_s_at_least $(($(board_s) + 5))
}

rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1 ENDVOICE=1 longkey_sec=2

# The stop phase reaches its pin 28 loop some 12 board seconds after the loss (a 5 s pause and
# shell commands), the power thread restarts the board after about 19: the power is cut with the
# board at its own speed, as the shell commands take PC time (seconds under the sanitizers).
# ---- 1. power loss for good ---------------------------------------------------------------------
boot_and_record 5
"$bin/boardctl" clock speed 1 >/dev/null
mark_con=$(lines "$console") mark_pin=$(lines "$pinlog") before=$(restarts)
"$bin/boardctl" power off >/dev/null
wait_for 60 "End System - 1 in the card log" card_log_has "End System - 1"
wait_for 60 "pin 28 driven low again and again" pin28_lows_since "$mark_pin" 3
wait_for 60 "a board restart by the power thread" restarts_above "$before"
console_since_has "$mark_con" "voice prompt EXECPTION_POWER_OFF" || fail "no power-off prompt"
card_log_has "Power OFF" || fail "the power thread did not log the loss"
last=$(recordings | tail -n 1)
finished "$last" || fail "the recording $last was not finished at the power loss: $("$bin/mp4_check" "$(record_dir)/$last.mp4")"
errs=$(decode_errors "$(record_dir)/$last.mp4") && [ -z "$errs" ] ||
  fail "$last does not decode cleanly: $errs"
ok "power loss: $last finished, pin 28 driven low $(since "$pinlog" "$mark_pin" | grep -c ' 28 0$') times, board restarted"

# ---- 2. power back before the end --------------------------------------------------------------
boot_and_record 5
"$bin/boardctl" clock speed 1 >/dev/null
mark_con=$(lines "$console") mark_pin=$(lines "$pinlog") before=$(restarts)
"$bin/boardctl" power off >/dev/null
wait_for 60 "pin 28 driven low (the stop phase waits for the power to die)" pin28_lows_since "$mark_pin" 1
"$bin/boardctl" power on >/dev/null
wait_for 60 "a board restart after the power came back" restarts_above "$before"
console_since_has "$mark_con" "Power ON" || fail "the recorder did not see the power come back"
nand_log_has "reboot set" || fail "no reboot through the power-hold pin"
ok "power back: Power ON, board restarted"

# ---- 3. card format by a long press --------------------------------------------------------------
boot_and_record 2
mark_con=$(lines "$console") before=$(restarts)
"$bin/boardctl" cmdlog clear >/dev/null
node=""
for n in /dev/mmcblk0p5 /dev/mmcblk0p1 /dev/mmcblk0; do
  if [ -e "$ROADLENS_ROOT$n" ]; then node=$n; break; fi
done
[ -n "$node" ] || fail "the board has no card node"
# longkey_sec=2: held for 4 board seconds, the press is long whatever the loop's pace.
"$bin/boardctl" press 4 >/dev/null
wait_for 60 "mkfs.vfat of $node in the command log" \
  bash -c "'$bin/boardctl' cmdlog | grep -qF 'mkfs.vfat $node -n Roadlens -s 64'"
wait_for 60 "a board restart after the format" restarts_above "$before"
nand_log_has "Format SD card." || fail "the format was not logged"
con=$(since "$console" "$mark_con")
for p in EVENT_BEEP FORMAT_SDCARD SYS_REBOOT; do
  grep -q "voice prompt $p" <<<"$con" || fail "no $p prompt during the format"
done
cmds=$("$bin/boardctl" cmdlog)
umount_at=$(grep -n "umount -l /mnt/mmc" <<<"$cmds" | head -n 1 | cut -d: -f1)
mkfs_at=$(grep -n "mkfs.vfat" <<<"$cmds" | head -n 1 | cut -d: -f1)
[ -n "$umount_at" ] && [ "$umount_at" -lt "$mkfs_at" ] || fail "the card was not unmounted before the format: $cmds"
grep -q "av_server.out: quit" <<<"$con" || fail "the AV server was not told to quit before the format"
[ -z "$(ls -A "$ROADLENS_ROOT/.board/card" 2>/dev/null)" ] || fail "the card still holds: $(ls "$ROADLENS_ROOT/.board/card")"
ok "format: mkfs.vfat $node, prompts, board restarted, card empty"
! grep -aq "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$ROADLENS_ROOT/var/log/console" ||
  fail "a sanitizer reported on the board: $(grep -a -m3 "AddressSanitizer\|runtime error:\|ThreadSanitizer" "$ROADLENS_ROOT/var/log/console")"
echo "PASS"
