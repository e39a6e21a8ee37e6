#!/usr/bin/env bash
# Benchmark of the recorder itself against FFmpeg, same run, same machine.
#
#   scripts/bench_dashrecd.sh [BUILD_DIR]     (default: build)
#
# dashrecd runs on a board started with `boardctl boot` (factory configuration: 1080p30 at
# 10 Mbit/s, audio on, files of one minute; board clock at 4x, so a recorded minute takes 15 s),
# recording what the AV server substitute serves. Measured, each on a fresh board:
#  1. a steady minute of recording (from 10 s after the first file opened): CPU time (user+sys of
#     the whole process, /proc/PID/stat) per recorded minute, and apart from it the CPU of the
#     commands it spawned (its waited-for children), against `ffmpeg -c copy` muxing the same AV
#     server's elementary streams: one and two minutes unpaced just before and after the window
#     (so its fixed cost and its cost per extra minute are told apart), and one minute paced at the
#     board's speed in the same window as the recorder's minute; heap allocations per frame (malloc,
#     calloc, realloc, operator new: bench/malloc_count preloaded into dashrecd alone; in the
#     whole process and in the frame path's threads, the intake and the file writer); peak
#     private anonymous memory against the frame ring buffer plus 8 MB;
#  2. two whole files recorded with dashrecd's writes traced (strace -y; board clock at 2x):
#     bytes written to the card (files, side files, list, logs) per media byte in those files;
#  3. two whole files each with card writes held 750 ms every 3 s and 2 s every 5 s
#     (`boardctl card stall`): frames the AV server served over the recorded span (one every
#     1/30 s, each stamped when it was due, less those its starved producer never made) against
#     the video frames in the files.
# Runs in an IPC namespace of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bin=$build/bin
source "$here/bench_lib.sh"
if [ -z "${ROADLENS_BENCH_NS:-}" ]; then
  ROADLENS_BENCH_NS=1 exec unshare --ipc -- "$0" "$build"
fi
preload=$build/lib/libmalloc_count.so
for t in "$bin/dashrecd" "$bin/boardctl" "$bin/avdump" "$bin/mp4_check" "$preload"; do
  [ -e "$t" ] || { echo "bench_dashrecd: $t is missing (build with tests and benchmarks)" >&2; exit 1; }
done
for t in /usr/bin/time strace ffprobe; do
  command -v "$t" >/dev/null || { echo "bench_dashrecd: $t is needed" >&2; exit 1; }
done
speed=4
work=$(mktemp -d /tmp/roadlens-bench-dashrecd.XXXXXX)
end_board() {
  [ -n "${ROADLENS_ROOT:-}" ] && [ -d "$ROADLENS_ROOT/.board" ] || return 0
  local pid
  # The recorder ignores SIGTERM, as on the camera: end the board's programs outright.
  for pid in $("$bin/boardctl" ps 2>/dev/null | awk '{print $1}'); do kill -9 "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$("$bin/boardctl" ps 2>/dev/null)" ] && break; sleep 0.1; done
  # Queues and segments of this namespace go with the board.
  ipcrm -a 2>/dev/null || true
}
trap 'end_board; rm -rf "$work"' EXIT
fail() { echo "bench_dashrecd: $*" >&2; exit 1; }
# A fresh board with the factory card; the recorder started by `boardctl boot` (with the
# environment given as arguments, e.g. a preload).
boot_board() {
  export ROADLENS_ROOT=$work/$1
  shift
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
  "$bin/boardctl" card prepare >/dev/null
  "$bin/boardctl" clock speed "$speed" >/dev/null
  env "$@" "$bin/boardctl" boot >/dev/null || fail "boardctl boot failed"
  rec_pid=""
  for _ in $(seq 200); do
    rec_pid=$("$bin/boardctl" ps | awk '$2 == "dashrecd" {print $1}')
    [ -n "$rec_pid" ] && break
    sleep 0.05
  done
  [ -n "$rec_pid" ] || fail "dashrecd did not start"
}
record_dir() { echo "$ROADLENS_ROOT/.board/card/Roadlens/Record"; }
recordings() { ls "$(record_dir)" 2>/dev/null | sed -n 's/\.mp4$//p' | sort; }
# Waits (at most SECONDS of PC time) until the recorder has opened N files.
wait_files() {
  local end=$((SECONDS + $1))
  until [ "$(recordings | wc -l)" -ge "$2" ]; do
    [ -e "/proc/$rec_pid" ] || fail "dashrecd ended while waiting for file $2 ($ROADLENS_ROOT)"
    [ $SECONDS -lt $end ] || fail "timed out after $1 s waiting for recording file $2"
    sleep 0.1
  done
}
media_bytes() {  # bytes of every sample (video and audio) of an MP4 file
  ffprobe -v error -show_entries packet=size -of csv=p=0 "$1" | awk '{ s += $1 } END { print s + 0 }'
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# ---- FFmpeg's side: the same AV server's streams, muxed by `ffmpeg -c copy` ------------------
# Two lengths (one and two minutes), so that FFmpeg's fixed cost (start-up, probing) is told apart
# from its cost per minute; its runs are made in the recorder's steady window below (paced at the
# board's speed, as the recorder gets its frames) and next to it (unpaced, as fast as it reads).
export ROADLENS_ROOT=$work/ff
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
"$bin/boardctl" clock speed "$speed" >/dev/null
"$bin/boardctl" av start >/dev/null
for len in 60 120; do
  timeout $((len / speed + 60)) "$bin/avdump" --seconds "$len" --h264 "$work/v$len.h264" --aac "$work/a$len.aac" \
    >/dev/null 2>&1 || fail "avdump of $len s failed"
done
"$bin/boardctl" av stop >/dev/null
end_board
echo "== the AV server's 1080p30 stream and audio, 60 s ($(( $(stat -c %s "$work/v60.h264") + $(stat -c %s "$work/a60.aac") )) bytes) and 120 s; board clock at ${speed}x"
# Unpaced, both lengths: "CPU_60 CPU_120" (medians of three runs each).
ffmpeg_unpaced() {
  local a b
  a=$(bench_ffmpeg_copy "$work/v60.h264" "$work/a60.aac" "$work/ff60.mp4" | cut -d' ' -f1)
  b=$(bench_ffmpeg_copy "$work/v120.h264" "$work/a120.aac" "$work/ff120.mp4" | cut -d' ' -f1)
  echo "$a $b"
}

# ---- 1. a steady minute: CPU, heap allocations, private memory ------------------------------
boot_board steady LD_PRELOAD="$preload" ROADLENS_MALLOC_COUNT="$work/allocs" ROADLENS_MALLOC_COUNT_PROG=dashrecd
bench_watch_memory "$rec_pid" >"$work/memory" &
wait_files 120 1
sleep "$(awk -v s="$speed" 'BEGIN { print 10 / s }')"
# The preload's counters: "total" then one "TID COUNT" line per thread that allocated.
allocs() { od -An -t u8 -v "$work/allocs" | tr -s ' \n' ' ' | awk '{ print $1; for (i = 2; i < NF; i += 2) if ($i) print $i, $(i + 1) }'; }
# Each thread: "TID TICKS WCHAR" (user+sys clock ticks, bytes handed to write calls).
threads() {
  local t
  for t in $(ls "/proc/$rec_pid/task"); do
    echo "$t $(bench_cpu_ticks "$rec_pid/task/$t") $(awk '/^wchar:/ {print $2}' "/proc/$rec_pid/task/$t/io")"
  done | sort
}
ff_before=$(ffmpeg_unpaced)
t0=$(date +%s.%N); c0=$(bench_cpu_ticks "$rec_pid"); k0=$(bench_child_ticks "$rec_pid"); allocs >"$work/allocs0"; threads >"$work/threads0"
# FFmpeg muxes a minute paced at the board's speed in the same window as the recorder's minute.
bench_ffmpeg_paced "$work/v60.h264" "$work/a60.aac" "$work/ffpaced.mp4" "$speed" >"$work/ff_paced" &
paced_pid=$!
sleep "$(awk -v s="$speed" 'BEGIN { print 60 / s }')"
t1=$(date +%s.%N); c1=$(bench_cpu_ticks "$rec_pid"); k1=$(bench_child_ticks "$rec_pid"); allocs >"$work/allocs1"; threads >"$work/threads1"
# The paced run ends with its input (a minute at the board's speed); bounded all the same.
for _ in $(seq 600); do kill -0 "$paced_pid" 2>/dev/null || break; sleep 0.1; done
kill "$paced_pid" 2>/dev/null && fail "the paced ffmpeg run did not end within a minute of its input"
wait "$paced_pid" || fail "the paced ffmpeg run failed"
ff_after=$(ffmpeg_unpaced)
[ -e "/proc/$rec_pid" ] || fail "dashrecd ended during the steady minute"
files_steady=$(recordings | wc -l)
end_board
wait
board_s=$(awk -v d="$(elapsed "$t0" "$t1")" -v s="$speed" 'BEGIN { printf "%.1f", d * s }')
our_cpu=$(awk -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v b="$board_s" 'BEGIN { printf "%.3f", c / hz * 60 / b }')
# The commands the recorder spawned (and waited for) in the window, per recorded minute.
spawned_cpu=$(awk -v c=$((k1 - k0)) -v hz="$(getconf CLK_TCK)" -v b="$board_s" 'BEGIN { printf "%.3f", c / hz * 60 / b }')
with_spawned=$(awk -v a="$our_cpu" -v b="$spawned_cpu" 'BEGIN { printf "%.3f", a + b }')
# FFmpeg: the medians of the runs before and after the window; per extra minute = 120 s - 60 s,
# fixed = 60 s - per minute.
read -r ffb60 ffb120 <<<"$ff_before"
read -r ffa60 ffa120 <<<"$ff_after"
ff_cpu=$(awk -v a="$ffb60" -v b="$ffa60" 'BEGIN { printf "%.3f", (a + b) / 2 }')
ff_cpu120=$(awk -v a="$ffb120" -v b="$ffa120" 'BEGIN { printf "%.3f", (a + b) / 2 }')
ff_minute=$(awk -v a="$ff_cpu" -v b="$ff_cpu120" 'BEGIN { printf "%.3f", b - a }')
ff_fixed=$(awk -v a="$ff_cpu" -v m="$ff_minute" 'BEGIN { printf "%.3f", a - m }')
ff_paced=$(cut -d' ' -f1 "$work/ff_paced")
frames=$(awk -v b="$board_s" 'BEGIN { printf "%d", b * (30 + 8000 / 1024) }')
# Where the CPU went: the main thread takes the frames (intake), the thread that wrote the most
# bytes writes the files, the rest are the sensor, GPS, card-space and board-device threads.
split=$(join "$work/threads0" "$work/threads1" | awk -v p="$rec_pid" -v hz="$(getconf CLK_TCK)" -v b="$board_s" '
  { t = $4 - $2; w = $5 - $3; if ($1 == p) intake = t; else { rest += t; if (w > maxw) { maxw = w; writer = t } } }
  END { f = 60 / hz / b; printf "%.3f %.3f %.3f", intake * f, writer * f, (rest - writer) * f }')
writer_tid=$(join "$work/threads0" "$work/threads1" | awk -v p="$rec_pid" '$1 != p && $5 - $3 > w { w = $5 - $3; t = $1 } END { print t }')
a0=$(head -n 1 "$work/allocs0"); a1=$(head -n 1 "$work/allocs1")
# Allocations of the frame path's two threads (intake and file writer) during the minute.
thread_allocs() { awk -v t="$1" 'FNR > 1 && $1 == t { v[FILENAME] = $2 } END { print v[ARGV[2]] - v[ARGV[1]] }' "$work/allocs0" "$work/allocs1"; }
a_path=$(( $(thread_allocs "$rec_pid") + $(thread_allocs "$writer_tid") ))
read -r private_kb _ <"$work/memory"
ring_kb=$(( (10000 * 1000 + 24000) * 15 / 8 / 1024 ))

# ---- 2. bytes written to the card per media byte, over two whole files ----------------------
# At half the speed: the traced process stops at each of its system calls.
speed=2
boot_board writes
speed=4
strace -f -qq -y -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$work/writes.txt" -p "$rec_pid" 2>/dev/null &
strace_pid=$!
[ -z "$(recordings)" ] || fail "a file was opened before the writes were traced"
wait_files 240 3
bench_stop_tracer "$strace_pid" 10 || true
end_board
mapfile -t two < <(recordings | head -n 2)
# Bytes each write call returned, by the path of its descriptor (a call split by another thread's
# line is completed by its "resumed" line).
awk '
  { tid = $1; path = "" }
  /<unfinished \.\.\.>/ { if (match($0, /\([0-9]+<[^>]*>/)) pending[tid] = substr($0, RSTART + 1, RLENGTH - 2); next }
  /resumed>/ { path = pending[tid]; delete pending[tid] }
  path == "" && match($0, /\([0-9]+<[^>]*>/) { path = substr($0, RSTART + 1, RLENGTH - 2) }
  match($0, /= [0-9]+$/) { sub(/^[0-9]+</, "", path); bytes[path] += substr($0, RSTART + 2) }
  END { for (p in bytes) print bytes[p], p }' "$work/writes.txt" >"$work/bytes_by_path"
card=$ROADLENS_ROOT/.board/card/
in_files=0 side=0 media=0
for r in "${two[@]}"; do
  in_files=$((in_files + $(awk -v p="$(record_dir)/$r.mp4" '$2 == p { s += $1 } END { print s + 0 }' "$work/bytes_by_path")))
  side=$((side + $(awk -v p="$(record_dir)/$r.3gf" '$2 == p { s += $1 } END { print s + 0 }' "$work/bytes_by_path")))
  media=$((media + $(media_bytes "$(record_dir)/$r.mp4")))
done
# Everything else written to the card while traced (list, logs), the third file's time included.
newest=$(recordings | tail -n 1)
other=$(awk -v c="$card" -v n1="$(record_dir)/$newest.mp4" -v n2="$(record_dir)/$newest.3gf" \
        'index($2, c) == 1 && $2 != n1 && $2 != n2 { s += $1 } END { print s + 0 }' "$work/bytes_by_path")
for r in "${two[@]}"; do
  other=$((other - $(awk -v a="$(record_dir)/$r.mp4" -v b="$(record_dir)/$r.3gf" '$2 == a || $2 == b { s += $1 } END { print s + 0 }' "$work/bytes_by_path")))
done
[ "$media" -gt 0 ] || fail "no media in ${two[*]}"

# ---- 3. card write stalls: frames served against frames in the files ------------------------
# Over the finished files (all but the newest), into `judged`: "SERVED IN_FILES WORST_GAP_MS FILES".
served_vs_files() {
  local r check start span n first="" prev_end=0 total=0 gap worst=0 count=0
  for r in $(recordings | head -n -1); do
    check=$("$bin/mp4_check" "$(record_dir)/$r.mp4") || fail "$r: tables disagree with the samples"
    start=$(sed -n 's/^start_ms: //p' <<<"$check")
    span=$(sed -n 's/^video_span_ms: //p' <<<"$check")
    n=$(sed -n 's/^recovered: video \([0-9]*\) .*/\1/p' <<<"$check")
    [ -n "$first" ] || first=$start
    if [ "$prev_end" -gt 0 ]; then
      gap=$((start - prev_end)); [ "$gap" -gt "$worst" ] && worst=$gap
    fi
    prev_end=$((start + span)); total=$((total + n)); count=$((count + 1))
  done
  judged="$(awk -v d=$((prev_end - first)) 'BEGIN { printf "%d", d * 30 / 1000 + 1.5 }') $total $worst $count"
}
stall_run() {  # MS EVERY_S, into `judged`: "SERVED IN_FILES WORST_GAP FILES REFUSALS SKIPPED"
  boot_board "stall$1"
  "$bin/boardctl" card stall "$1" "$2" >/dev/null
  wait_files 300 3
  [ -e "/proc/$rec_pid" ] || fail "dashrecd ended with card stalls of $1 ms"
  # Frames the AV server never made: its producer starved for over two board seconds (a busy PC).
  # They are not served, so not counted as lost.
  local skipped
  skipped=$("$bin/boardctl" av state | sed -n 's/^frames_skipped_main=//p')
  end_board
  # Frames the ring buffer had no room for (the intake logs each refusal).
  local refused
  refused=$(cat "$ROADLENS_ROOT"/mnt/nand/System/*.log "$(record_dir)"/../System/*.log 2>/dev/null |
            grep -c "GetFreeNode NULL" || true)
  served_vs_files
  local served rest
  read -r served rest <<<"$judged"
  judged="$((served - ${skipped:-0})) $rest $refused ${skipped:-0}"
}
stall_run 750 3
read -r s750 f750 g750 n750 r750 k750 <<<"$judged"
stall_run 2000 5
read -r s2000 f2000 g2000 n2000 r2000 k2000 <<<"$judged"

echo
printf "%-52s %14s %14s\n" "" "dashrecd" "ffmpeg -c copy"
printf "%-52s %14s %14s\n" "CPU (user+sys) per recorded minute" "$our_cpu s" "$ff_cpu s"
printf "%-52s %14s\n" "  commands the recorder spawned (children's CPU)" "$spawned_cpu s"
printf "%-52s %14s\n" "  recorder and its commands" "$with_spawned s"
printf "%-52s %14s %14s\n" "ffmpeg: one minute / two minutes, unpaced (median)" "" "$ff_cpu / $ff_cpu120 s"
printf "%-52s %14s %14s\n" "ffmpeg: fixed cost / cost per extra minute" "" "$ff_fixed / $ff_minute s"
printf "%-52s %14s %14s\n" "ffmpeg: one minute paced at ${speed}x, same window" "" "$ff_paced s"
read -r cpu_intake cpu_writer cpu_rest <<<"$split"
printf "%-52s %14s\n" "  intake / file writer / other threads" "$cpu_intake / $cpu_writer / $cpu_rest s"
printf "%-52s %14s\n" "heap allocations per frame (steady minute)" "$(bench_ratio $((a1 - a0)) "$frames" 4)"
printf "%-52s %14s\n" "  allocations / frames (video+audio)" "$((a1 - a0)) / $frames"
printf "%-52s %14s\n" "  of them in the intake and file writer threads" "$a_path"
printf "%-52s %14s\n" "peak private anonymous memory" "$private_kb KB"
printf "%-52s %14s\n" "  ring buffer + 8 MB" "$((ring_kb + 8192)) KB"
printf "%-52s %14s\n" "card bytes per media byte (${#two[@]} files)" "$(bench_ratio $((in_files + side + other)) "$media" 5)"
printf "%-52s %14s\n" "  media / files / side files / list+logs (bytes)" "$media / $in_files / $side / $other"
printf "%-52s %14s\n" "stall 750 ms every 3 s: served / in files ($n750 files)" "$s750 / $f750"
printf "%-52s %14s\n" "  worst gap between files, ring refusals, not made" "$g750 ms, $r750, $k750"
printf "%-52s %14s\n" "stall 2 s every 5 s: served / in files ($n2000 files)" "$s2000 / $f2000"
printf "%-52s %14s\n" "  worst gap between files, ring refusals, not made" "$g2000 ms, $r2000, $k2000"
echo
echo "CPU ratios (what each compares: bench/README.md):"
echo "  dashrecd / ffmpeg one minute, whole process, unpaced: $(bench_ratio "$our_cpu" "$ff_cpu") (the former figure; goal <= 0.5)"
echo "  dashrecd / ffmpeg per extra minute (its fixed cost left out): $(bench_ratio "$our_cpu" "$ff_minute")"
echo "  dashrecd and its commands / ffmpeg per extra minute: $(bench_ratio "$with_spawned" "$ff_minute")"
echo "  dashrecd / ffmpeg paced at the board's speed, same window: $(bench_ratio "$our_cpu" "$ff_paced")"
echo "heap allocations per frame: $(bench_ratio $((a1 - a0)) "$frames" 4) (goal 0); intake and file writer: $(bench_ratio "$a_path" "$frames" 4)"
echo "private memory: $private_kb KB against $((ring_kb + 8192)) KB (ring buffer $ring_kb KB + 8192 KB)"
echo "card bytes per media byte: $(bench_ratio $((in_files + side + other)) "$media" 5) (goal <= 1.002)"
echo "frames lost with card stalls: $((s750 - f750)) (750 ms every 3 s), $((s2000 - f2000)) (2 s every 5 s) (goal 0)"
status=0
[ "$files_steady" -ge 2 ] || { echo "bench_dashrecd: the steady minute held no file cut" >&2; status=1; }
exit $status
