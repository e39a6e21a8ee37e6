#!/usr/bin/env bash
# Demo step: yesterday's drive as the driver looks at it, on the camera's own web server: the
# recordings page lists every finished recording on the card, a recording is served with a byte
# range (the player's seek), and the drive's track and acceleration come out as GPX and CSV files
# that standard tools read.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"
work=$notes/recordings
mkdir -p "$work"

base=$(bc web url | sed 's|/*$||')
cgi="$base/cgi-bin/recpage"
# The camera's web login, as its owner knows it (the stored password deciphered).
cfg=$record_dir/../Config/config.ini
login="$(sed -n 's/^web_id=//p' "$cfg" | tr -d '\r'):$("$bin/dashcfg" decrypt "$(sed -n 's/^web_pw=//p' "$cfg" | tr -d '\r')")"
get() { curl -s --max-time 20 -f -u "$login" "$@"; }
code=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' "$cgi?list")
[ "$code" = 401 ] || fail "the recordings page's list answered $code without the camera's login"

get -o "$work/page.html" "$base/recordings.html" || fail "the recordings page does not answer at $base/recordings.html"
get -o "$work/list.json" "$cgi?list" || fail "the recordings page's list does not answer ($cgi?list)"
listed=$(for d in $(grep -o '"day":"[0-9]*",' "$work/list.json" | sed 's/.*:"\(.*\)",/\1/' | sort -u); do
  get "$cgi?list&day=$d" | grep -o '"name":"[0-9_A-Z]*"' | sed 's/.*:"\(.*\)"/\1/'; done | sort)
missing=$(comm -23 <(recordings) <(printf '%s\n' "$listed") | grep -v "^$(newest_of N)\$" || true)
[ -z "$missing" ] || fail "recordings on the card that the page does not list: $missing"
say "the recordings page: $base/recordings.html ($(wc -l <<<"$listed") recordings listed)"

ev=$(newest_of E)
code=$(curl -s --max-time 20 -u "$login" -o "$work/range" -w '%{http_code}' -H 'Range: bytes=1000-1999' "$cgi?file=$ev.mp4")
[ "$code" = 206 ] && [ "$(stat -c %s "$work/range")" = 1000 ] ||
  fail "a byte range of $ev.mp4 was not served (status $code, $(stat -c %s "$work/range") bytes)"
cmp -s "$work/range" <(tail -c +1001 "$record_dir/$ev.mp4" | head -c 1000) ||
  fail "the byte range of $ev.mp4 differs from the file on the card"
say "a player seeking in $ev.mp4 gets its bytes (HTTP 206, 1000 bytes from offset 1000)"

get -o "$work/accel.csv" "$cgi?export=accel&recording=$ev" || fail "no acceleration export for $ev"
peak=$(awk -F, 'NR > 1 && ($3 > m || -$3 > m) {m = ($3 < 0 ? -$3 : $3); row = $0} END {print row}' "$work/accel.csv")
say "the impact in $ev's acceleration (CSV, UTC time, g): $peak"
if ls "$record_dir"/*.gps >/dev/null 2>&1; then
  get -o "$work/drive.gpx" "$cgi?export=gpx" || fail "no GPX export of the card"
  points=$(grep -c '<trkpt' "$work/drive.gpx" || true)
  [ "${points:-0}" -gt 0 ] || fail "the card's GPX export holds no track point"
  if command -v gpsbabel >/dev/null; then
    gpsbabel -i gpx -f "$work/drive.gpx" -o csv -F "$work/drive.txt" || fail "gpsbabel cannot read the GPX export"
  fi
  say "the drive as GPX 1.1: $points track points ($work/drive.gpx)"
fi
