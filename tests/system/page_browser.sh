#!/usr/bin/env bash
# System test: the recordings page in a real browser (headless Chromium) on the board's web server,
# after the board has recorded a drive with a route and an impact.
#  1. The list shows every recording of the card with its kind and length.
#  2. Opened at the impact recording from 20 s on, the video seeks and plays (its time advances),
#     the acceleration chart, the track and the speed chart are drawn, and the cursors and the
#     track's marker follow the playback.
#  3. At a phone's width the page stacks its parts; screenshots of both widths are kept.
#  4. The program answers a download with its bytes and a hostile request with a clean error.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" page-browser
source "$(dirname "$0")/rec_lib.sh"
source "$(dirname "$0")/exp_lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
art=${ROADLENS_ARTIFACTS:-$PWD/test-artifacts}
mkdir -p "$art"

record_drive
"$bin/boardctl" web start >/dev/null
url=$("$bin/boardctl" web url)
url=${url%/}
page="$url/recordings.html#$ev@20"

# browse WIDTH HEIGHT NAME: the page in Chromium at that window size, once it has seeked and played
# on for 2 s (or given up after 120 s); its HTML in $work/NAME.html, a screenshot in $art/NAME.png.
played='document.body.dataset.seeked && +document.body.dataset.time > +document.body.dataset.seeked + 2'
browse() {
  python3 "$(dirname "$0")/page_cdp.py" "$page" "$1" "$2" "$played" 120 "$work/$3.html" "$art/$3.png" ||
    fail "the page at $1 x $2 did not seek and play (see above)"
}
browse 1280 1000 recordings_desktop
browse 390 844 recordings_phone

# The card's recordings: name, kind, and length (ms) for the finished ones.
dir=$(record_dir)
for r in $(recordings); do
  len=-1
  if finished "$r"; then len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/$r.mp4" | awk '{printf "%d", $1 * 1000}'); fi
  echo "$r $len"
done >"$work/card.txt"

python3 - "$work/recordings_desktop.html" "$work/recordings_phone.html" "$work/card.txt" "$ev" <<'PY' || fail "the page is not right (see above)"
import sys
from html.parser import HTMLParser

class Dom(HTMLParser):
    def __init__(self):
        super().__init__()
        self.body, self.rows, self.svg, self.items = {}, {}, None, {}
    def handle_starttag(self, tag, a):
        a = dict(a)
        if tag == 'body': self.body = a
        if tag == 'svg' and a.get('id'): self.svg = a['id']
        if tag == 'div' and 'rec' in a.get('class', '').split(): self.rows[a['data-name']] = a
        if self.svg: self.items.setdefault(self.svg, []).append((tag, a))

def load(path):
    d = Dom(); d.feed(open(path).read()); return d

desk, phone = load(sys.argv[1]), load(sys.argv[2])
card = [l.split() for l in open(sys.argv[3])]
ev = sys.argv[4]
bad = []
def check(cond, msg):
    if not cond: bad.append(msg)

kinds = {'N': 'normal', 'E': 'event', 'P': 'parking'}
for d, width in ((desk, 'desktop'), (phone, 'phone')):
    check(int(d.body.get('data-listed', -1)) == len(card), f"{width}: {d.body.get('data-listed')} listed, the card holds {len(card)}")
    for name, ln in card:
        row = d.rows.get(name)
        check(row is not None, f"{width}: {name} not listed")
        if row is None: continue
        check(row['data-kind'] == kinds[name[-1]], f"{name} listed as {row['data-kind']}")
        if int(ln) >= 0:
            check(abs(int(row['data-length-ms']) - int(ln)) <= 1000, f"{name}: length {row['data-length-ms']} ms, the file plays {ln} ms")
    check(d.body.get('data-loaded') == ev, f"{width}: recording {ev} not opened ({d.body.get('data-loaded')})")
    check('data-error' not in d.body, f"{width}: page error {d.body.get('data-error')}")
check(desk.body.get('data-layout') == 'row', f"desktop layout {desk.body.get('data-layout')}")
check(phone.body.get('data-layout') == 'column', f"phone layout {phone.body.get('data-layout')}")

b = desk.body
seeked, t = float(b.get('data-seeked', -1)), float(b.get('data-time', -1))
check(19.5 <= seeked <= 20.5, f"the video did not seek to 20 s ({seeked})")
check(t > seeked + 1, f"the video did not play on from {seeked} s (time {t})")
tmax = int(desk.rows[ev]['data-length-ms'])
def svg(name, tag, cls):
    return [a for (tg, a) in desk.items.get(name, []) if tg == tag and cls in a.get('class', '').split()]
for series in ('x', 'y', 'z'):
    line = [a for a in svg('accel', 'polyline', 'series') if a.get('data-series') == series]
    check(line and len(line[0]['points'].split()) > 100, f"acceleration {series} not drawn")
for chart in ('accel', 'speed'):
    cur = svg(chart, 'line', 'cursor')
    want = t * 1000 / tmax * 600
    got = float(cur[0]['x1']) if cur else -1
    check(abs(got - want) < 0.05 * 600, f"{chart} cursor at x {got:.1f}, playback at {t} s puts it at {want:.1f}")
check(svg('accel', 'line', 'guide'), "no impact threshold on the acceleration chart")
route = svg('track', 'polyline', 'route')
check(route and len(route[0]['points'].split()) > 30, "the track is not drawn")
marker = svg('track', 'circle', 'marker')
start = [a for (tg, a) in desk.items.get('track', []) if tg == 'circle' and 'marker' not in a.get('class', '')]
check(marker and start and (marker[0]['cx'], marker[0]['cy']) != (start[0]['cx'], start[0]['cy']),
      "the track's marker did not move from the start")
for m in bad: print("FAIL:", m)
print(f"ok: {len(card)} recordings listed with kind and length at both widths; {ev} seeked to {seeked} s, played to {t} s, charts, track and cursors follow")
sys.exit(1 if bad else 0)
PY

for p in "$art/recordings_desktop.png" "$art/recordings_phone.png"; do
  [ "$(stat -c %s "$p")" -gt 10000 ] || fail "screenshot $p is empty"
done
ok "screenshots kept: $art/recordings_desktop.png, $art/recordings_phone.png"

# Downloads and a hostile request through the real server.
curl -s -f -o "$work/dl.mp4" "$url/cgi-bin/recpage?file=$ev.mp4&dl=1" || fail "download of $ev.mp4 failed"
cmp -s "$work/dl.mp4" "$dir/$ev.mp4" || fail "the downloaded $ev.mp4 differs from the card's"
code=$(curl -s -o "$work/bad" -w '%{http_code}' "$url/cgi-bin/recpage?file=..%2F..%2F..%2Fetc%2Fpasswd")
[ "$code" = 400 ] && ! grep -q root: "$work/bad" || fail "a traversal request got $code: $(head -c 200 "$work/bad")"
ok "download whole, traversal refused ($code)"
page_bytes=$(cat "$ROADLENS_ROOT"/var/www/recordings.* | wc -c)
ok "page size: $page_bytes bytes of static files, $(stat -L -c %s "$bin/recpage") bytes of program"
