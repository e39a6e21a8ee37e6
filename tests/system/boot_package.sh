#!/usr/bin/env bash
# System test: firmware packages on the card. A verified patch pair with a record at 2.004 is
# handed over to the card's flash writer through the shell (which here notes its start and
# reboots the board); a check file for another model, a third candidate or a cut check file
# means no package; an older package is refused with its prompts and the card is initialised; a
# package with the universal tag may go to an older version and another model; hostile file
# names in the upgrade folder never reach a shell.
set -euo pipefail
source "$(dirname "$0")/boot_lib.sh" boot-package
new_board 20
out=$(boot) || fail "first boot: $out"
sys=$card/Roadlens/System
up=$sys/upgrade
marker=$ROADLENS_ROOT/var/log/handover

# make_package VERSION TAG [MODEL] [NAME] [WRITER]: a 3 MB patch pair, the record, a flash writer.
make_package() {
  local version=$1 tag=$2 model=${3:-730} name=${4:-patch_QM730} writer=${5:-flashkeeper}
  rm -rf "$up" "$sys/flashkeeper" "$sys/flashkeeperlooping" "$marker"
  mkdir -p "$up"
  head -c 3000000 /dev/urandom >"$up/$name.bin"
  "$bin/sue_write" "$up/$name.bin" "$up/$name.sue" "$tag" || fail "sue_write"
  "$bin/dashcfg" version --firmware "$version" --model "$model" --config 1.04 --lang ENG \
    "$card/Roadlens/Config/version.bin" >/dev/null || fail "dashcfg version"
  # The flash writer notes how it was started and ends with a reboot, as the real one does.
  printf '#!/bin/sh\necho "started with $# arguments" >"%s"\nreboot\n' "$marker" >"$sys/$writer"
  chmod +x "$sys/$writer"
}
reboot_board() { board_stop; fresh_logs; boot_detached; }
handed_over() { [ -f "$marker" ] && grep -q "^\[boot\] bootkeeper handed over to the flash writer" "$console"; }
expect_handover() {
  local what=$1 writer=${2:-flashkeeper}
  reboot_board
  wait_for 120 "$what: the flash writer's start and the reboot" handed_over
  [ "$(cat "$marker")" = "started with 0 arguments" ] || fail "$what: writer says $(cat "$marker")"
  grep -qF "running >>>>>>>>>>>> /mnt/mmc/Roadlens/System/$writer" "$console" || fail "$what: no 'running' line"
  ran "killall av_server.out" || fail "$what: the AV server was not stopped before the hand-over"
  grep -q "^\[boot\] bootkeeper ended" "$console" && fail "$what: the boot supervisor ended on its own"
  return 0
}
expect_boot() {
  local what=$1 prompts=$2
  reboot_board
  wait_boot_end
  grep -q "^\[boot\] bootkeeper ended with 100" "$console" || fail "$what: $(grep '^\[boot\]' "$console" | tail -1)"
  [ ! -f "$marker" ] || fail "$what: the flash writer was started"
  [ "$(heard | tr '\n' ' ')" = "$prompts" ] || fail "$what: prompts heard '$(heard | tr '\n' ' ')', wanted '$prompts'"
}

make_package 2.004 model
expect_handover "model tag, 2.004"
grep -q "sue OK /mnt/mmc/Roadlens/System/upgrade/patch_QM730.bin:/mnt/mmc/Roadlens/System/upgrade/patch_QM730.sue" \
  "$console" || fail "no 'sue OK' line"
ok "patch pair with the model tag, record 2.004: verified and handed over"

make_package 2.004 731
expect_boot "tag of another model" ""
[ ! -e "$up" ] || fail "tag of another model: the package stayed after the record was rewritten"
ok "check file for another model: no hand-over, the boot goes on"

make_package 2.004 model
printf 'x' >"$up/patch_QM730b.sue"
expect_boot "a third candidate" ""
ok "a third candidate: no pair, no hand-over"

make_package 2.004 model
truncate -s 11 "$up/patch_QM730.sue"
expect_boot "an 11-byte check file" ""
ok "an 11-byte check file: no hand-over"

make_package 2.002 model
expect_boot "older package" "error_no1.wav version_miss.wav init_sdcard.wav "
grep -q "DOWNGRADE IS IMPOSSIBLE" "$nand"/System/nandlog_*.log || fail "no DOWNGRADE line in the NAND log"
[ ! -e "$sys/flashkeeper" ] && [ ! -e "$up" ] || fail "older package: the package is still on the card"
cmp -s "$card/Roadlens/Config/version.bin" "$nand/System/version.bin" || fail "older package: record not restored"
ok "package at 2.002: refused with prompts 13 and 5, card initialised"

make_package 1.500 universal 820
expect_handover "universal tag, 1.500, model 820"
grep -q "universal tag passed" "$console" || fail "no universal tag line"
ok "universal tag: an older version and another model are handed over"

make_package 2.004 model 730 'patch_QM730$(touch HACKED);touch HACKED2;`touch HACKED3`' flashkeeperlooping
expect_handover "hostile names" flashkeeperlooping
[ -z "$(find "$work" -name 'HACKED*' 2>/dev/null | head -1)" ] || fail "a file name from the card ran as a command"
ok "hostile names in the upgrade folder: verified as names, never run; looping writer handed over"
