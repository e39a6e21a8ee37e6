#!/usr/bin/env bash
# System test: `boardctl boot --detach` hands the caller back at once (a caller that captures its
# output is not held by the start-up), and with --restart the board boots again after a restart,
# as the device does, until its power is cut.
set -euo pipefail
source "$(dirname "$0")/boot_lib.sh" boot-restart

new_board 20 real
[ "$real_recorder" = 1 ] || { echo "no recorder in this build: skipped"; exit 0; }
recorder_pid() { "$bin/boardctl" ps | awk '/dashrecd/ {print $1; exit}'; }
recorder_runs() { [ -n "$(recorder_pid)" ]; }

rc=0
out=$(timeout 120 "$bin/boardctl" boot --detach --restart) || rc=$?
[ $rc = 0 ] || fail "boot --detach --restart did not hand the caller back (status $rc): $out"
wait_for 180 "the recorder of the first boot" recorder_runs
first=$(recorder_pid)

# A restart (the reboot command, as the firmware runs it): the board boots again by itself.
"$ROADLENS_ROOT/bin/reboot" >/dev/null 2>&1 || true
wait_for 180 "the board to boot again after its restart" grep -q "booting again" "$console"
new_recorder() { local p; p=$(recorder_pid); [ -n "$p" ] && [ "$p" != "$first" ]; }
wait_for 180 "the recorder of the second boot" new_recorder
[ "$("$bin/boardctl" rebooted count)" = 1 ] || fail "restarts counted: $("$bin/boardctl" rebooted count), not 1"
"$bin/boardctl" console --match "[boot]" | grep -q "booting again" || fail "boardctl console does not show the boot's notes"

# Power gone: no more boots.
"$bin/boardctl" power cut >/dev/null
wait_for 60 "the restarting boot to end after the power cut" grep -q "no more boots" "$console"
recorder_runs && fail "a recorder runs after the power cut"
ok "booted again after a restart, ended with the power"
