#!/usr/bin/env bash
# Benchmark (not a test): the recordings page's listing on a card of many recordings. For 100, 1,000
# and 10,000 recordings (100 a day, each an MP4 of 100 MB with its index at the end, as the camera
# writes it, and its two side files; the MP4s are sparse, so the card takes little room), the
# program answers the page's first request (the days and the newest day's recordings) as the web
# server runs it; printed: the median wall time and CPU time of that answer over RUNS runs, per
# recording shown, the answer's size, and the bytes the program read; then the page itself in
# headless Chromium through the board's web server: its first paint and the time until the day's
# recordings are drawn (median of 3 loads, ms from the start of the page's load).
#   ROADLENS_BIN=build/bin recpage/bench/list_bench.sh [RUNS, default 15]
# Runs in its own IPC namespace (unshare) when it can.
set -euo pipefail
if [ -z "${LIST_BENCH_INNER:-}" ] && unshare --ipc true 2>/dev/null; then
  LIST_BENCH_INNER=1 exec unshare --ipc -- "$0" "$@"
fi
runs=${1:-15}
bin=$(cd "${ROADLENS_BIN:-build/bin}" && pwd)
work=$(mktemp -d /tmp/recpage-list-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ROADLENS_ROOT=$work/board
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
"$bin/boardctl" card prepare >/dev/null
card=$ROADLENS_ROOT/.board/card
rec=$card/Roadlens/Record
pw=bench-login
sed -i "s/^web_pw=.*/web_pw=$("$bin/dashcfg" encrypt "$pw")/; s/^web_id=.*/web_id=roadlens/" "$card/Roadlens/Config/config.ini"
auth="Basic $(printf 'roadlens:%s' "$pw" | base64)"

# make_card N: N recordings, 100 a day, on days going back from 2026-12-18.
make_card() {
  rm -rf "$rec" && mkdir -p "$rec"
  python3 - "$rec" "$1" <<'PY'
import os, struct, sys, datetime
rec, n = sys.argv[1], int(sys.argv[2])
def box(t, body): return struct.pack('>I', len(body) + 8) + t + body
mvhd = bytearray(100); mvhd[12:16] = struct.pack('>I', 1000); mvhd[16:20] = struct.pack('>I', 60000)
moov = box(b'moov', box(b'mvhd', bytes(mvhd)) + bytes(4000))
size = 100 << 20
day0 = datetime.datetime(2026, 12, 18)
for i in range(n):
    t = day0 - datetime.timedelta(days=i // 100) + datetime.timedelta(minutes=i % 100 * 10)
    base = t.strftime('%Y%m%d_%H%M%S') + '_' + ('E' if i % 10 == 3 else 'N')
    ms = int(t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)
    head = box(b'ftyp', b'isom' + bytes(4)) + box(b'free', box(b'sttm', struct.pack('>Q', ms)) + bytes(200))
    mdat_len = size - len(head) - len(moov)
    with open(os.path.join(rec, base + '.mp4'), 'wb') as f:
        f.write(head + struct.pack('>I', mdat_len) + b'mdat')
        f.seek(size - len(moov)); f.write(moov)
    with open(os.path.join(rec, base + '.3gf'), 'wb') as f: f.write(bytes(6000))
    with open(os.path.join(rec, base + '.gps'), 'wb') as f: f.write(b'x' * 20000)
PY
}

# One answer: "wall_ms cpu_ms bytes_out bytes_read".
answer() {
  python3 - "$bin/recpage" "$auth" <<'PY'
import os, resource, subprocess, sys, time
env = dict(os.environ, REQUEST_METHOD='GET', QUERY_STRING='list', HTTP_AUTHORIZATION=sys.argv[2], REMOTE_ADDR='127.0.0.1')
t = time.perf_counter(); r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
p = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
out = p.stdout.read(); p.wait()
wall = (time.perf_counter() - t) * 1000; r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime) * 1000
assert out.startswith(b'Status: 200'), out[:200]
shown = out.count(b'"name"')
print(f'{wall:.2f} {cpu:.2f} {len(out)} {shown}')
PY
}

"$bin/boardctl" web start >/dev/null 2>&1 || "$bin/boardctl" web start >/dev/null
url=$("$bin/boardctl" web url)
trap '"$bin/boardctl" web stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cdp=$(cd "$(dirname "$0")/../../tests/system" && pwd)/page_cdp.py
printf '%-12s %-8s %-14s %-14s %-18s %-12s %-14s %s\n' recordings shown "wall ms (med)" "cpu ms (med)" "wall ms/shown" "answer B" "read B/answer" "page: paint, listed ms"
for n in ${LIST_BENCH_SIZES:-100 1000 10000}; do
  make_card "$n"
  answer >/dev/null  # the folder in the cache, as after the page's first visit
  rm -f "$work/t"
  for _ in $(seq "$runs"); do answer >>"$work/t"; done
  read -r wall cpu out shown < <(python3 -c 'import statistics as s, sys; r = [l.split() for l in open(sys.argv[1])]
m = lambda i: s.median(float(x[i]) for x in r); print(f"{m(0):.2f} {m(1):.2f} {r[0][2]} {r[0][3]}")' "$work/t")
  rb=$(strace -f -e trace=pread64,read -e quiet=all -o "$work/st" env REQUEST_METHOD=GET QUERY_STRING=list \
         HTTP_AUTHORIZATION="$auth" "$bin/recpage" >/dev/null 2>&1 && awk -F'= ' '/pread64|read\(/ && $NF ~ /^[0-9]+$/ { s += $NF } END { print s + 0 }' "$work/st" || echo "?")
  page=$(for _ in 1 2 3; do python3 "$cdp" "${url}recordings.html" 1280 900 "roadlens:$pw" --timing; done |
         python3 -c 'import json, sys; r = [json.loads(l) for l in sys.stdin]; m = lambda k: sorted(x[k] for x in r)[1]; print(m("first_paint_ms"), m("listed_ms"))')
  printf '%-12s %-8s %-14s %-14s %-18s %-12s %-14s %s\n' "$n" "$shown" "$wall" "$cpu" "$(awk -v w="$wall" -v s="$shown" 'BEGIN { printf "%.3f", w / s }')" "$out" "$rb" "$page"
done
