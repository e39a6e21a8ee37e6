#!/usr/bin/env bash
# Benchmark of the recording path against FFmpeg, same run, same machine.
#
#   scripts/bench_mp4.sh [BUILD_DIR]     (default: build)
#
# Makes 60 s of 1080p30 H.264 at 7.5 Mbit/s (an IDR frame every second, parameter sets before
# each, no B frames, like the AV server's) and AAC-LC audio at 8000 Hz, then muxes them into MP4
# twice: by the recorder's own path (mp4_path_bench: intake -> frame ring buffer -> MP4 writer,
# writing to a simulated card) and by `ffmpeg -c copy`. Reports CPU time (user+sys) per recorded
# minute and its ratio, peak memory, write calls, bytes written per media byte and, for our path,
# heap allocations per frame in steady state. Then runs the pool and ring buffer benchmark.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bin=$build/bin
source "$here/bench_lib.sh"
[ -x "$bin/mp4_path_bench" ] || { echo "bench_mp4: $bin/mp4_path_bench is missing (build with benchmarks)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bench_mp4: /usr/bin/time is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/roadlens-bench-mp4.XXXXXX)
export ROADLENS_ROOT=$(mktemp -u /tmp/roadlens-bench-board.XXXXXX)
trap 'rm -rf "$work" "$ROADLENS_ROOT"' EXIT
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null

echo "== inputs: 60 s of 1080p30 H.264 at 7.5 Mbit/s and AAC-LC 8000 Hz mono"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 -pix_fmt yuv420p \
  -c:v libx264 -preset ultrafast -profile:v high -b:v 7500k -maxrate 7500k -bufsize 7500k -g 30 -bf 0 \
  -x264-params repeat-headers=1:slices=1 -f h264 "$work/in.h264"
ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 60 -ac 1 -c:a aac -b:a 24k \
  -f adts "$work/in.aac"
media=$(( $(stat -c %s "$work/in.h264") + $(stat -c %s "$work/in.aac") ))
echo "elementary streams: $media bytes"

# Our path, three runs; the median CPU time counts.
ours=""
for i in 1 2 3; do
  line=$("$bin/mp4_path_bench" "$work/in.h264" "$work/in.aac" /mnt/mmc/bench.mp4 2>/dev/null | grep "^video_frames=")
  ours="$ours$line"$'\n'
done
ours_file=$(find "$ROADLENS_ROOT" -iname bench.mp4 | head -n 1)
ffmpeg -nostdin -v error -i "$ours_file" -f null - 2>"$work/err" && [ ! -s "$work/err" ] ||
  { echo "bench_mp4: our file does not decode cleanly:"; cat "$work/err"; exit 1; }
get() { grep -o "$1=[0-9.]*" <<<"$2" | head -n 1 | cut -d= -f2; }
median_line=$(bench_median "$(awk 'NF { delete v; for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } print v["user_s"] + v["sys_s"], $0 }' <<<"$ours")")
our_cpu=$(cut -d' ' -f1 <<<"$median_line")
our_rss=$(get maxrss_kb "$median_line")
our_writes=$(get write_calls "$median_line")
our_bytes=$(get file_bytes "$median_line")
our_media=$(get media_bytes "$median_line")
our_frames=$(get steady_frames "$median_line")
our_allocs=$(get steady_allocs "$median_line")
our_video=$(get video_frames "$median_line")
# The same path writing with writev(2) directly, past the platform's card calls.
direct=$("$bin/mp4_path_bench" "$work/in.h264" "$work/in.aac" /mnt/mmc/bench2.mp4 direct 2>/dev/null | grep "^video_frames=")

# FFmpeg, three runs; write calls counted by strace on a separate run.
ff_line=$(bench_ffmpeg_copy "$work/in.h264" "$work/in.aac" "$work/ff.mp4")
ff_cpu=$(cut -d' ' -f1 <<<"$ff_line")
ff_rss=$(cut -d' ' -f2 <<<"$ff_line")
ff_bytes=$(stat -c %s "$work/ff.mp4")
ff_writes=$(strace -f -c -e trace=write,writev,pwrite64,pwritev -o "$work/strace.txt" \
  ffmpeg -nostdin -v error -y -framerate 30 -i "$work/in.h264" -i "$work/in.aac" -c copy -f mp4 "$work/ff2.mp4" &&
  awk '$NF ~ /^(write|writev|pwrite64|pwritev)$/ { n += $4 } END { print n + 0 }' "$work/strace.txt")

echo
printf "%-34s %14s %14s\n" "" "recorder path" "ffmpeg -c copy"
printf "%-34s %14s %14s\n" "CPU (user+sys) per recorded minute" "${our_cpu} s" "${ff_cpu} s"
printf "%-34s %14s %14s\n" "peak memory (max RSS)" "${our_rss} KB" "${ff_rss} KB"
printf "%-34s %14s %14s\n" "write calls" "$our_writes" "$ff_writes"
printf "%-34s %14s %14s\n" "bytes written per media byte" \
  "$(awk -v a="$our_bytes" -v b="$our_media" 'BEGIN { printf "%.5f", a / b }')" \
  "$(awk -v a="$ff_bytes" -v b="$media" 'BEGIN { printf "%.5f", a / b }')"
printf "%-34s %14s %14s\n" "heap allocations per frame (steady)" \
  "$(awk -v a="$our_allocs" -v b="$our_frames" 'BEGIN { printf "%.4f", (b ? a / b : 0) }')" "-"
printf "%-34s %14s %14s\n" "  same, writing with writev(2)" \
  "$(awk -v a="$(get steady_allocs "$direct")" -v b="$(get steady_frames "$direct")" 'BEGIN { printf "%.4f", (b ? a / b : 0) }')" "-"
echo
echo "CPU ratio (ours / ffmpeg): $(bench_ratio "$our_cpu" "$ff_cpu") (goal <= 0.5)"
echo "video frames recorded: $our_video"
if [ -x "$bin/capture_bench" ]; then
  echo
  echo "== pool and ring buffer (frames per second stored, stored and read back)"
  "$bin/capture_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E "^BM_|^Benchmark"
fi
if [ -x "$bin/mp4_writer_bench" ]; then
  echo
  echo "== MP4 writer alone (bytes discarded): per sample pushed, per three-minute file closed"
  "$bin/mp4_writer_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E "^BM_"
fi
