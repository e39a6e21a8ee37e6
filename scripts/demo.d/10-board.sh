#!/usr/bin/env bash
# Demo step: make a simulated board and look at it — its file tree, the configuration in its NAND,
# the world around it (pins, card, clock) and the commands its programs will run.
set -euo pipefail
: "${ROADLENS_ROOT:?the demo runner sets ROADLENS_ROOT}"

boardctl create "$ROADLENS_ROOT"

echo
echo "-- the board's file system (device paths; the card's medium is kept in .board/card)"
# (Folders to two levels, then the NAND's System folder; the voices and the pins are summed up.)
(cd "$ROADLENS_ROOT" && find . -maxdepth 2 -not -path './.board*' -not -path './.demo*' | sort | sed 's|^\.||; /^$/d' |
   paste -sd ' ' | fold -s -w 100 | sed 's/^/   /')
echo "   /mnt/nand/System: $(ls "$ROADLENS_ROOT/mnt/nand/System" | tr '\n' ' ')"
echo "   /sys/class/gpio: $(ls "$ROADLENS_ROOT/sys/class/gpio" | tr '\n' ' ')"
echo "   /mnt/nand/voices: $(ls "$ROADLENS_ROOT/mnt/nand/voices" | tr '\n' ' ')" \
     "($(ls "$ROADLENS_ROOT/mnt/nand/voices/ENG/WOMAN" | wc -l) prompts per voice, WOMAN and MAN)"

echo
echo "-- the board as the world sees it"
boardctl state

echo
echo "-- the factory configuration in NAND (/mnt/nand/System/config.ini), as the camera reads it"
dashcfg show "$ROADLENS_ROOT/mnt/nand/System/config.ini" | head -25
echo "   ..."
echo "-- its version record (/mnt/nand/System/version.bin)"
dashcfg version-show "$ROADLENS_ROOT/mnt/nand/System/version.bin"

echo
echo "-- the world acts on it: the card is write-protected, the button held for 0.5 s of board time"
boardctl card protect
boardctl card status | grep -E '^(present|protected):'
boardctl press 0.5
boardctl card unprotect
echo "   (and the switch back off)"
boardctl card status | grep -E '^protected:'

echo
echo "-- a board program runs outside commands: the stand-ins act on the board, never on this PC"
ROADLENS_ROOT=$ROADLENS_ROOT PATH="$ROADLENS_ROOT/bin:$PATH" \
  sh -c "amixer -q set 'PCM' 95%; umount -l '$ROADLENS_ROOT/.board/card'; mount -t vfat '$ROADLENS_ROOT/dev/mmcblk0p1' '$ROADLENS_ROOT/mnt/mmc'"
echo "-- the board's command log"
boardctl cmdlog
