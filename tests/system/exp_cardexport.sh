#!/usr/bin/env bash
# System test: a drive recorded by a board (clock at 20x, files of one minute) whose recorder writes
# position files, exported from the card by cardexport and read back by GPSBabel.
#  1. Every recording has its ".gps" file; the route played is in them, fix by fix.
#  2. The GPX, GeoJSON and CSV tracks of the whole card and of the day read in GPSBabel with as many
#     points as the card holds fixes, the first at the route's start and the last at its end.
#  3. The acceleration CSV of the impact file has the jolt sent (300 counts = 2.34375 g) at the UTC
#     time it was sent.
#  4. A folder that is not a card, a day without recordings and wrong usage get clear errors.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" exp-cardexport
source "$(dirname "$0")/rec_lib.sh"

command -v gpsbabel >/dev/null || fail "gpsbabel is not installed"
source "$(dirname "$0")/exp_lib.sh"
record_drive

# ---- 1. position files ----------------------------------------------------------------------------
dir=$(record_dir)
for r in $(recordings); do
  [ -f "$dir/$r.gps" ] || fail "recording $r has no .gps file"
done
fixes=$(cat "$dir"/*.gps | grep -c '^\[[0-9]*\]\$GPRMC,[0-9.]*,A,' || true)
[ "$fixes" -ge 140 ] || fail "only $fixes fixes on the card for a route of 140 board seconds"
for at in '3730\.0000,N,12700\.0000,E' '3730\.6000,N,12700\.6000,E'; do
  grep -q "\\\$GPRMC,[0-9.]*,A,$at," "$dir"/*.gps || fail "no fix at $at (the route's start and end) in the .gps files"
done
ok "$(recordings | wc -l) recordings, each with its .gps file; $fixes fixes of the route"

# ---- 2. tracks through GPSBabel ---------------------------------------------------------------------
card=$ROADLENS_ROOT/.board/card
day=${ev:0:8}
# babel_check FILE GPSBABEL-ARGS: GPSBabel reads FILE with the route's point count and ends.
babel_check() {
  local file=$1 out n first lastp
  shift
  out=$(gpsbabel "$@" -f "$file" -o unicsv -F - 2>&1) || fail "gpsbabel cannot read $file: $out"
  n=$(($(wc -l <<<"$out") - 1))
  first=$(sed -n 2p <<<"$out" | cut -d, -f2,3)
  lastp=$(tail -n 1 <<<"$out" | cut -d, -f2,3)
  [ "$n" -eq "$fixes" ] || fail "$(basename "$file"): gpsbabel reads $n points, the card holds $fixes fixes"
  [ "$first" = "37.500000,127.000000" ] || fail "$(basename "$file"): first point $first, not the route's start"
  [ "$lastp" = "37.510000,127.010000" ] || fail "$(basename "$file"): last point $lastp, not the route's end"
}
for sel in "" "--day $day"; do
  # shellcheck disable=SC2086
  "$bin/cardexport" "$card" --gpx $sel -o "$work/t.gpx" 2>"$work/err" || fail "cardexport --gpx $sel: $(cat "$work/err")"
  # shellcheck disable=SC2086
  "$bin/cardexport" "$card" --geojson $sel -o "$work/t.geojson" 2>"$work/err" || fail "cardexport --geojson: $(cat "$work/err")"
  # shellcheck disable=SC2086
  "$bin/cardexport" "$card" --csv $sel >"$work/t.csv" 2>"$work/err" || fail "cardexport --csv: $(cat "$work/err")"
  babel_check "$work/t.gpx" -t -i gpx
  babel_check "$work/t.geojson" -r -i geojson
  babel_check "$work/t.csv" -i unicsv
  grep -q 'version="1.1"' "$work/t.gpx" || fail "the GPX export is not GPX 1.1"
  ok "GPX, GeoJSON and CSV of ${sel:-the whole card}: $fixes points, route start to route end"
done

# ---- 3. the impact in g at its UTC time ---------------------------------------------------------------
"$bin/cardexport" "$card" --accel --recording "$ev" -o "$work/a.csv" 2>"$work/err" || fail "cardexport --accel: $(cat "$work/err")"
head -n 1 "$work/a.csv" | grep -qx 'time_utc,t_ms,x_g,y_g,z_g,recording' || fail "acceleration CSV header: $(head -n 1 "$work/a.csv")"
row=$(grep -m 1 ',2\.34375,0\.00000,1\.00000,' "$work/a.csv") || fail "no row of the impact (2.34375 g) in $ev's acceleration"
row_s=$(date -u -d "$(cut -d, -f1 <<<"$row")" +%s)
# The sensor read the jolt after it was sent and before its recording appeared (board seconds run 20
# times faster than the PC's, so a busy PC's delays are whole board seconds).
[ "$row_s" -ge $((t_imp - 1)) ] && [ "$row_s" -le "$t_seen" ] ||
  fail "the impact's row is at $(cut -d, -f1 <<<"$row"), it was sent at $(iso "$t_imp") and seen by $(iso "$t_seen")"
[ "$(grep -c ",$ev\$" "$work/a.csv")" -eq $(($(stat -c %s "$dir/$ev.3gf") / 10)) ] || fail "not every record of $ev.3gf exported"
ok "acceleration of $ev: the impact at $(cut -d, -f1 <<<"$row") in g (sent $(iso "$t_imp"))"

# A card without position files: the times come from the card's TimeZone as the camera reads it; a
# value out of range is the camera's factory zone (256, the zone the board recorded in), not UTC.
bare=$work/bare/card
mkdir -p "$bare/Roadlens/Record"
cp -r "$card/Roadlens/Config" "$bare/Roadlens/"
cp "$dir/$ev.mp4" "$dir/$ev.3gf" "$bare/Roadlens/Record/"
grep -q '^TimeZone=256' "$bare/Roadlens/Config/config.ini" || fail "the board's card is not in zone 256"
sed -i 's/^TimeZone=.*/TimeZone=9999/' "$bare/Roadlens/Config/config.ini"
"$bin/cardexport" "$bare" --accel --recording "$ev" -o "$work/bare.csv" 2>"$work/err" || fail "cardexport --accel without .gps: $(cat "$work/err")"
cmp -s "$work/a.csv" "$work/bare.csv" || fail "without .gps and with TimeZone=9999 the times differ: $(diff "$work/a.csv" "$work/bare.csv" | head -n 4)"
ok "without position files, an out-of-range TimeZone is read as the camera reads it"

# ---- 4. clear errors -------------------------------------------------------------------------------------
expect_exit() {
  local want=$1 msg=$2 rc=0
  shift 2
  "$@" >/dev/null 2>"$work/err" || rc=$?
  [ "$rc" -eq "$want" ] || fail "$* ended with $rc, not $want"
  grep -q -- "$msg" "$work/err" || fail "$*: message '$(cat "$work/err")' lacks '$msg'"
}
expect_exit 3 "is not a camera card" "$bin/cardexport" "$work" --gpx
expect_exit 3 "No such file" "$bin/cardexport" "$work/none" --gpx
expect_exit 4 "no recording on the card for day 19991231" "$bin/cardexport" "$card" --gpx --day 19991231
expect_exit 2 "give one of" "$bin/cardexport" "$card"
expect_exit 2 "takes a date" "$bin/cardexport" "$card" --csv --day 2024
expect_exit 2 "recording's name" "$bin/cardexport" "$card" --csv --recording ../../etc/passwd
[ ! -e "$work/none.gpx" ] || fail "a failed export left a file"
ok "not a card, a day without recordings and wrong usage: clear messages and exit codes"
