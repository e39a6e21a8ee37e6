#!/usr/bin/env bash
# Demo step: a power cut in the middle of a recording (the car's battery disconnected): every
# program of the board ends at once and the card keeps only what reached it. Power comes back and
# the board boots again; once the recorder records again, every earlier file on the card must
# play: it is checked with FFmpeg's full decode.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"

wait_for 120 "a recording under way" has_kind N
hit=$(newest_of N)
say "power cut while $hit.mp4 is being written:"
bc power cut | sed 's/^/   /'
bc power on >/dev/null
starts=$(console_count Start_System)
out=$(bc boot 2>&1) || fail "boardctl boot after the power cut failed: $out"
say "power back, boardctl boot:"
sed 's/^/   /' <<<"$out"
wait_for 180 "the recorder started again after the power cut" console_count_above Start_System "$starts"
new_after() { [ "$(newest_of N)" \> "$hit" ]; }
wait_for 180 "a new recording after the power cut" new_after
say "recording again: $(newest_of N).mp4"
# The board's clock back to the PC's pace while every file is decoded (seconds each on a busy PC),
# so that the card does not fill with new files meanwhile.
bc clock speed 1 >/dev/null

# Every file but the one being written now must play. A file that does not is a fault of the
# camera (the demo goes on to show the rest, and fails at its end).
current=$(newest_of N)
n=0 bad=0
for r in $(recordings); do
  [ "$r" = "$current" ] && continue
  n=$((n + 1))
  errs=$(decode_errors "$r") && [ -z "$errs" ] && continue
  bad=$((bad + 1))
  problem "after the power cut and the next boot, $r.mp4 does not play: $(head -c 300 <<<"${errs:-ffmpeg failed}" | tr '\n' ' ')"
done
[ "$bad" -eq 0 ] || exit 0
say "after the power cut and the next boot, all $n earlier file(s) decode without an error (the cut one, $hit.mp4, too)"
