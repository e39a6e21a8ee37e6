#!/usr/bin/env bash
# System test: a route is a driving car. On a new board (whose sensor follows the route) the
# recorder's sensor threads see a car that drives while the GPS route plays at 36 km/h, so no
# parking mode comes in the route's five board minutes; where the route ends the car stands, and
# parking mode comes ten quiet board minutes after that stop, not earlier. Board clock at 20x.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" route-parking

probe_pid=
on_exit() {
  local rc=$?
  if [ -n "$probe_pid" ]; then kill -TERM "$probe_pid" 2>/dev/null || true; wait "$probe_pid" 2>/dev/null || true; fi
  if [ $rc -ne 0 ] && [ -f "$work/probe.log" ]; then
    echo "--- sensorprobe (last lines)"; grep -v 'DEBUG' "$work/probe.log" | tail -n 20
  fi
  (exit $rc); cleanup
}
trap on_exit EXIT

bc() { "$bin/boardctl" "$@"; }
board_s() { bc clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }

bc create "$ROADLENS_ROOT" >/dev/null
bc accel state | grep -qx 'mode=route' || fail "a new board's sensor does not follow the route: $(bc accel state | tr '\n' ' ')"
bc clock speed 20 >/dev/null
bc av start >/dev/null
mkdir -p "$ROADLENS_ROOT/.board/card/Roadlens/Record"
# Five board minutes at 36 km/h from now (the board's own time, so the satellite time agrees with it).
t0=$(board_s)
printf '%s\n' "time,lat,lon,kmh" "$(iso "$t0"),37.5,127.0,36" "$(iso $((t0 + 300))),37.527,127.0,36" >"$work/route.csv"
bc gps route "$work/route.csv" >/dev/null
route_end=$((t0 + 300))
bc accel state | grep -qx 'moving=yes' || fail "the route plays at 36 km/h but the sensor does not drive: $(bc accel state | tr '\n' ' ')"
"$bin/sensorprobe" /mnt/mmc/Roadlens/Record/20240501_100000_N >"$work/probe.log" 2>&1 &
probe_pid=$!

deadline=$((SECONDS + 600))
until grep -q '^parking 1' "$work/probe.log"; do
  kill -0 "$probe_pid" 2>/dev/null || fail "sensorprobe ended before parking mode"
  [ $SECONDS -lt $deadline ] || fail "timed out after 600 s waiting for parking mode (board second $(board_s), route ended at $route_end)"
  sleep 0.2
done
parked=$(board_s)
grep -q '^started' "$work/probe.log" || fail "the sensor threads never started"
# Parking mode needs ten still board minutes after the stop at the route's end. The recorder judges
# motion on its own samples, so its last "moving" sample may lie a few board seconds before the
# route's end: 30 s of slack. A car taken for still while the route drove would park 300 s after
# the end (ten minutes after the route's start), far outside it.
[ $((parked - route_end)) -ge 570 ] ||
  fail "parking mode $((parked - route_end)) board seconds after the route's end, before ten still minutes (the car drove until then)"
bc accel state | grep -qx 'moving=no' || fail "the sensor still drives after the route's end"
ok "no parking while the route drove; parking mode $((parked - route_end)) board seconds after the route's end"
