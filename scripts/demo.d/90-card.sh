#!/usr/bin/env bash
# Demo step: what is on the card now, as a user copying it to a PC would see it: every recording
# with its kind, start (the file name, in the local time of the camera's zone), length and size,
# and where to look further.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"

current=$(newest_of N)
say "the card's recordings (/mnt/mmc/Roadlens/Record; the board's card is $record_dir):"
printf '   %-24s %-8s %-19s %9s %11s\n' file kind start length size
for r in $(recordings); do
  case ${r##*_} in N) kind=normal ;; E) kind=event ;; P) kind=parking ;; *) kind=${r##*_} ;; esac
  start=$(sed -E 's/^([0-9]{4})([0-9]{2})([0-9]{2})_([0-9]{2})([0-9]{2})([0-9]{2}).*/\1-\2-\3 \4:\5:\6/' <<<"$r")
  if [ "$r" = "$current" ]; then
    len="recording"
  else
    len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$record_dir/$r.mp4" 2>/dev/null |
          awk '{printf "%.1f s", $1}') || true
    [ -n "$len" ] || len="unplayable"
  fi
  printf '   %-24s %-8s %-19s %9s %11s\n' "$r.mp4" "$kind" "$start" "$len" "$(stat -c %s "$record_dir/$r.mp4") B"
done
side=$(cd "$record_dir" && ls | sed -n 's/.*\.\([^.]*\)$/\1/p' | grep -v '^mp4$' | sort | uniq -c |
       awk '{printf "%s%d .%s", (NR > 1 ? ", " : ""), $1, $2}' || true)
[ -z "$side" ] || say "side files beside the recordings (same base name): $side"
[ -n "$(recordings E)" ] || fail "no event file on the card"
echo
say "where to look:"
echo "   recordings       $record_dir"
echo "   card logs        $card/Roadlens/System"
echo "   NAND logs        $ROADLENS_ROOT/mnt/nand/System/nandlog_*.log"
echo "   board console    $console"
echo "   the board        boardctl --root $ROADLENS_ROOT state   (make demo DEMO_KEEP=1 keeps it)"
