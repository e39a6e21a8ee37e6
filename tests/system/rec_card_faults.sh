#!/usr/bin/env bash
# System test: the card fails in the middle of a recording. For each fault the recorder stops with
# the card's reason (logged as "End System - N" to the internal-flash log, as the card is not
# trusted), asks for the card to be checked, writes nothing more to the card, keeps running in its
# stop phase (no crash), and every file finished before the fault stays intact.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-faults
source "$(dirname "$0")/rec_lib.sh"

nand_has() { grep -qF -- "$1" "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log 2>/dev/null; }
console_has() { grep -q -- "$1" "$ROADLENS_ROOT/var/log/console" 2>/dev/null; }
recorder_runs() { "$bin/boardctl" ps | grep -q dashrecd; }

# fault verb, stop reason, what is logged
cases=("fail:6:EOUT3-8[6]" "protect:3:EOUT3-8[3]")
for c in "${cases[@]}"; do
  IFS=: read -r verb reason code <<<"$c"
  rec_end_board
  rm -rf "$ROADLENS_ROOT"
  rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1
  rec_boot 10
  wait_for 240 "a first finished recording" at_least_finished 1
  before=$(finished_recordings)
  "$bin/boardctl" card "$verb" >/dev/null
  wait_for 120 "End System - $reason in the internal-flash log ($verb)" nand_has "End System - $reason"
  nand_has "$code" || fail "$verb: the recording thread did not log $code"
  wait_for 60 "the check-SD-card prompt ($verb)" console_has "CHECK_SDCARD"
  recorder_runs || fail "$verb: the recorder ended instead of staying in its stop phase"
  for r in $before; do
    "$bin/mp4_check" "$(record_dir)/$r.mp4" | grep -q "^tables: agree" || fail "$verb: $r was damaged"
  done
  ok "card $verb: stop reason $reason, $code logged, prompt, finished files intact"
done
echo "PASS"
