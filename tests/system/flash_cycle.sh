#!/usr/bin/env bash
# System test: a package built by mkpackage and copied onto a board's card is flashed: the boot
# loader, kernel and root file system partitions end up holding exactly their images, the patch
# replaces the NAND content while only the device's own voice folder survives, the package
# leaves the card and the board restarts. When the boot supervisor is built, the whole cycle runs
# through it: boot, hand-over, flash, restart, and the next boot starts the recorder.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-cycle
full_package_board
"$bin/mkpackage" verify "$work/pkg" > "$work/verify.out" || fail "mkpackage verify refused a good package: $(cat "$work/verify.out")"
grep -q "writes kernel, root file system, boot loader" "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
ok "mkpackage verify: the camera would hand over and write every image"
"$bin/boardctl" card load "$work/pkg"

if [ -x "$bin/bootkeeper" ]; then
  "$bin/boardctl" boot --detach
  wait_for 180 "the board to restart after the flash" bash -c "[ \"\$('$bin/boardctl' rebooted)\" = yes ]"
  ok "booted, handed over, flashed and restarted"
else
  echo "note: bootkeeper is not built here; the flash writer is started as it hands over"
  start_flashkeeper
  wait_flashkeeper_end
  [ "$("$bin/boardctl" rebooted)" = yes ] || fail "the board did not restart at the end"
fi

for spec in "0 boot_QM730 boot" "2 uImage_QM730 kernel" "3 cramfsImage_QM730 rootfs"; do
  set -- $spec
  line=$(flash_line "$1")
  # Written from the flash writer's private copy of the image, never from the card again.
  [[ $line == *"written "*"/tmp/flashkeeper/$2,"*"(content matches the image)"* ]] || fail "mtd$1: $line"
  size=$(stat -c %s "$work/$3")
  padded=$(( (size + 2047) / 2048 * 2048 ))
  [[ $line == *"written $padded bytes"* ]] || fail "mtd$1 should hold $padded bytes: $line"
  cmp -s -n "$size" "$ROADLENS_ROOT/dev/mtd$1" "$work/$3" || fail "mtd$1 does not begin with the $3 image"
done
ok "mtd0, mtd2, mtd3 hold the boot loader, kernel and root file system images, padded to whole pages"

[ "$(cat "$nand/System/patch_marker")" = eng ] || fail "the patch was not unpacked into /mnt/nand"
[ "$(ls "$nand/voices")" = ENG ] || fail "voice folders after the upgrade: $(ls "$nand/voices" | tr '\n' ' ')"
for f in voices.tgz default_sd.tgz system_language; do
  [ ! -e "$nand/$f" ] || fail "the backup /mnt/nand/$f is left behind"
done
[ -f "$nand/default/default_sd.tgz" ] || fail "the factory image is gone"
cmp -s "$nand/System/version.bin" "$work/pkg/Roadlens/Config/version.bin" || fail "NAND version.bin is not the package's"
ok "NAND: patch unpacked, only the ENG voices kept, backups removed, the package's version record"

[ -z "$(ls -A "$card/Roadlens/System")" ] || fail "the card's System folder still holds: $(ls "$card/Roadlens/System" | tr '\n' ' ')"
ok "the package left the card"
# Pin 84 low resets the board at once, as on the device, so the "reboot" that follows it may never run.
[ "$("$bin/boardctl" pin 84)" = 0 ] || fail "pin 84 was not driven low before the restart"
grep -qx "reboot" "$ROADLENS_ROOT/.board/cmdlog" || [ "$("$bin/boardctl" rebooted)" = yes ] ||
  fail "no restart: neither pin 84 nor reboot restarted the board"
ok "restart: pin 84 low (reboot)"

if [ -x "$bin/bootkeeper" ] && [ -x "$nand/System/dashrecd" ]; then
  "$bin/boardctl" boot > "$work/boot2.out" 2>&1 || true
  grep -q "the recorder runs" "$work/boot2.out" || fail "the next boot did not start the recorder: $(cat "$work/boot2.out")"
  ok "the next boot finds no package and starts the recorder"
fi
