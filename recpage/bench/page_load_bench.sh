#!/usr/bin/env bash
# Benchmark (not a test): does the recorder stay whole while someone uses the recordings page?
# A board records at its real pace (clock speed 1, the factory image setting, files of one minute). First it records
# alone, then while one client downloads a finished recording at full speed, over and over, and a
# second one plays another the way a browser does (2 MB range requests at the video's own rate).
# For each phase it prints the video frames recorded and the frames lost: gaps between the frames'
# time stamps in the recordings, counted in frame intervals.
#   ROADLENS_BIN=build/bin recpage/bench/page_load_bench.sh [SECONDS per phase, default 150]
# Runs in its own IPC namespace (unshare) when it can.
set -euo pipefail
if [ -z "${PAGE_BENCH_INNER:-}" ] && unshare --ipc true 2>/dev/null; then
  PAGE_BENCH_INNER=1 exec unshare --ipc -- "$0" "$@"
fi
phase_s=${1:-150}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/system/av_lib.sh" page-bench
source "$here/../../tests/system/rec_lib.sh"
bg=()
stop_load() { for p in "${bg[@]}"; do kill "$p" 2>/dev/null || true; done; bg=(); }
trap 'stop_load; rec_cleanup' EXIT

rec_prepare NormalRecordTime=1 AutoParking=0
"$bin/boardctl" watchdog timeout 600 >/dev/null
rec_boot 1
"$bin/boardctl" web start >/dev/null 2>&1 || true  # the boot starts it already
url=$("$bin/boardctl" web url)
url=${url%/}
dir=$(record_dir)

# frames_lost NAME...: "recorded lost" over the recordings' video frames.
frames_lost() {
  local r
  for r in "$@"; do
    ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$dir/$r.mp4"
    echo end
  done | awk -v fps="$(ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 "$dir/$1.mp4" | head -n 1)" '
    BEGIN { split(fps, f, "/"); dt = f[2] ? f[2] / f[1] : 1 / 30 }
    $1 == "end" { p = ""; next }
    { n++; if (p != "" && $1 - p > 1.5 * dt) lost += int(($1 - p) / dt + 0.5) - 1; p = $1 }
    END { printf "%d %d\n", n, lost }'
}
# The recordings finished within the next S seconds (those begun after now).
record_phase() {
  local before after
  before=$(recordings | tail -n 1)
  sleep "$1"
  after=$(recordings | tail -n 1)
  recordings | awk -v a="$before" -v b="$after" '$0 > a && $0 < b'
}

wait_for 120 "a first recording" at_least_finished 1
quiet=$(record_phase "$phase_s")
[ -n "$quiet" ] || fail "no recording finished in $phase_s s"
read -r n1 l1 < <(frames_lost $quiet)

big=$(finished_recordings | tail -n 1)
other=$(finished_recordings | tail -n 2 | head -n 1)
( while :; do curl -s -o /dev/null "$url/cgi-bin/recpage?file=$big.mp4&dl=1" || true; done ) &
bg+=($!)
( size=$(stat -c %s "$dir/$other.mp4"); rate=$(( size / 60 ));
  while :; do
    at=0
    while [ $at -lt "$size" ]; do
      curl -s -o /dev/null -H "Range: bytes=$at-" "$url/cgi-bin/recpage?file=$other.mp4" || true
      at=$((at + 2097152))
      sleep "$(awk -v r="$rate" 'BEGIN { printf "%.2f", 2097152 / r }')"
    done
  done ) &
bg+=($!)
busy=$(record_phase "$phase_s")
stop_load
[ -n "$busy" ] || fail "no recording finished in $phase_s s under load"
read -r n2 l2 < <(frames_lost $busy)
echo "recording alone:            $n1 video frames recorded, $l1 lost ($(echo $quiet | wc -w) recordings)"
echo "download + playback client: $n2 video frames recorded, $l2 lost ($(echo $busy | wc -w) recordings)"
