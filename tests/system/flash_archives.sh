#!/usr/bin/env bash
# System test: a table of patch archives made by a small generator (testdata/tar_cases.py), each
# with one oddity that hides members from a reader that models less than tar does. For each: GNU
# tar's listing, the camera's verdict as `mkpackage verify` gives it, and the flash writer's run on
# one board. A refused archive leaves every NAND file as it was (the patch is never unpacked in
# place); the one that is plain tar (a member given twice) is installed as tar unpacks it. Every
# step is bounded in time, so an archive that makes a reader loop fails its case.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-archives
mkdir -p "$work/cases"
python3 "$(dirname "$0")/testdata/tar_cases.py" "$work/cases" > "$work/cases.txt"
make_patch eng ENG
reset_board
"$bin/mkpackage" --out "$work/base" --patch "$work/eng.tgz" --version 2.004 >/dev/null
up=Roadlens/System/upgrade

for c in $(cat "$work/cases.txt"); do
  # GNU tar's own listing (what it would unpack), for the record.
  timeout 20 tar -tvzf "$work/cases/$c.tgz" > "$work/gnu-$c.txt" 2>&1 && gnu=listed || gnu="exit $?"
  # The package with this archive as its patch, its check file made for it.
  rm -rf "$work/pkg"
  cp -a "$work/base" "$work/pkg"
  cp "$work/cases/$c.tgz" "$work/pkg/$up/patch_QM730.bin"
  "$bin/sue_write" "$work/pkg/$up/patch_QM730.bin" "$work/pkg/$up/patch_QM730.bin.sue" model
  rc=0
  timeout 20 "$bin/mkpackage" verify "$work/pkg" > "$work/verify-$c.txt" 2>&1 || rc=$?
  [ "$rc" != 124 ] || fail "$c: mkpackage verify did not end within 20 s"
  if [ "$rc" = 0 ]; then verdict=accepted; else verdict=refused; fi
  # The camera: a clean card System folder, the package, the flash writer as bootkeeper starts it.
  rm -rf "$card/Roadlens/System"
  "$bin/boardctl" card load "$work/pkg"
  snapshot "$nand" "$work/before"
  "$bin/boardctl" cmdlog clear
  start_flashkeeper
  wait_flashkeeper_end
  echo "case $c: GNU tar $gnu ($(wc -l < "$work/gnu-$c.txt") lines); verify: $verdict"
  if [ "$c" = duplicate_member ]; then
    [ "$verdict" = accepted ] || fail "$c: verify refused plain tar: $(cat "$work/verify-$c.txt")"
    [ "$(cat "$nand/System/dup")" = second ] || fail "$c: not installed as tar unpacks it"
    [ ! -e "$nand/.patch_staging" ] || fail "$c: the staging folder is left behind"
    ok "$c: accepted by verify and the camera; the last copy installed, as tar does"
    continue
  fi
  [ "$verdict" = refused ] || fail "$c: verify says the camera would run it: $(cat "$work/verify-$c.txt")"
  grep -q "package refused, nothing written" "$work/fk.out" || fail "$c: the flash writer did not refuse: $(tail -5 "$work/fk.out")"
  same_tree "$work/before" "$nand" || fail "$c: NAND changed: $(head -20 "$work/diff.out")"
  ! grep -q "device node" "$ROADLENS_ROOT/.board/cmdlog" || fail "$c: tar was asked to make a device node"
  [ -d "$card/Roadlens/System/upgrade_refused" ] || fail "$c: the package was not set aside"
  ok "$c: refused by verify and by the camera ($(grep -o 'patch_QM730.bin [^]]*' "$work/fk.out" | head -1 | cut -c 17-)); NAND identical"
done
[ "$(wc -l < "$work/cases.txt")" = 10 ] || fail "the generator made $(wc -l < "$work/cases.txt") cases, not 10"
