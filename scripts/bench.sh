#!/usr/bin/env bash
# make bench: every benchmark program of a build, then the recording path (file-fed, and live
# against the AV server substitute) and the recorder itself (dashrecd on a board) against FFmpeg.
#   scripts/bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
status=0
for b in capture_bench mp4_writer_bench config_bench avlink_bench package_check_bench card_write_bench card_space_bench; do
  [ -x "$build/bin/$b" ] || { echo "bench: $build/bin/$b is missing" >&2; status=1; continue; }
  echo "== $b"
  "$build/bin/$b" --benchmark_min_time=0.2 || status=1
done
echo "== recording path against ffmpeg -c copy"
"$here/bench_mp4.sh" "$build" || status=1
echo "== live recording path (against the AV server substitute) against ffmpeg -c copy"
"$here/bench_avlink.sh" "$build" || status=1
echo "== boot to the first recorded frame, against the floor of the start-up's fixed waits"
"$here/bench_boot.sh" "$build" 3 || status=1
echo "== the whole recorder with 100, 10,000 and 30,000 recordings on the card"
"$here/bench_card_scale.sh" "$build" || status=1
echo "== dashrecd on a board against ffmpeg -c copy"
"$here/bench_dashrecd.sh" "$build" || status=1
exit $status
