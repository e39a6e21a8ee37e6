#!/usr/bin/env bash
# System test: the card fails one write (`boardctl card fail-write N EIO`), for each of the first
# writes of the recorder's first recording (its header, first samples, side file, the log line that
# announces it), starting with the log line before it. Two calibrations find where those writes
# are: the boot supervisor's card writes are counted on a board whose recorder is a placeholder,
# and on a slow card (`boardctl card stall`: each write held long enough to watch) the count of
# card writes when the first recording's header lands on the card gives the recorder's write that
# opens its recording.
# For every k: no crash; the recorder either stops with the card's reason (CLOSE_SDEIO: "End
# System - 6" and EOUT3-8[6] in the internal-flash log, the check-SD-card prompt) and stays in its
# stop phase, or — when the failed write was a log line, which costs only that line — records on
# and finishes a file that plays. Every file finished before the fault is intact.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-fail-nth
source "$(dirname "$0")/rec_lib.sh"

writes=${1:-6}   # this many writes, from the one before the first recording's header
nand_has() { grep -qF -- "$1" "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log 2>/dev/null; }
console_has() { grep -q -- "$1" "$ROADLENS_ROOT/var/log/console" 2>/dev/null; }
recorder_runs() { "$bin/boardctl" ps | grep -q dashrecd; }
card_writes() { "$bin/boardctl" card status | sed -n 's/^writes: *//p'; }
closes() { grep -c "REC FILE CLOSE" "$ROADLENS_ROOT/var/log/console" 2>/dev/null || true; }
fresh_board() {
  rec_end_board
  rm -rf "$ROADLENS_ROOT"
  rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
  "$bin/boardctl" clock speed 10 >/dev/null
}
# The boot supervisor's card writes: a boot with a placeholder in the recorder's place.
fresh_board
recorder=$ROADLENS_ROOT/mnt/nand/System/dashrecd
mv "$recorder" "$work/dashrecd"
printf '#!/bin/sh\necho "recorder placeholder: started"\n' >"$recorder"
chmod +x "$recorder"
"$bin/boardctl" boot >/dev/null
wait_for 60 "the placeholder recorder to start" console_has "recorder placeholder: started"
boot_writes=$(card_writes)
echo "the boot supervisor writes to the card $boot_writes time(s)"
slow_board() {
  fresh_board
  "$bin/boardctl" card stall 3000 >/dev/null  # 0.3 s of PC time a write at 10x
}
rec_boot_up slow_board
header_on_card() { local f; f=$(ls "$(record_dir)"/*.mp4 2>/dev/null | head -n 1); [ -n "$f" ] && [ -s "$f" ]; }
end=$((SECONDS + 300))
until header_on_card; do
  [ $SECONDS -lt $end ] || fail "timed out after 300 s waiting for the first recording's header on a slow card"
  sleep 0.05
done
header=$(( $(card_writes) - boot_writes ))
echo "the recorder's write $header opens its first recording"
first=$((header > 1 ? header - 1 : 1))

stopped=0
for ((k = first; k < first + writes; k++)); do
  armed_board() {
    fresh_board
    "$bin/boardctl" card fail-write $((boot_writes + k)) EIO >/dev/null
  }
  rec_boot_up armed_board
  # The trap springs once the recorder has written k times.
  wait_for 120 "write $k: the trap to spring" bash -c "\"$bin/boardctl\" card status | grep -q '^trap: *none'"
  outcome() { nand_has "End System - " || [ "$(closes)" -ge 1 ]; }
  wait_for 240 "write $k: the recorder to stop or to finish a file" outcome
  if grep -qi "sanitizer\|runtime error\|segmentation\|core dumped" "$ROADLENS_ROOT/var/log/console"; then
    fail "write $k: the recorder crashed: $(grep -i "sanitizer\|runtime error\|segmentation" "$ROADLENS_ROOT/var/log/console" | head -n 3)"
  fi
  if nand_has "End System - "; then
    nand_has "End System - 6" || fail "write $k: stopped for another reason than the card's EIO: $(cat "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log | grep 'End System')"
    wait_for 60 "write $k: EOUT3-8[6] in the internal-flash log" nand_has "EOUT3-8[6]"
    wait_for 60 "write $k: the check-SD-card prompt" console_has "CHECK_SDCARD"
    recorder_runs || fail "write $k: the recorder ended instead of staying in its stop phase"
    stopped=$((stopped + 1))
    result="stopped with reason 6 (card EIO)"
  else
    # A log line was lost; recording goes on.
    recorder_runs || fail "write $k: the recorder ended without a stop reason"
    result="recorded on (a log write failed)"
  fi
  # Files finished before (or despite) the fault are complete and play; only the newest, the one
  # the fault (or the end of the test) left open, may be unfinished.
  rec_end_board
  for r in $(finished_recordings); do
    f=$(record_dir)/$r.mp4
    "$bin/mp4_check" "$f" | grep -q "^boxes: .*(complete)" || fail "write $k: finished $r is not complete"
    errs=$(decode_errors "$f") || fail "write $k: $r: $errs"
    [ -z "$errs" ] || fail "write $k: $r: decode errors: $errs"
  done
  ok "write $k of the recorder failed: $result, no crash"
done
[ $stopped -ge 1 ] || fail "no failed write stopped the recorder: the loop never reached its recording writes"
echo "PASS"
