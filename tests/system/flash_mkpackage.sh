#!/usr/bin/env bash
# System test: mkpackage refuses what a camera would do harm with and names what it would do;
# "mkpackage verify" says what the camera would do with a damaged package; a package whose patch
# check file carries the boot supervisor's name ("patch_QM730.sue") is found, written and removed.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-mkpackage
new_board
make_images
make_patch eng ENG
mk() { "$bin/mkpackage" --out "$work/pkg" --version 2.004 "$@"; }

"$bin/mkpackage" --help > "$work/help.out" || fail "mkpackage --help did not exit 0"
grep -q "^usage: mkpackage --out DIR" "$work/help.out" || fail "no usage on stdout: $(cat "$work/help.out")"
ok "mkpackage --help: usage on stdout, exit 0"

# Patches that reach outside /mnt/nand: refused, and no package is left behind.
evil() {  # evil NAME: a patch tree in $work/evil-NAME/ (the ENG patch plus the harmful member)
  rm -rf "$work/evil-$1"
  cp -a "$work/patch-eng" "$work/evil-$1"
}
evil abs
tar -czf "$work/abs.tgz" -P -C "$work/evil-abs" mnt "$work/evil-abs/mnt/nand/System/patch_marker" 2>/dev/null
evil dotdot
mkdir -p "$work/escape"
tar -czPf "$work/dotdot.tgz" -C "$work/evil-dotdot" mnt ../escape
evil symlink
ln -s /etc "$work/evil-symlink/mnt/nand/System/etc"
tar -czf "$work/symlink.tgz" -C "$work/evil-symlink" mnt
evil hardlink
mkdir -p "$work/evil-hardlink/etc"
echo x > "$work/evil-hardlink/etc/shadow"
ln "$work/evil-hardlink/etc/shadow" "$work/evil-hardlink/mnt/nand/System/shadow"
tar -czf "$work/hardlink.tgz" -C "$work/evil-hardlink" etc mnt
declare -A want=([abs]="an absolute name" [dotdot]='a ".." part' [symlink]="a symbolic link to /etc"
  [hardlink]="a hard link to etc/shadow")
for c in abs dotdot symlink hardlink; do
  rm -rf "$work/pkg"
  if mk --patch "$work/$c.tgz" > "$work/mk.out" 2>&1; then fail "$c: mkpackage built the package"; fi
  grep -q "${want[$c]}" "$work/mk.out" || fail "$c: $(cat "$work/mk.out")"
  [ ! -e "$work/pkg" ] || fail "$c: a package was left behind"
done
ok "patches with an absolute name, a '..' part, a symlink or a hard link leaving /mnt/nand: refused"

rm -rf "$work/pkg"
mkdir -p "$work/patch-misplaced/System"
echo x > "$work/patch-misplaced/System/app"
tar -czf "$work/misplaced.tgz" -C "$work/patch-misplaced" System
# The camera unpacks a patch into a staging folder on the NAND and moves only mnt/nand/ into place:
# a member anywhere else is refused there, so mkpackage refuses it too.
if mk --patch "$work/misplaced.tgz" > "$work/mk.out" 2>&1; then fail "a misplaced patch was built: $(cat "$work/mk.out")"; fi
grep -q "System/app: outside /mnt/nand" "$work/mk.out" || fail "no reason naming the member: $(cat "$work/mk.out")"
[ ! -e "$work/pkg" ] || fail "a package was left behind"
ok "a patch whose files sit at System/...: refused, naming the member"

for c in "--kernel $work/rootfs:no uImage header" "--rootfs $work/kernel:not a cramfs image" \
  "--boot $work/big:larger than its"; do
  head -c 1100000 /dev/urandom > "$work/big"
  rm -rf "$work/pkg"
  if mk ${c%%:*} --patch "$work/eng.tgz" > "$work/mk.out" 2>&1; then fail "${c%%:*}: built"; fi
  grep -q "${c#*:}" "$work/mk.out" || fail "${c%%:*}: $(cat "$work/mk.out")"
done
ok "images of the wrong kind or too large for their partition: refused"

rm -rf "$work/pkg"
"$bin/mkpackage" --out "$work/pkg" --version 2.002 --patch "$work/eng.tgz" > "$work/mk.out" 2>&1 || fail "2.002 refused"
grep -q "note: version 2.002 is below 2.003" "$work/mk.out" || fail "no downgrade note: $(cat "$work/mk.out")"
ok "a downgrade gets a note"

# verify runs the camera's checks: a kernel too large for its partition swapped into the package.
rm -rf "$work/pkg"
mk --kernel "$work/kernel" --patch "$work/eng.tgz" >/dev/null
{ uimage_header $((5000000 - 64)); head -c $((5000000 - 64)) /dev/urandom; } > "$work/pkg/Roadlens/System/upgrade/uImage_QM730"
"$bin/sue_write" "$work/pkg/Roadlens/System/upgrade/uImage_QM730" "$work/pkg/Roadlens/System/upgrade/uImage_QM730.sue" model
if "$bin/mkpackage" verify "$work/pkg" > "$work/verify.out"; then fail "verify passed an oversized kernel"; fi
grep -q "refuses the whole package before it erases anything" "$work/verify.out" && grep -q "larger than its" "$work/verify.out" ||
  fail "verify: $(cat "$work/verify.out")"
ok "verify: an oversized kernel makes the camera refuse the whole package, as it would"

# A kernel with zero checksums in its header (what a boot loader refuses): mkpackage refuses it,
# and verify says the camera would refuse it when it is swapped into a package.
rm -rf "$work/pkg"
{ uimage_header $((300000 - 64)); head -c $((300000 - 64)) /dev/urandom; } > "$work/zerosums"
if mk --kernel "$work/zerosums" --patch "$work/eng.tgz" > "$work/mk.out" 2>&1; then fail "a kernel without checksums was built"; fi
grep -q "header checksum is wrong" "$work/mk.out" || fail "mkpackage: $(cat "$work/mk.out")"
mk --kernel "$work/kernel" --patch "$work/eng.tgz" >/dev/null
cp "$work/zerosums" "$work/pkg/Roadlens/System/upgrade/uImage_QM730"
"$bin/sue_write" "$work/pkg/Roadlens/System/upgrade/uImage_QM730" "$work/pkg/Roadlens/System/upgrade/uImage_QM730.sue" model
if "$bin/mkpackage" verify "$work/pkg" > "$work/verify.out"; then fail "verify passed a kernel without checksums"; fi
grep -q "header checksum is wrong" "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
ok "a uImage whose header checksums are zero: refused by mkpackage and by verify, as the camera refuses it"

# No pair passes and the version record says 2.004: the boot supervisor does not hand over, and its
# version check rewrites the record and deletes the package folder; verify says so.
rm -rf "$work/pkg"
mk --kernel "$work/kernel" --patch "$work/eng.tgz" >/dev/null
printf 'X' | dd of="$work/pkg/Roadlens/System/upgrade/patch_QM730.bin" bs=1 seek=100 conv=notrunc status=none
if "$bin/mkpackage" verify "$work/pkg" > "$work/verify.out"; then fail "verify passed a damaged patch"; fi
grep -q "rewrites the record and deletes Roadlens/System/upgrade" "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
ok "verify: a package that is not handed over and whose version differs is deleted by the boot supervisor"

# The boot supervisor's name for the patch check file.
rm -rf "$work/pkg"
mk --kernel "$work/kernel" --patch "$work/eng.tgz" >/dev/null
mv "$work/pkg/Roadlens/System/upgrade/patch_QM730.bin.sue" "$work/pkg/Roadlens/System/upgrade/patch_QM730.sue"
"$bin/mkpackage" verify "$work/pkg" > "$work/verify.out" || fail "verify refused patch_QM730.sue: $(cat "$work/verify.out")"
grep -q "writes kernel" "$work/verify.out" || fail "verify: $(cat "$work/verify.out")"
"$bin/boardctl" card load "$work/pkg"
if [ -x "$bin/bootkeeper" ]; then
  rc=0
  "$bin/boardctl" boot > "$work/boot.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] && grep -q "upgraded and restarted" "$work/boot.out" || fail "boot (exit $rc): $(cat "$work/boot.out")"
else
  start_flashkeeper
  wait_flashkeeper_end
fi
[ "$(cat "$nand/System/patch_marker")" = eng ] || fail "the patch was not installed"
[[ $(flash_line 2) == *"(content matches the image)"* ]] || fail "mtd2: $(flash_line 2)"
[ -z "$(ls -A "$card/Roadlens/System")" ] || fail "left on the card: $(ls -R "$card/Roadlens/System")"
ok "patch check file named patch_QM730.sue: found, verified, installed and removed"
