#!/usr/bin/env bash
# System test: the power goes halfway through the kernel write. The boot loader was written; the
# kernel partition holds a torn write; the whole package stays on the card (it leaves only once
# every image is written and read back). The next start resumes: the boot loader partition
# already holds its image and is not written again, the kernel and root file system are, and the
# package then leaves the card.
set -euo pipefail
source "$(dirname "$0")/flash_lib.sh" flash-powercut
full_package_board
"$bin/boardctl" card load "$work/pkg"
"$bin/boardctl" flash cut 2
start_flashkeeper
wait_flashkeeper_end
[ "$("$bin/boardctl" rebooted)" = no ] || fail "the board restarted: the power cut did not happen"
grep -q "# power cut while writing /dev/mtd2" "$ROADLENS_ROOT/.board/cmdlog" || fail "no power cut during the kernel write"
[[ $(flash_line 0) == *"(content matches the image)"* ]] || fail "mtd0: $(flash_line 0)"
[[ $(flash_line 2) == *"(write interrupted)"* ]] || fail "mtd2: $(flash_line 2)"
[[ $(flash_line 3) == *"as made"* ]] || fail "mtd3: $(flash_line 3)"
up=$card/Roadlens/System/upgrade
for f in boot_QM730 boot_QM730.sue uImage_QM730 uImage_QM730.sue cramfsImage_QM730 cramfsImage_QM730.sue patch_QM730.bin patch_QM730.bin.sue; do
  [ -f "$up/$f" ] || fail "$f left the card before the package was written whole"
done
ok "power cut in the kernel write: boot loader written, kernel torn, the whole package still on the card"

"$bin/boardctl" cmdlog clear
if [ -x "$bin/bootkeeper" ]; then
  "$bin/boardctl" boot --detach
  wait_for 180 "the board to restart after the resumed flash" bash -c "[ \"\$('$bin/boardctl' rebooted)\" = yes ]"
else
  echo "note: bootkeeper is not built here; the flash writer is started again as it hands over"
  start_flashkeeper
  wait_flashkeeper_end
fi
[ "$("$bin/boardctl" rebooted)" = yes ] || fail "the resumed run did not restart the board"
! grep -q "/dev/mtd0" "$ROADLENS_ROOT/.board/cmdlog" || fail "the boot loader was written again"
for m in 0 2 3; do [[ $(flash_line $m) == *"(content matches the image)"* ]] || fail "mtd$m: $(flash_line $m)"; done
[ -z "$(ls -A "$card/Roadlens/System")" ] || fail "the package is still on the card"
ok "the next start resumed: kernel and root file system written, boot loader not again, package gone"

# The power goes during each flash write of a full package in turn (boot loader, kernel, root file
# system). After the cut every partition is either as it was, as written, or the one torn write;
# the next boot retries the package and ends with every partition holding its image and
# "upgraded and restarted" from boardctl boot.
if [ -x "$bin/bootkeeper" ]; then
  for n in 1 2 3; do
    rm -rf "$work/pkg"
    reset_board
    "$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --boot "$work/boot" \
      --patch "$work/eng.tgz" --version 2.004 >/dev/null
    "$bin/boardctl" card load "$work/pkg"
    "$bin/boardctl" flash cut "$n"
    "$bin/boardctl" boot > "$work/boot.out" 2>&1 || true
    grep -q "# power cut while writing" "$ROADLENS_ROOT/.board/cmdlog" || fail "cut $n: no power cut"
    torn=0
    for m in 0 2 3; do
      line=$(flash_line $m)
      case $line in
        *"as made"* | *"(content matches the image)"*) ;;
        *"(write interrupted)"*) torn=$((torn + 1)) ;;
        *) fail "cut $n: mtd$m neither old, new nor the torn write: $line" ;;
      esac
    done
    [ "$torn" = 1 ] || fail "cut $n: $torn torn partitions"
    [ -f "$card/Roadlens/System/upgrade/patch_QM730.bin" ] || fail "cut $n: the patch pair left the card"
    rc=0
    "$bin/boardctl" boot > "$work/boot2.out" 2>&1 || rc=$?
    [ "$rc" = 0 ] && grep -q "upgraded and restarted" "$work/boot2.out" || fail "cut $n: next boot (exit $rc): $(cat "$work/boot2.out")"
    for m in 0 2 3; do [[ $(flash_line $m) == *"(content matches the image)"* ]] || fail "cut $n: mtd$m: $(flash_line $m)"; done
    [ -z "$(ls -A "$card/Roadlens/System")" ] || fail "cut $n: the package is still on the card"
    ok "power cut in flash write $n: old or torn, then the next boot retried and wrote every image"
  done
fi
