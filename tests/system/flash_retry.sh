#!/usr/bin/env bash
# System test: a flash write that fails after its partition was erased. The flash writer tries the
# write again (three times in one start), then says so (console, NAND log, boardctl boot), keeps
# the whole package on the card, counts the failed start for this package and restarts; the next
# start tries again. A power cut is never counted. Once a partition is erased or interrupted the
# package is never set aside (only it can repair the partition): failing starts go on trying. A
# count that cannot be kept (a folder in its place) sets the package aside before anything is
# erased. A flash writer that returns without a restart does not leave the boot supervisor asleep:
# it restarts the board, and after five hand-overs of the same package the boot supervisor sets
# the package aside and the camera boots on.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-retry
[ -x "$bin/bootkeeper" ] || { echo "note: bootkeeper is not built here; nothing to test"; exit 0; }
full_package_board
up=$card/Roadlens/System/upgrade
"$bin/boardctl" card load "$work/pkg"

# Three failed writes: every try of the boot loader in this start.
"$bin/boardctl" flash fail 3
rc=0
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q "a flash write failed; the package stays on the card" "$work/boot.out" ||
  fail "boardctl boot after a failed write (exit $rc): $(cat "$work/boot.out")"
[ "$(grep -c '^/usr/sbin/nandwrite -a /dev/mtd0' "$ROADLENS_ROOT/.board/cmdlog")" = 3 ] ||
  fail "the boot loader write was not tried three times: $(grep nandwrite "$ROADLENS_ROOT/.board/cmdlog")"
for m in 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "mtd$m was written after a failed write: $(flash_line $m)"; done
grep -q "FAILED: a flash write failed" "$ROADLENS_ROOT/var/log/console" || fail "no failure line on the console"
grep -q "upgrade FAILED" "$nand"/System/nandlog_*.log || fail "no failure line in the NAND log"
for f in patch_QM730.bin patch_QM730.bin.sue boot_QM730 uImage_QM730 cramfsImage_QM730; do
  [ -f "$up/$f" ] || fail "$f left the card after a failed write"
done
grep -qx "failures=1" "$card/Roadlens/System/flash_attempts" && grep -qx "touched=8" "$card/Roadlens/System/flash_attempts" ||
  fail "attempt record: $(cat "$card/Roadlens/System/flash_attempts")"
ok "failed write: tried three times, reported, package kept with its patch pair, one attempt counted"

rc=0
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && grep -q "upgraded and restarted" "$work/boot.out" || fail "the retry (exit $rc): $(cat "$work/boot.out")"
for m in 0 2 3; do [[ $(flash_line $m) == *"(content matches the image)"* ]] || fail "mtd$m: $(flash_line $m)"; done
[ -z "$(ls -A "$card/Roadlens/System")" ] || fail "the package is still on the card: $(ls "$card/Roadlens/System")"
ok "the next start retried: every image written, the package gone, boardctl boot says upgraded and restarted"

# Writes that never succeed: every start tries again, also after three failed starts, because the
# kernel partition is erased and only the package can repair it; once the flash works again the
# next start writes it.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
"$bin/boardctl" flash fail 1000
for start in 1 2 3 4; do
  "$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
  grep -q "a flash write failed" "$work/boot.out" || fail "start $start: $(cat "$work/boot.out")"
done
grep -q "only this package can repair it; trying again" "$ROADLENS_ROOT/var/log/console" || fail "no word why the package is kept"
[ -d "$up" ] && [ ! -e "$card/Roadlens/System/upgrade_failed" ] || fail "a package was set aside with its partition erased"
grep -qx "failures=4" "$card/Roadlens/System/flash_attempts" || fail "record: $(cat "$card/Roadlens/System/flash_attempts")"
"$bin/boardctl" flash fail 0
rc=0
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && grep -q "upgraded and restarted" "$work/boot.out" || fail "after the flash works again (exit $rc): $(cat "$work/boot.out")"
[[ $(flash_line 2) == *"(content matches the image)"* ]] || fail "mtd2: $(flash_line 2)"
ok "failing writes: never set aside while the kernel partition is erased; written once the flash works"

# Power cuts are not failures: three cuts in the kernel write, and the record counts none.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
for cut in 1 2 3; do
  "$bin/boardctl" flash cut 1
  "$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
  grep -q "# power cut while writing /dev/mtd2" "$ROADLENS_ROOT/.board/cmdlog" || fail "cut $cut: no power cut"
done
grep -qx "failures=0" "$card/Roadlens/System/flash_attempts" || fail "power cuts counted: $(cat "$card/Roadlens/System/flash_attempts")"
rc=0
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && grep -q "upgraded and restarted" "$work/boot.out" || fail "the fourth start (exit $rc): $(cat "$work/boot.out")"
[[ $(flash_line 2) == *"(content matches the image)"* ]] || fail "mtd2: $(flash_line 2)"
ok "three power cuts in the kernel write: none counted; the fourth start writes the kernel"

# A count that cannot be kept: the package is set aside before anything is erased.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
mkdir "$card/Roadlens/System/flash_attempts"
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
grep -q "the attempt count cannot be kept" "$ROADLENS_ROOT/var/log/console" || fail "no word on the count: $(cat "$work/boot.out")"
[ -d "$card/Roadlens/System/upgrade_failed" ] && [ ! -e "$up" ] || fail "the package was not set aside"
for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "mtd$m touched without a count: $(flash_line $m)"; done
ok "an attempt count that cannot be kept: the package set aside, nothing erased"

# A flash writer that returns without restarting the board (nor ending the boot supervisor).
reset_board
printf '#!/bin/sh\necho "flash writer that returns"\nexit 0\n' > "$work/fk-returns"
chmod 755 "$work/fk-returns"
"$bin/mkpackage" --out "$work/pkg" --patch "$work/eng.tgz" --version 2.004 --flashkeeper "$work/fk-returns" >/dev/null
"$bin/boardctl" card load "$work/pkg"
rc=0
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q "the flash writer returned without a restart" "$work/boot.out" ||
  fail "boot with a returning flash writer (exit $rc): $(cat "$work/boot.out")"
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "bootkeeper did not restart the board"
grep -q "returned without a restart" "$nand"/System/nandlog_*.log || fail "no log line"
ok "a flash writer that returns: bootkeeper logs it and restarts the board"
for start in 2 3 4 5; do
  "$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
  grep -q "the flash writer returned without a restart" "$work/boot.out" || fail "hand-over $start: $(cat "$work/boot.out")"
done
"$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
grep -q "the package was handed over 5 times and is still on the card; it is set aside" "$ROADLENS_ROOT/var/log/console" ||
  fail "the sixth boot did not set the package aside: $(cat "$work/boot.out")"
[ -d "$card/Roadlens/System/upgrade_failed" ] && [ ! -e "$up" ] || fail "the package was not set aside"
if [ -x "$nand/System/dashrecd" ]; then
  grep -q "the recorder runs" "$work/boot.out" || fail "the camera did not boot on: $(cat "$work/boot.out")"
fi
ok "the same package handed over five times without being written: set aside; the camera boots on"
