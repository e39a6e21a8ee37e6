#!/usr/bin/env bash
# System test: the voice set a patch brings. A set whose first folder belongs to a fixed language
# other than the device's own is refused on a Korean camera from the archive's listing, before
# anything is unpacked: every NAND file stays as it was, no partition is written, the voice-set
# prompt plays, the package is set aside in "upgrade_refused" and the camera restarts (to record
# with the firmware it has). A set of several free-language folders is accepted.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-voices
make_images

# Refused: a Korean device, package and installed firmware; the patch brings CHN before KOR.
reset_board
set_device_language Korean
set_installed 2.003 KOR
make_patch chnkor CHN KOR
# The patch also brings a program: a refused voice set must not leave it installed either.
printf '#!/bin/sh\necho new program\n' > "$work/patch-chnkor/mnt/nand/System/newprog"
chmod 755 "$work/patch-chnkor/mnt/nand/System/newprog"
tar -czf "$work/chnkor.tgz" -C "$work/patch-chnkor" mnt
"$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --patch "$work/chnkor.tgz" --version 2.004 --language Kor >/dev/null
"$bin/boardctl" card load "$work/pkg"
snapshot "$nand" "$work/before"
start_flashkeeper
expect_refused version_miss1.wav
same_tree "$work/before" "$nand" || fail "NAND after the refusal differs from before: $(head -20 "$work/diff.out")"
[ ! -e "$nand/System/newprog" ] && [ ! -e "$nand/System/patch_marker" ] || fail "the refused patch left files on NAND"
grep -q "nothing was unpacked" "$work/fk.out" || fail "no word that nothing was unpacked"
ok "refused voice set: judged from the archive listing; every NAND file identical, the patch's program not installed"
grep -q "system:Kore\]\[upgrade:Another voice folder exist\[2\]" "$nand"/System/nandlog_*.log || fail "the two folders are not reported"
grep -q "Another voice folder exist\[CHN\]" "$nand"/System/nandlog_*.log || fail "the first folder CHN is not reported"
ok "the log names two folders and the first one, CHN"
for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "mtd$m was touched: $(flash_line $m)"; done
[ -f "$card/Roadlens/System/upgrade_refused/patch_QM730.bin" ] && [ -f "$card/Roadlens/System/upgrade_refused/uImage_QM730" ] ||
  fail "the refused package was not kept in upgrade_refused"
ok "no partition written; the package set aside in upgrade_refused"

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
