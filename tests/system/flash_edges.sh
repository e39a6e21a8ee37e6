#!/usr/bin/env bash
# System test: the flash writer's refusals and modes, one fresh board each.
#   version record 2.002            refused, prompt 11, nothing written
#   universal tag, version 2.002    accepted, written
#   installed firmware 2.004        refused, prompt 11
#   factory image without a record  refused, prompt 11 (the extraction is bounded)
#   device Rus, package Eng         refused, prompt 10, before anything is written
#   empty language file, Spa        "Spa" becomes the device language
#   tampered kernel image           the package refused by its checksum, nothing written
#   kernel without its check file   the package refused, nothing written
#   NAND not yaffs2                 images written, the patch not; the package stays; restart
#   looping                         images written and kept; "upgrade complete" repeats
#   factory mode (system_start)     NAND rebuilt: erased, then the patch; language from the package
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-edges
make_images
make_patch eng ENG
untouched() { for m in 0 2 3; do [[ $(flash_line $m) == *"as made"* ]] || fail "$1: mtd$m was touched: $(flash_line $m)"; done; }
matches() { [[ $(flash_line "$1") == *"(content matches the image)"* ]] || fail "$2: mtd$1: $(flash_line "$1")"; }
package() { "$bin/mkpackage" --out "$work/pkg" "$@" >/dev/null; "$bin/boardctl" card load "$work/pkg"; }

reset_board
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.002
start_flashkeeper
expect_refused model_info_different1.wav
untouched "package 2.002"
grep -q "version low!!! excepted version is 2.003 : 2.002" "$nand"/System/nandlog_*.log || fail "no version low line"
ok "package at 2.002: refused with prompt 11, nothing written"

reset_board
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.002 --universal --model 740
start_flashkeeper
wait_flashkeeper_end
matches 2 "universal 2.002"
ok "universal package at 2.002 for model 740: accepted and written"

reset_board
set_installed 2.004 ENG
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004
start_flashkeeper
expect_refused model_info_different1.wav
untouched "installed 2.004"
grep -q "new version low!!! excepted version is 2.003 : 2.004" "$nand"/System/nandlog_*.log || fail "no new version line"
ok "device already at 2.004: refused with prompt 11"

reset_board
set_installed none
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004
start_flashkeeper
expect_refused model_info_different1.wav
[ ! -e "$nand/System/Roadlens" ] || fail "the extraction folder is left on NAND"
ok "factory image without a version record: refused with prompt 11 (no endless extraction)"

reset_board
set_device_language Russian
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004
snapshot "$nand" "$work/before"
start_flashkeeper
expect_refused version_miss1.wav
untouched "Rus device"
same_tree "$work/before" "$nand" || fail "NAND changed on a refused language: $(head "$work/diff.out")"
ok "Russian device, English package: refused with prompt 10 before anything is written"

reset_board
: > "$nand/System/system_language"
package --patch "$work/eng.tgz" --version 2.004 --language Spa
start_flashkeeper
wait_flashkeeper_end
[ "$(cat "$nand/System/system_language")" = Spa ] || fail "language file: '$(cat "$nand/System/system_language")'"
ok "empty device language, Spanish package: Spa becomes the device language"

reset_board
package --kernel "$work/kernel" --rootfs "$work/rootfs" --patch "$work/eng.tgz" --version 2.004
printf 'X' | dd of="$card/Roadlens/System/upgrade/uImage_QM730" bs=1 seek=1000 conv=notrunc status=none
start_flashkeeper
wait_flashkeeper_end
untouched "tampered kernel"
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "no restart after the refusal"
grep -q "package refused, nothing written: .*uImage_QM730 does not match" "$work/fk.out" || fail "no refusal line"
ok "tampered kernel: the whole package refused by its checksum; nothing written, restart"

reset_board
package --kernel "$work/kernel" --boot "$work/boot" --patch "$work/eng.tgz" --version 2.004
rm "$card/Roadlens/System/upgrade/uImage_QM730.sue"
start_flashkeeper
wait_flashkeeper_end
untouched "kernel without check file"
grep -q "package refused, nothing written: .*uImage_QM730 has no check file" "$work/fk.out" || fail "no refusal line"
ok "kernel without its check file: the package is refused; nothing written, not even the boot loader"

reset_board
"$bin/boardctl" nand fs jffs2
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004
start_flashkeeper
wait_flashkeeper_end
matches 2 "not yaffs2"
[ ! -e "$nand/System/patch_marker" ] || fail "the patch was installed on a NAND that is not yaffs2"
[ -f "$card/Roadlens/System/upgrade/patch_QM730.bin" ] && [ -f "$card/Roadlens/System/flashkeeper" ] ||
  fail "the package left the card although its patch waits"
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "no restart"
ok "NAND not yaffs2: kernel written, patch kept on the card for the next start, restart"

reset_board
package --kernel "$work/kernel" --patch "$work/eng.tgz" --version 2.004 --looping
start_flashkeeper flashkeeperlooping
wait_for 120 "the looping end (upgrade complete)" played "$card/Roadlens/System/upgrade_complete.wav"
matches 2 "looping"
[ -f "$card/Roadlens/System/upgrade/uImage_QM730" ] && [ -f "$card/Roadlens/System/upgrade/patch_QM730.bin" ] ||
  fail "looping mode removed images from the card"
[ "$("$bin/boardctl" rebooted)" = no ] || fail "looping mode restarted the board"
grep -q "NEW UPGRADE LOOPING" "$work/fk.out" || fail "no looping banner"
kill -0 "$fk_pid" || fail "the looping flash writer ended"
ok "looping: written, images kept on the card, no restart, upgrade complete repeats"

reset_board
make_patch factory ENG
(cd "$work/patch-factory" && mkdir -p mnt/nand/default && cp "$nand/default/default_sd.tgz" mnt/nand/default/ &&
  tar -czf "$work/factory.tgz" mnt)
package --kernel "$work/kernel" --patch "$work/factory.tgz" --version 2.004 --universal --language Ger
start_flashkeeper flashkeeper system_start
wait_flashkeeper_end
grep -qx "flash_eraseall /dev/mtd4" "$ROADLENS_ROOT/.board/cmdlog" || fail "the data partition was not erased"
[ "$(cat "$nand/System/system_language")" = Ger ] || fail "factory language: $(cat "$nand/System/system_language")"
[ "$(cd "$nand" && find . -type f | grep -v nandlog | sort | tr '\n' ' ')" = \
  "./System/config.ini ./System/patch_marker ./System/system_language ./System/version.bin ./default/default_sd.tgz ./voices/ENG/WOMAN/system_reboot.wav " ] ||
  fail "factory NAND: $(cd "$nand" && find . -type f | sort | tr '\n' ' ')"
matches 2 "factory"
ok "factory mode: NAND erased and rebuilt from the patch, language Ger, kernel written"
