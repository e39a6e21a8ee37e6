#!/usr/bin/env bash
# System test: a package with one fault among its images is refused before anything is erased.
# Each case boots a fresh board through bootkeeper with a full package (boot loader, kernel, root
# file system, patch) whose card copy was then damaged; afterwards every partition holds what it
# held, the NAND tree is identical file for file, the console and the NAND log name the image and
# the reason, the package is set aside on the card, and the next boot starts the recorder.
#   unaligned boot loader (10,000 bytes)     kernel of 5,000,000 bytes      4 GiB sparse kernel
#   flipped byte in each of the three images truncated kernel              check file a directory
#   missing write tool on the card           root file system given as kernel
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-faults
[ -x "$bin/bootkeeper" ] || { echo "note: bootkeeper is not built here; nothing to test"; exit 0; }
sue=$bin/sue_write
up() { echo "$card/Roadlens/System/upgrade"; }
resue() { "$sue" "$(up)/$1" "$(up)/$1.sue" model; }

# Each fault: a name and the commands that damage the package on the card.
fault_unaligned_boot() { head -c 10000 /dev/urandom > "$(up)/boot_QM730"; resue boot_QM730; }
fault_oversized_kernel() { { uimage_header $((5000000 - 64)); head -c $((5000000 - 64)) /dev/urandom; } > "$(up)/uImage_QM730"; resue uImage_QM730; }
fault_sparse_kernel() { uimage_header 1000 > "$(up)/uImage_QM730"; truncate -s 4G "$(up)/uImage_QM730"; resue uImage_QM730; }
fault_flip_kernel() { printf 'X' | dd of="$(up)/uImage_QM730" bs=1 seek=1000 conv=notrunc status=none; }
fault_flip_rootfs() { printf 'X' | dd of="$(up)/cramfsImage_QM730" bs=1 seek=4000 conv=notrunc status=none; }
fault_flip_boot() { printf 'X' | dd of="$(up)/boot_QM730" bs=1 seek=100 conv=notrunc status=none; }
fault_truncated_kernel() { truncate -s 150000 "$(up)/uImage_QM730"; }
fault_sue_directory() { rm "$(up)/cramfsImage_QM730.sue"; mkdir "$(up)/cramfsImage_QM730.sue"; }
fault_missing_tool() { rm "$card/Roadlens/System/nandwrite"; }
fault_rootfs_as_kernel() { cp "$work/rootfs" "$(up)/uImage_QM730"; resue uImage_QM730; }

# What the refusal must name, per fault.
declare -A reason=(
  [unaligned_boot]="not a whole number"       [oversized_kernel]="larger than its"
  [sparse_kernel]="larger than its"           [flip_kernel]="does not match its check file"
  [flip_rootfs]="does not match its check file" [flip_boot]="does not match its check file"
  [truncated_kernel]="cut short"             [sue_directory]="is not a file of 12 bytes"
  [missing_tool]="nandwrite not exist"        [rootfs_as_kernel]="no uImage header"
)

make_images
make_patch eng ENG
for f in unaligned_boot oversized_kernel sparse_kernel flip_kernel flip_rootfs flip_boot truncated_kernel \
  sue_directory missing_tool rootfs_as_kernel; do
  reset_board
  "$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --boot "$work/boot" \
    --patch "$work/eng.tgz" --version 2.004 >/dev/null
  "$bin/boardctl" card load "$work/pkg"
  "fault_$f"
  snapshot "$nand" "$work/before"
  rc=0
  "$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] && grep -q "refused the package; nothing was written" "$work/boot.out" ||
    fail "$f: boardctl boot said (exit $rc): $(cat "$work/boot.out")"
  for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "$f: mtd$m was touched: $(flash_line $m)"; done
  same_tree "$work/before" "$nand" || fail "$f: NAND changed: $(head -n 5 "$work/diff.out")"
  grep -q "package refused, nothing written: .*${reason[$f]}" "$ROADLENS_ROOT/var/log/console" ||
    fail "$f: no refusal naming '${reason[$f]}' on the console: $(grep -a 'Firmware Upgrade' "$ROADLENS_ROOT/var/log/console" | tail -n 3)"
  grep -q "package refused, nothing written: .*${reason[$f]}" "$nand"/System/nandlog_*.log || fail "$f: no refusal in the NAND log"
  [ ! -e "$card/Roadlens/System/upgrade" ] && [ -d "$card/Roadlens/System/upgrade_refused" ] ||
    fail "$f: the package was not set aside: $(ls "$card/Roadlens/System" | tr '\n' ' ')"
  if [ -x "$nand/System/dashrecd" ]; then
    "$bin/boardctl" boot > "$work/boot2.out" 2>&1 || true
    grep -q "the recorder runs" "$work/boot2.out" || fail "$f: the next boot did not start the recorder: $(cat "$work/boot2.out")"
  fi
  ok "$f: refused before any erase; partitions and NAND unchanged, reason logged, the camera boots on"
done
