#!/usr/bin/env bash
# System test: the voice set a patch brings. A set whose first folder belongs to a fixed language
# other than the device's own is refused on a Korean camera: the NAND goes back to what the backups hold (the pruned voice
# set, the factory image, the language file) byte for byte, no partition is written, the package
# stays on the card and the camera halts with the voice-set prompt until the power goes. A set
# of several free-language folders is accepted.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-voices
make_images

# Refused: a Korean device, package and installed firmware; the patch brings CHN before KOR.
reset_board
set_device_language Korean
set_installed 2.003 KOR
make_patch chnkor CHN KOR
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/chnkor.tgz" --version 2.004 --language Kor >/dev/null
"$bin/boardctl" card load "$work/pkg"
snapshot "$nand" "$work/before"
# What the run leaves: the device's own voice folder only (the backups hold the pruned set), and
# the patch's files outside the voices and factory folders (the voice check does not undo them).
for d in "$work/before/voices"/*; do [ "$(basename "$d")" = KOR ] || rm -rf "$d"; done
cp "$work/patch-chnkor/mnt/nand/System/patch_marker" "$work/before/System/"
start_flashkeeper
expect_halt version_miss1.wav
same_tree "$work/before" "$nand" || fail "NAND after the refusal differs from the backups: $(head -20 "$work/diff.out")"
ok "refused voice set: NAND restored byte for byte to the backups (KOR voices, factory image, language)"
grep -q "system:Kore\]\[upgrade:Another voice folder exist\[2\]" "$nand"/System/nandlog_*.log || fail "the two folders are not reported"
grep -q "Another voice folder exist\[CHN\]" "$nand"/System/nandlog_*.log || fail "the first folder CHN is not reported"
ok "the log names two folders and the first one, CHN"
for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "mtd$m was touched: $(flash_line $m)"; done
[ -f "$card/Roadlens/System/upgrade/patch_QM730.bin" ] && [ -f "$card/Roadlens/System/upgrade/uImage_QM730" ] ||
  fail "the package left the card after a refusal"
ok "no partition written; the package stays on the card"

# Accepted: a Korean device given only KOR.
reset_board
set_device_language Korean
set_installed 2.003 KOR
make_patch kor KOR
"$bin/mkpackage" --out "$work/pkg" --patch "$work/kor.tgz" --version 2.004 --language Kor >/dev/null
"$bin/boardctl" card load "$work/pkg"
start_flashkeeper
wait_flashkeeper_end
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "no restart after KOR on a Korean device"
[ "$(ls "$nand/voices")" = KOR ] && [ "$(cat "$nand/System/patch_marker")" = kor ] || fail "KOR patch not installed"
ok "Korean device given only KOR: accepted"

# Accepted: CHN, ENG, FRE on an English device (the first folder, CHN, is a free language).
reset_board
make_patch free CHN ENG FRE
"$bin/mkpackage" --out "$work/pkg" --patch "$work/free.tgz" --version 2.004 --language Ger >/dev/null
"$bin/boardctl" card load "$work/pkg"
start_flashkeeper
wait_flashkeeper_end
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "no restart after an accepted voice set"
[ "$(ls "$nand/voices" | tr '\n' ' ')" = "CHN ENG FRE " ] || fail "voices: $(ls "$nand/voices" | tr '\n' ' ')"
[ "$(head -c 4 "$nand/System/system_language")" = Engl ] || fail "the device language changed: $(cat "$nand/System/system_language")"
ok "German package on an English device: CHN, ENG, FRE accepted; the device stays English"
