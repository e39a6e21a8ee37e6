#!/usr/bin/env bash
# System test: card faults at boot, each ending as the boot supervisor must: no card (nine
# searches, then reboot), a card that does not mount (retried until it does), the three device
# layouts, a card of the older product line, broken and foreign version records, config.ini
# missing or incomplete (on the card, and on NAND too), the language rules, power lost at boot.
set -euo pipefail
source "$(dirname "$0")/boot_lib.sh" boot-card
new_board 20
cfg=$card/Roadlens/Config
out=$(boot) || fail "first boot: $out"  # a good card to start from
good_config=$(cat "$cfg/config.ini")

# Starts a new boot in the background with fresh logs.
reboot_board() { board_stop; fresh_logs; boot_detached; }
ended_with() { boot_ended && grep -q "^\[boot\] bootkeeper ended with $1" "$console"; }

# No card: nine searches with the no-card prompt, then "reboot".
"$bin/boardctl" card remove >/dev/null
reboot_board
wait_boot_end 300
ran "reboot" || fail "no reboot after nine searches"
[ "$(grep -c "SD Detected Fail :-1" "$console")" = 9 ] || fail "searches on the console: $(grep -c "SD Detected Fail :-1" "$console")"
[ "$(grep -c "SD Detected Fail :-1" "$nand"/System/nandlog_*.log)" -ge 9 ] || fail "SD Detected Fail lines in the NAND log"
# Each search starts the no-card prompt. The board clock runs 20 times faster than the speaker, so
# the prompts queue up and the restart ends those still waiting: heard is the no-card prompt only.
n=$(heard_count exception_sd_off.wav)
[ "$n" -ge 1 ] && [ "$(heard | grep -cvxF exception_sd_off.wav)" = 0 ] || fail "no-card prompts: $(heard | sort | uniq -c | tr '\n' ' ')"
ok "no card: nine searches, prompt 4 each, reboot"

# A card that does not mount: "check the card" until it does.
"$bin/boardctl" card insert p1 >/dev/null
"$bin/boardctl" card unmountable >/dev/null
reboot_board
wait_for 120 "two check-card prompts" heard_at_least check_sd.wav 2
grep -q "MOUNT FAILED" "$nand"/System/nandlog_*.log || fail "no MOUNT FAILED in the NAND log"
"$bin/boardctl" card mountable >/dev/null
wait_boot_end
ended_with 100 || fail "after the card mounted: $(grep '^\[boot\]' "$console" | tail -1)"
ok "unmountable card: prompt 6 until it mounts, then status 100"

# Device layouts: logical partition, no partition table.
for layout in p5:/dev/mmcblk0p5 whole:/dev/mmcblk0; do
  "$bin/boardctl" card insert "${layout%%:*}" >/dev/null
  reboot_board
  wait_boot_end
  ended_with 100 || fail "layout ${layout%%:*}: $(tail -1 "$console")"
  grep -qF "mount available path:[${layout#*:}]" "$console" || fail "layout ${layout%%:*}: not mounted from ${layout#*:}"
done
"$bin/boardctl" card insert p1 >/dev/null
ok "card layouts p5 and whole mounted from their nodes"

# Older product line: prompt 9 on every pass until the marker goes.
echo old >"$cfg/config.bin"
reboot_board
wait_for 120 "two wrong-model prompts" heard_at_least model_info_different.wav 2
boot_ended && fail "the boot went on with a card of the older product line"
rm -f "$cfg/config.bin"
wait_boot_end
ended_with 100 || fail "after the marker went: $(tail -1 "$console")"
ok "older product marker: prompt 9 each pass, boot goes on once it is gone"

# One boot per card state; CHECK judges the end.
card_case() {
  local what=$1 prepare=$2 expect_prompts=$3
  eval "$prepare"
  reboot_board
  wait_boot_end
  ended_with 100 || fail "$what: $(tail -1 "$console")"
  local got
  got=$(heard | tr '\n' ' ')
  [ "$got" = "$expect_prompts" ] || fail "$what: prompts heard '$got', wanted '$expect_prompts'"
}

card_case "broken version.bin" \
  "printf '[software]\r\nversion = 2.003\r\n' >'$cfg/version.bin'" "init_sdcard.wav "
cmp -s "$cfg/version.bin" "$nand/System/version.bin" || fail "broken version.bin: not restored from NAND"
grep -q "brocken version.bin" "$nand"/System/nandlog_*.log || fail "no 'brocken version.bin' in the NAND log"
ok "broken version.bin: card initialised, record restored"

card_case "another model" "sed -i 's/^model = 730/model = 731/' '$cfg/version.bin'" "model_info_different.wav "
[ "$(sed -n 3p "$cfg/version.bin")" = $'model = 730\r' ] || fail "another model: version.bin not rewritten with 730"
ok "another model: prompt 9 once, then the record is rewritten with model 730"

card_case "no config.ini" "rm -f '$cfg/config.ini'" "no_config_info.wav "
[ "$(cat "$cfg/config.ini")" = "$good_config" ] || fail "no config.ini: not restored from NAND"
ok "config.ini missing: prompt 12, NAND copy restored"

# The repaired file is checked at the next boot: in this one the config format stays 1.0, which
# differs from the record's 1.04 (prompt 5), and NAND keeps its copy.
card_case "incomplete config.ini" "sed -i '/^VOLUME=/d' '$cfg/config.ini'" "config_info_different.wav version_miss.wav "
[ "$(cat "$cfg/config.ini")" = "$good_config" ] || fail "incomplete config.ini: not restored from NAND"
grep -q "config version miss match" "$cfg"/../System/*.log || fail "no config version mismatch line in the card log"
ok "config.ini without VOLUME: prompt 11, NAND copy restored, prompt 5 for the config version"

cp "$nand/System/config.ini" "$work/nand-config.ini"
card_case "no config.ini anywhere" "rm -f '$cfg/config.ini' '$nand/System/config.ini'" "no_config_info.wav init_sdcard.wav "
cmp -s "$cfg/config.ini" "$nand/default/config_eng/config.ini" || fail "no config anywhere: card config is not the English default"
ok "config.ini missing on card and NAND: card initialised with the English defaults"

# Languages: a free language follows the card; a fixed one refuses another.
card_case "card in German" "sed -i 's/^language = Eng/language = Ger/' '$cfg/version.bin'" ""
cmp -s "$nand/System/system_language" <(printf 'Ger\r\n') || fail "device language did not become the card's"
ok "device Eng, card Ger: the device language becomes Ger, silently"

printf 'Russian\r\n' >"$nand/System/system_language"
reboot_board
wait_for 120 "two language prompts (Russian voices)" heard_at_least model_info_different.wav 2 RUS
boot_ended && fail "a Russian device accepted a German card"
grep -q "invalid language model information\[Russ,Ger\]" "$console" || fail "no language mismatch line"
sed -i 's/^language = Ger/language = Rus/' "$cfg/version.bin"
wait_boot_end
ended_with 100 || fail "after the card became Russian: $(tail -1 "$console")"
ok "device Rus, card Ger: prompt 9 each pass until the card is Russian"

# Power lost at boot: the power-off prompt, then (power still gone) the hold pin 28 driven low,
# or (power back within the supervisor's 6 s wait) a restart through pin 84 and "reboot". What the
# supervisor drove once it saw the power gone is read from the board's pin log (every boot sets
# both pins up as outputs, driven low, before that).
"$bin/boardctl" clock speed 2 >/dev/null
pinlog=$ROADLENS_ROOT/.board/pinlog
driven_low() { tail -n +$((pins_before + 1)) "$pinlog" 2>/dev/null | grep -c "^[0-9]* $1 0\$" || true; }
power_logged() { grep -q "Power OFF" "$nand"/System/nandlog_*.log; }
power_case() {
  local back=$1
  "$bin/boardctl" power off >/dev/null
  "$bin/boardctl" rebooted clear >/dev/null
  rm -f "$nand"/System/nandlog_*.log
  reboot_board
  # Power comes back as soon as the supervisor has seen it gone, inside its wait.
  wait_for 120 "the supervisor to log the power loss" power_logged
  pins_before=$(wc -l <"$pinlog")
  [ "$back" = 1 ] && "$bin/boardctl" power on >/dev/null
  wait_boot_end
  wait_for 60 "the power-off prompt" heard_at_least exception_power_off.wav 1 RUS
  [ "$(heard RUS | tr '\n' ' ')" = "exception_power_off.wav " ] || fail "power loss prompts: $(heard RUS | tr '\n' ' ')"
}
power_case 0
[ "$(driven_low 28)" -ge 1 ] || fail "power still lost: pin 28 not driven low"
ran "reboot" && fail "power still lost: the board was restarted"
ok "power lost at boot: prompt 7, pin 28 driven low"
power_case 1
# Pin 84 low resets the board at once, as on the device, so the "reboot" after it may never run.
ran "reboot" || [ "$("$bin/boardctl" rebooted)" = yes ] || fail "power back: no restart"
[ "$(driven_low 84)" -ge 1 ] || fail "power back: pin 84 not driven low"
[ "$(driven_low 28)" = 0 ] || fail "power back: pin 28 driven low: $(tail -n +$((pins_before + 1)) "$pinlog" | tr "\n" " ")"
ok "power back during the power-loss wait: pin 84 low and reboot"

# KEY0 held over 10 s while the card is refused: beep, then format at the next wait, reboot.
# (The 10.0 s / 10.2 s boundary is a unit test of the key watcher; here the hold has a margin
# for a busy machine, and the clock runs at 2x only.)
echo old >"$cfg/config.bin"
reboot_board
wait_for 120 "the first wrong-model prompt" heard_at_least model_info_different.wav 1 RUS
"$bin/boardctl" rebooted clear >/dev/null
"$bin/boardctl" press 11 >/dev/null || fail "press"
wait_boot_end 120
ran "mkfs.vfat /dev/mmcblk0p1 -n Roadlens -s 64" || fail "no mkfs.vfat of /dev/mmcblk0p1: $(cat "$ROADLENS_ROOT/.board/cmdlog")"
ran "reboot" || [ "$("$bin/boardctl" rebooted)" = yes ] || fail "no restart after the format"
got=$(heard RUS | grep -v model_info_different.wav | tr '\n' ' ')
[ "$got" = "event_beep.wav format_sdcard.wav system_reboot.wav " ] || fail "format prompts: '$got'"
[ -z "$(ls -A "$card")" ] || fail "the card is not empty after the format"
grep -q "releassed KEY0 low perioding" "$console" || fail "no long-press line"
ok "KEY0 held 11 s: beep, format of /dev/mmcblk0p1, reboot"
