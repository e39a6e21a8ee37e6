#!/usr/bin/env bash
# System test: signed packages. A board whose boot supervisor was built with the test package
# key hands over a package signed with that key and flashes it; it refuses an unsigned package,
# and a package whose kernel was replaced after signing even though the replacement carries a
# correct check file (the checksum alone proves nothing), and an old signed package whose version
# record was edited to pass the version gates. The default build, without a key, hands
# over the same unsigned package as before.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-signed
key=$(dirname "$0")/testdata/package_test_key.pem
pub=$("$bin/mkpackage" pubkey "$key")
[ -x "$bin/bootkeeper_signed" ] || fail "bootkeeper_signed is not built"

# A bin folder whose boot supervisor is the signed one: boardctl boots what lies beside it.
sbin=$work/signed/bin
mkdir -p "$sbin"
for p in boardctl board-standin flashkeeper dashrecd av_server.out; do
  [ -e "$bin/$p" ] && cp "$bin/$p" "$sbin/"
done
cp "$bin/bootkeeper_signed" "$sbin/bootkeeper"
ln -s "$(cd "$bin/../assets" && pwd)" "$work/signed/assets"

make_images
make_patch eng ENG
boot_and_wait() {  # boot_and_wait BIN: boots and waits for the hand-over to end in a restart or not
  "$1/boardctl" boot > "$work/boot.out" 2>&1 &
  local boot=$!
  # The boot ends when bootkeeper does: by its own end, or killed by the flash writer it started.
  wait_for 180 "the boot supervisor to end" grep -q '^\[boot\] bootkeeper ' "$ROADLENS_ROOT/var/log/console"
  if grep -q 'running >>>>>>>>>>>>' "$ROADLENS_ROOT/var/log/console"; then
    wait_for 180 "the restart after the flash" bash -c "[ \"\$('$bin/boardctl' rebooted)\" = yes ]"
  fi
  wait "$boot" 2>/dev/null || true
}
handed_over() { grep -q 'running >>>>>>>>>>>> /mnt/mmc/Roadlens/System/flashkeeper' "$ROADLENS_ROOT/var/log/console"; }

# Signed with the key: handed over and flashed.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 --sign "$key" >/dev/null
"$bin/mkpackage" verify "$work/pkg" --pubkey "$pub" | grep -q "signature: good" || fail "mkpackage verify: bad signature"
"$bin/boardctl" card load "$work/pkg"
boot_and_wait "$sbin"
handed_over || fail "a signed package was not handed over: $(tail -5 "$ROADLENS_ROOT/var/log/console")"
grep -q "package signature and hashes verified" "$ROADLENS_ROOT/var/log/console" || fail "no verification line"
[[ $(flash_line 2) == *"(content matches the image)"* ]] || fail "mtd2: $(flash_line 2)"
ok "signed package: verified, handed over, kernel written"

# Unsigned: refused by the keyed camera, taken by the default build.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
boot_and_wait "$sbin"
! handed_over || fail "an unsigned package was handed over by a keyed camera"
grep -q "package refused: no readable package.manifest" "$ROADLENS_ROOT/var/log/console" || fail "no refusal line"
[[ $(flash_line 2) == *"as made"* ]] || fail "mtd2 written: $(flash_line 2)"
ok "unsigned package: refused by the keyed camera, nothing written"
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 >/dev/null
"$bin/boardctl" card load "$work/pkg"
boot_and_wait "$bin"
handed_over || fail "the default build did not hand over an unsigned package"
[[ $(flash_line 2) == *"(content matches the image)"* ]] || fail "mtd2: $(flash_line 2)"
ok "unsigned package on the default build: handed over and written, as without signing"

# Tampered after signing, with a correct check file for the new kernel.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 --sign "$key" >/dev/null
make_kernel "$work/evil" $((300000 - 64))
"$bin/mkpackage" --out "$work/evilpkg" --kernel "$work/evil" --version 2.004 >/dev/null
cp "$work/evilpkg/Roadlens/System/upgrade/uImage_QM730" "$work/evilpkg/Roadlens/System/upgrade/uImage_QM730.sue" \
  "$work/pkg/Roadlens/System/upgrade/"
"$bin/mkpackage" verify "$work/pkg" | grep -q "kernel .*model tag" || fail "the tampered kernel's check file is not correct"
"$bin/boardctl" card load "$work/pkg"
boot_and_wait "$sbin"
! handed_over || fail "a re-checksummed tampered package was handed over"
grep -q "package refused: upgrade/uImage_QM730: content differs from the manifest" "$ROADLENS_ROOT/var/log/console" ||
  fail "no refusal naming the kernel: $(grep refused "$ROADLENS_ROOT/var/log/console")"
[[ $(flash_line 2) == *"as made"* ]] || fail "mtd2 written: $(flash_line 2)"
ok "re-checksummed tampered kernel: refused by the manifest, nothing written"

# A rollback: an old signed package (2.002, refused as a downgrade) whose version record was
# edited afterwards to pass the version gates.
reset_board
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.002 --sign "$key" >/dev/null 2>&1
"$bin/dashcfg" version --firmware 2.005 --model 730 --config 1.04 --lang ENG "$work/pkg/Roadlens/Config/version.bin"
"$bin/mkpackage" verify "$work/pkg" --pubkey "$pub" > "$work/verify.out" && fail "verify passed an edited version record"
grep -q "signature: REFUSED (../Config/version.bin: content differs from the manifest)" "$work/verify.out" ||
  fail "verify: $(cat "$work/verify.out")"
"$bin/boardctl" card load "$work/pkg"
boot_and_wait "$sbin"
! handed_over || fail "a signed package with an edited version record was handed over"
grep -q "package refused: ../Config/version.bin: content differs from the manifest" "$ROADLENS_ROOT/var/log/console" ||
  fail "no refusal naming the version record: $(grep refused "$ROADLENS_ROOT/var/log/console")"
for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "mtd$m written: $(flash_line $m)"; done
ok "signed package with an edited version.bin (a rollback): refused, nothing written"
