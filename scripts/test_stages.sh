#!/usr/bin/env bash
# make test: runs the build and test steps of every stage one after the other, stops at the first
# that fails, and prints how long each step took (wall time, minutes:seconds) with the machine's
# load before and after, at the end of every run, a failed one too.
#   scripts/test_stages.sh "MAKE" STEP...      (each STEP is a make target)
set -uo pipefail
make_cmd=$1
shift
declare -a names times results
start_all=$SECONDS
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
summary() {
  local i total=$((SECONDS - start_all))
  # A step under way when the run ends (Ctrl-C, a CI time-out) is shown as cut short.
  if [ -n "$current" ]; then
    names+=("$current"); times+=($((SECONDS - t0))); results+=("interrupted"); current=""
  fi
  echo
  echo "== make test: time per step (wall clock, $(nproc) cores)"
  for i in "${!names[@]}"; do
    printf '   %-18s %7s  %s\n' "${names[$i]}" "$(mmss "${times[$i]}")" "${results[$i]}"
  done
  printf '   %-18s %7s\n' "total" "$(mmss "$total")"
  echo "   load average (1, 5, 15 min): before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
}
trap summary EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
current="" t0=$SECONDS

status=0
for step in "$@"; do
  echo
  echo "== make $step"
  t0=$SECONDS current=$step
  $make_cmd "$step"
  rc=$?
  current=""
  names+=("$step")
  times+=($((SECONDS - t0)))
  if [ $rc -ne 0 ]; then
    results+=("FAILED (status $rc)")
    status=$rc
    break
  fi
  results+=("ok")
done
exit $status
