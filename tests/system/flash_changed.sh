#!/usr/bin/env bash
# System test: the card changes between the flash writer's checks and its writes. The first MTD
# tool is held ("boardctl flash hold 1") while the test changes the card, then released. Whatever
# the card holds by then, each partition ends holding exactly the image that was checked (the
# flash writer writes its private copy and reads the partition back), never what came after.
#   replace + grow     the kernel replaced by another with a correct check file, the root file
#                      system grown by 1 MiB, the card's nandwrite replaced by a failing script
#   pull               the card pulled while the first erase waits
#   signed, replace    as the first case, by the flash writer of a camera built with a package key
#   signed, pair gone  the kernel pair deleted from a signed package: refused, nothing written
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-changed
[ -x "$bin/flashkeeper_signed" ] || fail "flashkeeper_signed is not built"
key=$(dirname "$0")/testdata/package_test_key.pem
make_images
make_patch eng ENG
up() { echo "$card/Roadlens/System/upgrade"; }
# holds FILE MTD: the partition begins with the file's bytes.
holds() { cmp -s -n "$(stat -c %s "$1")" "$1" "$ROADLENS_ROOT/dev/mtd$2"; }
untouched() { for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "$1: mtd$m was touched: $(flash_line $m)"; done; }
evil_kernel() {
  make_kernel "$work/evil" $((300000 - 64))
  cp "$work/evil" "$(up)/uImage_QM730"
  "$bin/sue_write" "$(up)/uImage_QM730" "$(up)/uImage_QM730.sue" model
}
# Runs the flash writer with the first MTD tool held; `change` runs while it waits.
run_held() {
  local change=$1
  "$bin/boardctl" flash hold 1
  start_flashkeeper
  wait_for 120 "the first MTD tool to be held" bash -c "[ \"\$('$bin/boardctl' flash held)\" = yes ]"
  $change
  "$bin/boardctl" flash release
  wait_flashkeeper_end
}

change_replace_grow() {
  evil_kernel
  head -c 1048576 /dev/urandom >> "$(up)/cramfsImage_QM730"
  printf '#!/bin/sh\nexit 1\n' > "$card/Roadlens/System/nandwrite"
}
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
run_held change_replace_grow
holds "$work/kernel" 2 || fail "replace: mtd2 does not hold the checked kernel: $(flash_line 2)"
holds "$work/rootfs" 3 || fail "grow: mtd3 does not hold the checked root file system: $(flash_line 3)"
grep -q "Kernel upgrade complete" "$work/fk.out" && grep -q "RootFS upgrade complete" "$work/fk.out" ||
  fail "the writes did not complete"
ok "kernel replaced, root file system grown, card tool replaced after the checks: the checked copies were written"

change_pull() { "$bin/boardctl" card remove; }
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
run_held change_pull
holds "$work/kernel" 2 || fail "pull: mtd2 does not hold the checked kernel: $(flash_line 2)"
holds "$work/rootfs" 3 || fail "pull: mtd3 does not hold the checked root file system: $(flash_line 3)"
ok "card pulled after the checks: the checked copies were written whole"

reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --version 2.004 \
  --flashkeeper "$bin/flashkeeper_signed" --sign "$key" >/dev/null
"$bin/boardctl" card load "$work/pkg"
run_held change_replace_grow
grep -q "package refused" "$work/fk.out" && fail "signed: refused after the checks: $(grep refused "$work/fk.out")"
holds "$work/kernel" 2 || fail "signed replace: mtd2 does not hold the checked kernel: $(flash_line 2)"
holds "$work/rootfs" 3 || fail "signed grow: mtd3 does not hold the checked root file system: $(flash_line 3)"
ok "signed package changed after the checks: the checked copies were written"

reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --version 2.004 \
  --flashkeeper "$bin/flashkeeper_signed" --sign "$key" >/dev/null
rm "$work/pkg/Roadlens/System/upgrade/uImage_QM730" "$work/pkg/Roadlens/System/upgrade/uImage_QM730.sue"
"$bin/boardctl" card load "$work/pkg"
start_flashkeeper
wait_flashkeeper_end
grep -q "package refused, nothing written: upgrade/uImage_QM730: listed but missing" "$work/fk.out" ||
  fail "signed, kernel pair gone: $(grep -a 'refused\|complete' "$work/fk.out")"
untouched "signed, kernel pair gone"
ok "signed package without its kernel pair: refused, nothing written (no mixed firmware)"
