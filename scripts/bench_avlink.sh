#!/usr/bin/env bash
# Benchmark of the live recording path against FFmpeg, same run, same machine.
#
#   scripts/bench_avlink.sh [BUILD_DIR] [SECONDS]     (default: build, 60)
#
# On a board whose AV server substitute serves its 1080p30 stream (about 11.5 Mbit/s) and AAC
# audio, `avdump --mp4` records SECONDS of media through the recorder's real intake (requests to
# the AV server over its message queues, frames read in its shared frame area), frame ring buffer
# and MP4 writer. The same streams, taken once as elementary files, are muxed by `ffmpeg -c copy`.
# Reports CPU (user+sys) per recorded minute for both and their ratio (median of three runs), the
# intake's AV-server requests and sleeps per video frame (its own counters) beside the system
# calls of the whole process per video frame (strace -c -f), and peak memory: private anonymous
# memory apart from the file-backed mapping of the frame area. The board clock runs at 4x, so a
# minute of media takes 15 s. Runs in an IPC namespace of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
secs=${2:-60}
bin=$build/bin
source "$here/bench_lib.sh"
if [ -z "${ROADLENS_BENCH_NS:-}" ]; then
  ROADLENS_BENCH_NS=1 exec unshare --ipc -- "$0" "$build" "$secs"
fi
for t in avdump boardctl; do [ -x "$bin/$t" ] || { echo "bench_avlink: $bin/$t is missing" >&2; exit 1; }; done
command -v /usr/bin/time >/dev/null || { echo "bench_avlink: /usr/bin/time is needed" >&2; exit 1; }
command -v strace >/dev/null || { echo "bench_avlink: strace is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/roadlens-bench-avlink.XXXXXX)
export ROADLENS_ROOT=$work/board
trap '"$bin/boardctl" av stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
"$bin/boardctl" clock speed 4 >/dev/null
"$bin/boardctl" av start >/dev/null
num() { grep -o "$1" <<<"$2" | grep -o '[0-9]\+' | head -n 1; }

# The elementary streams for FFmpeg, from the same AV server.
"$bin/avdump" --seconds "$secs" --h264 "$work/v.h264" --aac "$work/a.aac" >/dev/null 2>&1
echo "== $secs s of the AV server's 1080p30 stream and its audio ($(( $(stat -c %s "$work/v.h264") + $(stat -c %s "$work/a.aac") )) bytes)"

ours=""
for i in 1 2 3; do
  ( /usr/bin/time -f "TIME %U %S %M" "$bin/avdump" --seconds "$secs" --mp4 "$work/ours.mp4" >"$work/out" 2>"$work/err" ) &
  tpid=$!
  pid=""
  for _ in $(seq 100); do pid=$(pgrep -P "$tpid" -f "avdump --seconds" | head -n 1 || true); [ -n "$pid" ] && break; sleep 0.05; done
  mem=$(bench_watch_memory "$pid")
  wait "$tpid" || { echo "bench_avlink: avdump --mp4 failed: $(grep -v '^TIME' "$work/err" | grep avdump)" >&2; exit 1; }
  t=$(grep "^TIME" "$work/err")
  ours="$ours$(awk '{print $2 + $3}' <<<"$t") $mem $(grep '^mp4 ' "$work/out" | tr ' ' '_')"$'\n'
done
line=$(bench_median "$ours")
our_cpu=$(cut -d' ' -f1 <<<"$line")
anon_kb=$(cut -d' ' -f2 <<<"$line")
area_kb=$(cut -d' ' -f3 <<<"$line")
summary=$(cut -d' ' -f4 <<<"$line" | tr '_' ' ')
vframes=$(num '[0-9]* video frames (' "$summary")
iframes=$(num 'intake: [0-9]* video frames' "$summary")
requests=$(num '[0-9]* AV server requests' "$summary")
sleeps=$(num '[0-9]* sleeps' "$summary")
errs=$(ffmpeg -nostdin -v error -i "$work/ours.mp4" -enc_time_base -1 -f null - 2>&1) && [ -z "$errs" ] ||
  { echo "bench_avlink: our file does not decode cleanly: $errs" >&2; exit 1; }

# System calls of one more run, whole process.
strace -f -c -o "$work/strace.txt" "$bin/avdump" --seconds "$secs" --mp4 "$work/st.mp4" >"$work/st.out" 2>/dev/null
st_frames=$(num '[0-9]* video frames (' "$(grep '^mp4 ' "$work/st.out")")
calls() { bench_strace_calls "$work/strace.txt" "$1"; }

ff_line=$(bench_ffmpeg_copy "$work/v.h264" "$work/a.aac" "$work/ff.mp4")
ff_cpu=$(cut -d' ' -f1 <<<"$ff_line")
ff_rss=$(cut -d' ' -f2 <<<"$ff_line")
per_min() { awk -v c="$1" -v s="$secs" 'BEGIN { printf "%.3f", c * 60 / s }'; }
per_frame() { bench_ratio "$1" "$2" 2; }
ring_kb=$(( (12000000 + 24000) * 15 / 8 / 1024 ))

echo
printf "%-46s %14s %14s\n" "" "avdump --mp4" "ffmpeg -c copy"
printf "%-46s %14s %14s\n" "CPU (user+sys) per recorded minute" "$(per_min "$our_cpu") s" "$(per_min "$ff_cpu") s"
printf "%-46s %14s %14s\n" "video frames recorded" "$vframes" "-"
printf "%-46s %14s\n" "intake: AV-server requests per video frame" "$(per_frame "$requests" "$iframes")"
printf "%-46s %14s\n" "intake: sleeps per video frame" "$(per_frame "$sleeps" "$iframes")"
printf "%-46s %14s\n" "process: msgsnd per video frame (strace)" "$(per_frame "$(calls msgsnd)" "$st_frames")"
printf "%-46s %14s\n" "process: msgrcv per video frame (strace)" "$(per_frame "$(calls msgrcv)" "$st_frames")"
printf "%-46s %14s\n" "process: clock_nanosleep per video frame" "$(per_frame "$(calls clock_nanosleep)" "$st_frames")"
printf "%-46s %14s %14s\n" "peak private (anonymous) memory" "${anon_kb} KB" "-"
printf "%-46s %14s %14s\n" "peak resident frame-area mapping (file)" "${area_kb} KB" "-"
printf "%-46s %14s %14s\n" "peak RSS" "-" "${ff_rss} KB"
echo
echo "CPU ratio (avdump --mp4 / ffmpeg -c copy): $(bench_ratio "$our_cpu" "$ff_cpu") (goal <= 1.0, later 0.5)"
echo "private memory: ${anon_kb} KB against a ring buffer of ${ring_kb} KB + 8192 KB (goal)"
