#!/usr/bin/env bash
# The whole recorder's cost by the number of recordings on the card: dashrecd on a board started
# with `boardctl boot` (factory configuration, 1080p30, clock at 4x), its card holding N earlier
# recordings, each MP4 with its ".3gf" beside it and every name distinct (one a minute going
# back from a day before the board's clock). For N = 100, 10,000 and 30,000, each on a fresh board:
#   CPU to the first file    the recorder's CPU (user+sys) from its start until its first file appears
#   CPU per board minute     over a steady board minute (from 10 board s after the first file),
#                            the recorder alone and the commands it started (its waited-for children)
#   peak memory              the recorder's VmHWM (peak resident) at the end
# and the ratios of each to the 100-recording card, measured in the same window.
#   scripts/bench_card_scale.sh [BUILD_DIR] [N...]   (default: build, 100 10000 30000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 10000 30000)
bin=$build/bin
source "$here/bench_lib.sh"
if [ -z "${ROADLENS_BENCH_NS:-}" ]; then
  ROADLENS_BENCH_NS=1 exec unshare --ipc -- "$0" "$build" "${sizes[@]}"
fi
speed=4
hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/roadlens-bench-scale.XXXXXX)
end_board() {
  [ -n "${ROADLENS_ROOT:-}" ] && [ -d "$ROADLENS_ROOT/.board" ] || return 0
  local pid
  for pid in $("$bin/boardctl" ps 2>/dev/null | awk '{print $1}'); do kill -9 "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$("$bin/boardctl" ps 2>/dev/null)" ] && break; sleep 0.1; done
  ipcrm -a 2>/dev/null || true
}
trap 'end_board; rm -rf "$work"' EXIT
fail() { echo "bench_card_scale: $*" >&2; exit 1; }
record_dir() { echo "$ROADLENS_ROOT/.board/card/Roadlens/Record"; }
mp4s() { find "$(record_dir)" -maxdepth 1 -name '*.mp4' | wc -l; }
fill_card() {  # N: earlier recordings, names in the board's zone are not needed (any distinct ones are)
  python3 - "$(record_dir)" "$1" <<'PY'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
end = int(time.time()) - 86400
for i in range(n):
    t = time.gmtime(end - (n - i) * 60)
    base = os.path.join(d, time.strftime("%Y%m%d_%H%M%S", t) + "_" + "NNNEP"[i % 5])
    for ext in (".mp4", ".3gf"):
        open(base + ext, "w").close()
PY
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %18s %16s %18s %12s\n' files "CPU to first file" "CPU/board min" "+ its commands" "peak memory"
declare -A first minute cmds peak
for n in "${sizes[@]}"; do
  export ROADLENS_ROOT=$work/b$n
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
  "$bin/boardctl" card prepare >/dev/null
  fill_card "$n"
  before=$(mp4s)
  "$bin/boardctl" clock speed "$speed" >/dev/null
  "$bin/boardctl" boot >/dev/null || fail "boardctl boot failed"
  pid=""
  for _ in $(seq 400); do
    pid=$("$bin/boardctl" ps | awk '$2 == "dashrecd" {print $1}')
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] || fail "dashrecd did not start ($n files)"
  end=$((SECONDS + 180))
  until [ "$(mp4s)" -gt "$before" ]; do
    [ -e "/proc/$pid" ] || fail "dashrecd ended before its first file ($n files)"
    [ $SECONDS -lt $end ] || fail "no first file within 180 s ($n files)"
    sleep 0.05
  done
  c_first=$(bench_cpu_ticks "$pid")
  sleep "$(awk -v s="$speed" 'BEGIN { print 10 / s }')"
  t0=$(date +%s.%N); c0=$(bench_cpu_ticks "$pid"); k0=$(bench_child_ticks "$pid")
  sleep "$(awk -v s="$speed" 'BEGIN { print 60 / s }')"
  t1=$(date +%s.%N); c1=$(bench_cpu_ticks "$pid"); k1=$(bench_child_ticks "$pid")
  [ -e "/proc/$pid" ] || fail "dashrecd ended during the steady minute ($n files)"
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  end_board
  board_s=$(awk -v a="$t0" -v b="$t1" -v s="$speed" 'BEGIN { print (b - a) * s }')
  first[$n]=$(awk -v c="$c_first" -v hz="$hz" 'BEGIN { printf "%.2f", c / hz }')
  minute[$n]=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v b="$board_s" 'BEGIN { printf "%.3f", c / hz * 60 / b }')
  cmds[$n]=$(awk -v c=$((k1 - k0)) -v hz="$hz" -v b="$board_s" 'BEGIN { printf "%.3f", c / hz * 60 / b }')
  peak[$n]=$hwm
  printf '%-7s %16s s %14s s %16s s %9s kB\n' "$n" "${first[$n]}" "${minute[$n]}" "${cmds[$n]}" "$hwm"
  rm -rf "$ROADLENS_ROOT"
done
base=${sizes[0]}
for n in "${sizes[@]:1}"; do
  printf 'ratio %s/%s: CPU to first file %sx, CPU per board minute %sx, peak memory %+d kB\n' "$n" "$base" \
    "$(bench_ratio "${first[$n]}" "${first[$base]}" 2)" "$(bench_ratio "${minute[$n]}" "${minute[$base]}" 2)" \
    $((peak[$n] - peak[$base]))
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
