#!/usr/bin/env bash
# A supervised loop that stops (the power thread hangs on a stuck pin 27) starves the watchdog:
# every 10 s the missing loops are named in bit order and nothing is fed, and the board's
# hardware watchdog restarts the board after its timeout.
source "$(dirname "$0")/core_lib.sh" core-watchdog
# The check's shell commands run at PC speed, so a moderate speed keeps two checks well inside
# the board's watchdog timeout on a busy machine.
core_board 5
bc watchdog timeout 120
core_rig_start
wait_for 60 "the watchdog fed twice" sh -c "[ \$(grep -c ' feed$' '$ROADLENS_ROOT/.board/watchdog') -ge 2 ]"
bc pin 27 stuck
wait_for 120 "two checks naming the stopped loops" sh -c "[ \$(cat '$ROADLENS_ROOT'/.board/card/Roadlens/System/*.log | grep -c 'EOUT1-6') -ge 2 ]"
wait_for 120 "board restarted by its watchdog" restarts_at_least 1
grep -q 'watchdog timeout' "$ROADLENS_ROOT/.board/restarts" || fail "the restart was not the watchdog's"
# Messages name the power thread (bit 0x08) before the LED thread (0x10) that waits on the pins.
card_log | grep -E 'EOUT1-[3-8]' | awk '{print $NF}' | sed 's/.*EOUT/EOUT/' | tr -d '\r' >"$work/codes"
head -n 2 "$work/codes" | tr '\n' ' ' | grep -q '^EOUT1-6 EOUT1-7 $' || fail "codes not in bit order: $(cat "$work/codes")"
# Nothing fed after the stall was noticed.
last_feed=$(grep ' feed$' "$ROADLENS_ROOT/.board/watchdog" | tail -n 1 | cut -d' ' -f1)
timeout_line=$(grep 'timeout' "$ROADLENS_ROOT/.board/watchdog" | cut -d' ' -f1)
[ $((timeout_line - last_feed)) -ge 120000 ] || fail "fed within the timeout before the restart"
ok "unfed for $(((timeout_line - last_feed) / 1000)) s of board time, then restarted"
wait_for 60 "core_rig ended by the restart" sh -c "! kill -0 $rig_pid"
rig_pid=""
