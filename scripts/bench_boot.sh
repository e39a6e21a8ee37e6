#!/usr/bin/env bash
# Boot to the first recorded frame, on fresh boards at clock speed 1 (board time = PC time), beside
# the floor that the start-up's fixed waits set. For each boot:
#   power-on -> footage   `boardctl boot` until the first frame of the first recording (its MP4 start)
#   AV -> footage         the recorder's AV server's first frame until the first recording's first frame
#   AV -> file on card    the AV server's first frame until the first recording appears on the card
# Floors: footage cannot begin before the AV server the recorder starts, which the recorder starts
# after its 1 s parameter set-up wait (bootkeeper has no wait on a normal boot); the first file
# cannot be opened before the acceleration history (2 s) and the wait after the record-start prompt
# (6 s) have passed after the AV server's start. Ratios are measured / floor (AV -> footage: its
# floor is 0, the figure is shown as is).
#   scripts/bench_boot.sh [BUILD_DIR] [BOOTS] [KEY=VALUE...]   (default: build, 3 boots)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
boots=${2:-3}
shift 2 2>/dev/null || shift $#
bin=$build/bin
work=$(mktemp -d /tmp/roadlens-bench-boot.XXXXXX)
export ROADLENS_ROOT=$work/board
end_board() {
  [ -d "$ROADLENS_ROOT/.board" ] || return 0
  local pid
  for pid in $("$bin/boardctl" ps 2>/dev/null | awk '{print $1}'); do kill -9 "$pid" 2>/dev/null || true; done
  "$bin/boardctl" av stop >/dev/null 2>&1 || true
}
trap 'end_board; rm -rf "$work"' EXIT
now_ms() { date +%s%3N; }
rec_dir() { echo "$ROADLENS_ROOT/.board/card/Roadlens/Record"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %16s %14s %20s\n' boot "power-on->footage" "AV->footage" "AV->file on card"
sum_on=0; sum_av=0; sum_file=0
for i in $(seq 1 "$boots"); do
  end_board
  rm -rf "$ROADLENS_ROOT"
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
  "$bin/boardctl" card prepare >/dev/null
  cfg=$ROADLENS_ROOT/.board/card/Roadlens/Config/config.ini
  for kv in "$@"; do sed -i "s/^${kv%%=*}=.*/$kv/" "$cfg"; done
  "$bin/boardctl" clock speed 1 >/dev/null
  t0=$(now_ms)
  "$bin/boardctl" boot --detach >/dev/null
  file_at=0
  for _ in $(seq 1 1200); do
    if ls "$(rec_dir)"/*.mp4 >/dev/null 2>&1; then file_at=$(now_ms); break; fi
    sleep 0.05
  done
  [ "$file_at" -gt 0 ] || { echo "bench_boot: no recording within 60 s" >&2; exit 1; }
  sleep 3  # the file's header (with its start time) is written with its first key frame
  av=$("$bin/boardctl" av state | sed -n 's/^first_stamp_main=//p')
  f=$(ls "$(rec_dir)"/*.mp4 | head -n 1)
  start_local=$("$bin/mp4_check" "$f" | sed -n 's/^start_ms: //p')
  off=$(TZ=":$ROADLENS_ROOT/tmp/localtime" date -d "@$((av / 1000))" +%z)
  off_ms=$(( (10#${off:1:2} * 3600 + 10#${off:3:2} * 60) * 1000 ))
  [ "${off:0:1}" = "-" ] && off_ms=$((-off_ms))
  start=$((start_local - off_ms))
  on=$((start - t0)); avf=$((start - av)); fl=$((file_at - av))
  printf '%-6s %13d ms %11d ms %17d ms\n' "$i" "$on" "$avf" "$fl"
  sum_on=$((sum_on + on)); sum_av=$((sum_av + avf)); sum_file=$((sum_file + fl))
done
end_board
mean_on=$((sum_on / boots)); mean_av=$((sum_av / boots)); mean_file=$((sum_file / boots))
printf '%-6s %13d ms %11d ms %17d ms\n' mean "$mean_on" "$mean_av" "$mean_file"
printf '%-6s %13d ms %11d ms %17d ms\n' floor 1000 0 8000
awk -v a="$mean_on" -v c="$mean_file" 'BEGIN { printf "ratio  %13.2fx %14s %19.2fx\n", a / 1000, "-", c / 8000 }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
