# Measurements shared by the whole-process benchmarks (sourced by scripts/bench_*.sh).
#   bench_median LINES              the middle line of three (sorted by the first field, numbers)
#   bench_ffmpeg_copy V A OUT       `ffmpeg -c copy` of an H.264 and an ADTS file into MP4, three
#                                   runs: "CPU_S MAXRSS_KB" of the median run (user+sys)
#   bench_private_kb PID            private anonymous memory now: Private_Dirty of the anonymous
#                                   mappings (heap, stacks, unnamed maps), KB
#   bench_watch_memory PID          until PID ends: "PEAK_PRIVATE_KB PEAK_FRAME_AREA_KB" (the
#                                   resident part of the AV server's frame area, a shared file map)
#   bench_cpu_ticks PID             user+sys clock ticks of the whole process so far
#   bench_child_ticks PID           user+sys clock ticks of the children PID has waited for so far
#                                   (the commands it spawned: system(), popen())
#   bench_ffmpeg_paced V A OUT RATE `ffmpeg -c copy` reading its input at RATE times the stream's
#                                   own pace (as a recorder gets it): "CPU_S MAXRSS_KB", one run
#   bench_ratio A B [DIGITS]        A / B (0 when B is 0)
#   bench_strace_calls FILE NAME    calls of system call NAME in an `strace -c` summary
#   bench_stop_tracer PID [SECONDS] ends a background tracer (strace -p) and waits for it at most
#                                   SECONDS (default 10): SIGINT, then SIGKILL; 1 if it had to be killed
bench_median() { grep . <<<"$1" | sort -n | sed -n 2p; }

bench_ffmpeg_copy() {
  local runs="" t i
  for i in 1 2 3; do
    t=$( { /usr/bin/time -f "%U %S %M" ffmpeg -nostdin -v error -y -framerate 30 -i "$1" -i "$2" \
          -c copy -f mp4 "$3"; } 2>&1 | tail -n 1)
    runs="$runs$(awk '{ print $1 + $2, $3 }' <<<"$t")"$'\n'
  done
  bench_median "$runs"
}

bench_private_kb() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { anon = (NF == 5 || $6 ~ /^\[/) } anon && /^Private_Dirty:/ { s += $2 }
       END { print s + 0 }' "/proc/$1/smaps" 2>/dev/null || echo 0
}

bench_watch_memory() {
  local pid=$1 anon=0 area=0 a m
  while [ -e "/proc/$pid" ]; do
    a=$(bench_private_kb "$pid")
    m=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {in_area = ($NF ~ /cmem$/)} in_area && /^Rss:/ {s += $2} END {print s + 0}' \
        "/proc/$pid/smaps" 2>/dev/null || true)
    [ -n "$a" ] && [ "$a" -gt "$anon" ] && anon=$a
    [ -n "$m" ] && [ "$m" -gt "$area" ] && area=$m
    sleep 0.2
  done
  echo "$anon $area"
}

bench_cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

bench_child_ticks() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$1/stat"; }

bench_ffmpeg_paced() {
  local t
  t=$( { /usr/bin/time -f "%U %S %M" ffmpeg -nostdin -v error -y -readrate "$4" -framerate 30 -i "$1" \
        -readrate "$4" -i "$2" -c copy -f mp4 "$3"; } 2>&1 | tail -n 1)
  awk '{ print $1 + $2, $3 }' <<<"$t"
}

bench_ratio() { awk -v a="$1" -v b="$2" -v d="${3:-3}" 'BEGIN { printf "%.*f", d, (b > 0 ? a / b : 0) }'; }

bench_strace_calls() {
  awk -v n="$2" '$NF == n { print ($4 ~ /^[0-9]+$/ ? $4 : $5); f = 1 } END { if (!f) print 0 }' "$1"
}

# strace detaches from its tracees on SIGINT, but one that sits in a tracee's stop (a child just
# forked under -f) may not come back: a bounded wait, then SIGKILL, which detaches it by force (a
# tracee left in a stop is ended with the board, by SIGKILL, which reaches stopped processes).
bench_stop_tracer() {
  local pid=$1 end=$((SECONDS + ${2:-10})) rc=0
  kill -INT "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    if [ $SECONDS -ge $end ]; then
      echo "bench: the tracer $pid did not end within ${2:-10} s of SIGINT: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
      rc=1
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  return $rc
}
