#!/usr/bin/env bash
# External power lost for good on a running board: power_status_flag rises, GPS power goes off,
# "Power OFF" is logged once a step, and after more than 15 steps the card is unmounted, prompt 4
# plays and pin 84 goes low, which restarts the board (its programs end, the restart is counted).
source "$(dirname "$0")/core_lib.sh" core-power
core_board 10
core_rig_start --no-watchdog
bc pin 24 1
bc power off
wait_for 60 "power_status_flag raised" grep -q "power_status_flag=1" "$work/rig.out"
wait_for 120 "board restarted" restarts_at_least 1
wait_for 60 "core_rig ended by the restart" sh -c "! kill -0 $rig_pid"
rig_pid=""
steps=$(card_log | grep -c 'Power OFF' || true)
[ "$steps" -ge 16 ] || fail "only $steps Power OFF lines before the restart"
ok "$steps Power OFF lines"
card_log | grep -q 'OUT2-0' || fail "no OUT2-0 in the card log"
bc state | grep -q 'card: .*not mounted' || fail "the card is still mounted: $(bc state | grep card)"
grep -q '^[0-9]* 24 0$' "$ROADLENS_ROOT/.board/pinlog" || fail "GPS power (pin 24) not driven low"
[ "$(grep -c '^[0-9]* 24 0$' "$ROADLENS_ROOT/.board/pinlog")" -eq 1 ] || fail "GPS power driven off more than once"
grep -q 'pin 84 low' "$ROADLENS_ROOT/.board/restarts" || fail "the restart was not through pin 84"
# Prompt 4 was asked for before the restart; what reached the speaker is its beginning.
if [ "$(played_count)" -ge 1 ]; then
  sox "$ROADLENS_ROOT/.board/sound/0001.wav" -t raw "$work/played.raw"
  sox "$(voice exception_power_off.wav)" -t raw "$work/prompt.raw"
  n=$(stat -c %s "$work/played.raw")
  [ "$n" -le "$(stat -c %s "$work/prompt.raw")" ] || n=$(stat -c %s "$work/prompt.raw")
  cmp -s -n "$n" "$work/played.raw" "$work/prompt.raw" ||
    fail "what played is not the power-off prompt"
  ok "the power-off prompt played"
else
  grep -q 'Audio Play' "$work/rig.out" || fail "prompt 4 was not asked for"
  ok "prompt 4 asked for (the restart came before the speaker)"
fi
bc state | grep -q 'programs: *none' || fail "programs still run after the restart"
