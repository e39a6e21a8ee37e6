#!/usr/bin/env bash
# System test: the recordings page in a real browser (headless Chromium) on the board's web server,
# after the board has recorded a drive with a route and an impact, at a desktop's and a phone's
# width (page_cdp.py drives it as a driver would: tap a recording, tap the impact's mark, click and
# drag on the charts, frame steps, the values at the cursor, the track's marker; see there).
#  1. The day's recordings are listed with their kind, length and state.
#  2. Every request of the page's program asks for the camera's web login: without it or with a
#     wrong one, the listing, a recording, a byte range, the charts' data and every export answer
#     401, and the refusals are in the camera's log.
#  3. The day's exports in every format read back (gpsbabel for GPX), the day's event clips as one
#     ZIP holding the card's files; a download is the card's file; a hostile request a clean error.
# Screenshots are kept in the build tree (test-artifacts).
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" page-browser
source "$(dirname "$0")/rec_lib.sh"
source "$(dirname "$0")/exp_lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
art=${ROADLENS_ARTIFACTS:-$PWD/test-artifacts}
mkdir -p "$art"

record_drive
# The camera's web login: a password of the owner's, stored enciphered as the camera keeps it.
pw='Owner pw 7'
cfg=$ROADLENS_ROOT/.board/card/Roadlens/Config/config.ini
sed -i "s/^web_id=.*/web_id=driver/; s/^web_pw=.*/web_pw=$("$bin/dashcfg" encrypt "$pw")/" "$cfg"
login="driver:$pw"
"$bin/boardctl" web start >/dev/null
url=$("$bin/boardctl" web url)
url=${url%/}
dir=$(record_dir)
day=${ev:0:8}

# 2. Without the login, or with a wrong one: 401 for everything of the card.
for auth in "" "driver:wrong" "roadlens:$pw"; do
  for q in list "list&day=$day" "file=$ev.mp4" "file=$ev.3gf" "file=$ev.gps" "file=$ev.mp4&dl=1" "accel=$ev" "track=$ev" \
           "export=gpx&day=$day" "export=geojson&day=$day" "export=csv&day=$day" "export=accel&day=$day" \
           "export=gpx&recording=$ev" "export=gpx" "events=$day"; do
    for range in "" "bytes=0-99"; do
      code=$(curl -s -o "$work/r" -w '%{http_code}' ${auth:+-u "$auth"} ${range:+-H "Range: $range"} "$url/cgi-bin/recpage?$q")
      [ "$code" = 401 ] || fail "'$q' ${range:+($range) }with login '${auth}' answered $code: $(head -c 200 "$work/r")"
      ! grep -q "$ev\|trkpt\|ftyp" "$work/r" || fail "'$q' refused but answered with the card's data"
    done
  done
done
log_has "EOUT_WEB_LOGIN wrong login" || fail "no wrong login in the camera's log"
log_has "EOUT_WEB_LOGIN no login" || fail "no missing login in the camera's log"
ok "without the login or with a wrong one: the listing, recordings, byte ranges, charts' data and every export answer 401, logged"
# 1. The page at both widths; its listing checked against the card.
for r in $(recordings); do
  case $r in $day*) ;; *) continue ;; esac
  len=-1
  if finished "$r"; then len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/$r.mp4" | awk '{printf "%d", $1 * 1000}'); fi
  echo "$r $len"
done >"$work/card.txt"
for size in 1280x900:desktop 390x844:phone; do
  w=${size%%x*}; h=${size#*x}; h=${h%%:*}; name=${size##*:}
  python3 "$(dirname "$0")/page_cdp.py" "$url/recordings.html" "$w" "$h" "$login" "$work/$name.json" "$art/recordings_$name" ||
    fail "the page at $w x $h (see above)"
  python3 - "$work/$name.json" "$work/card.txt" "$name" <<'PY' || fail "the $name page's listing is not the card's (see above)"
import json, sys
page = json.load(open(sys.argv[1]))
card = [l.split() for l in open(sys.argv[2])]
rows = {r[0]: r for r in page['rows']}
kinds = {'N': 'normal', 'E': 'event', 'P': 'parking', 'M': 'manual'}
bad = []
for name, ln in card:
    r = rows.get(name)
    if r is None: bad.append(f'{name} not listed'); continue
    if r[1] != kinds[name[-1]]: bad.append(f'{name} listed as {r[1]}')
    if int(ln) >= 0 and (abs(r[2] - int(ln)) > 1000 or r[3] != 'whole'): bad.append(f'{name}: {r[2]} ms {r[3]}, the file plays {ln} ms')
    if int(ln) < 0 and r[3] == 'whole': bad.append(f'{name} is not finished but listed as whole')
if len(rows) != len(card): bad.append(f'{len(rows)} listed, the card holds {len(card)} of the day')
want = 'row' if sys.argv[3] == 'desktop' else 'column'
if page['layout'] != want: bad.append(f"layout {page['layout']}, not {want}")
for m in bad: print('FAIL:', m)
print(f"ok: {sys.argv[3]}: the day's {len(card)} recordings listed with kind, length and state")
sys.exit(1 if bad else 0)
PY
done
for p in "$art"/recordings_{desktop,phone}-{list,event,seek}.png; do
  [ "$(stat -c %s "$p")" -gt 10000 ] || fail "screenshot $p is empty"
done
ok "screenshots kept: $(ls "$art"/recordings_*.png | tr '\n' ' ')"

# 3. The day's exports read back.
get() { curl -s -f -u "$login" -o "$2" "$url/cgi-bin/recpage?$1" || fail "$1 failed"; }
get "export=gpx&day=$day" "$work/day.gpx"
gpsbabel -t -i gpx -f "$work/day.gpx" -o unicsv -F "$work/day_gpx.csv" || fail "gpsbabel cannot read the day's GPX"
get "export=geojson&day=$day" "$work/day.geojson"
get "export=csv&day=$day" "$work/day_track.csv"
get "export=accel&day=$day" "$work/day_accel.csv"
get "events=$day" "$work/events.zip"
python3 - "$work" "$dir" "$ev" <<'PY' || fail "the day's exports do not read back (see above)"
import csv, json, os, sys, zipfile
w, card, ev = sys.argv[1:4]
bad = []
gpx = list(csv.DictReader(open(f'{w}/day_gpx.csv')))
geo = json.load(open(f'{w}/day.geojson'))
gpts = sum(len(f['geometry']['coordinates']) for f in geo['features'])
trk = list(csv.reader(open(f'{w}/day_track.csv')))[1:]
acc = list(csv.reader(open(f'{w}/day_accel.csv')))[1:]
if not (len(gpx) == gpts == len(trk) > 30): bad.append(f'track points: GPX {len(gpx)}, GeoJSON {gpts}, CSV {len(trk)}')
if not all(37.49 < float(p['Latitude']) < 37.52 for p in gpx): bad.append('a GPX point off the route')
if len(acc) < 100 or not any(r[-1] == ev for r in acc): bad.append(f'acceleration CSV: {len(acc)} rows')
z = zipfile.ZipFile(f'{w}/events.zip')
if z.testzip() is not None: bad.append('a ZIP member is damaged')
names = z.namelist()
if f'{ev}.mp4' not in names: bad.append(f'{ev}.mp4 not in the day\'s event clips: {names}')
for n in names:
    if n[16] == 'N': bad.append(f'a normal recording {n} among the events')
    if z.read(n) != open(os.path.join(card, n), 'rb').read(): bad.append(f'{n} differs from the card')
for m in bad: print('FAIL:', m)
print(f"ok: the day's GPX ({len(gpx)} points, read by gpsbabel), GeoJSON, track CSV, acceleration CSV ({len(acc)} rows), "
      f"event clips ZIP ({', '.join(names)}) read back")
sys.exit(1 if bad else 0)
PY

# Downloads and a hostile request through the real server.
curl -s -f -u "$login" -o "$work/dl.mp4" "$url/cgi-bin/recpage?file=$ev.mp4&dl=1" || fail "download of $ev.mp4 failed"
cmp -s "$work/dl.mp4" "$dir/$ev.mp4" || fail "the downloaded $ev.mp4 differs from the card's"
code=$(curl -s -u "$login" -o "$work/bad" -w '%{http_code}' "$url/cgi-bin/recpage?file=..%2F..%2F..%2Fetc%2Fpasswd")
[ "$code" = 400 ] && ! grep -q root: "$work/bad" || fail "a traversal request got $code: $(head -c 200 "$work/bad")"
ok "download whole, traversal refused ($code)"
page_bytes=$(cat "$ROADLENS_ROOT"/var/www/recordings.* | wc -c)
ok "page size: $page_bytes bytes of static files, $(stat -L -c %s "$bin/recpage") bytes of program"
