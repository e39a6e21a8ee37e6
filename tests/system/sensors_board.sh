#!/usr/bin/env bash
# System test: the recorder's sensor threads on a board whose clock runs 20 times faster, driven
# only through boardctl. A car standing still enters parking mode no earlier than ten board minutes
# after start (prompt, motion detection on in the AV server), motion in front of the lens raises
# the motion flag, driving leaves parking mode, a jolt raises the impact flag, and a GPS route sets
# the board's RTC and the speed overlay; the side files hold what the profile and the route gave.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" sensors

probe_pid=
probe_status=
stop_probe() {
  if [ -n "$probe_pid" ]; then
    kill -TERM "$probe_pid" 2>/dev/null || true
    probe_status=0
    wait "$probe_pid" 2>/dev/null || probe_status=$?
    probe_pid=
  fi
}
on_exit() {
  local rc=$?
  stop_probe
  if [ $rc -ne 0 ] && [ -f "$work/probe.log" ]; then
    echo "--- sensorprobe (last lines)"; grep -v 'DEBUG' "$work/probe.log" | tail -n 30
  fi
  (exit $rc); cleanup
}
trap on_exit EXIT

bc() { "$bin/boardctl" "$@"; }
board_s() { bc clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
# wait_line REGEX SECONDS WHAT: waits for a line of the probe's output.
wait_line() {
  local deadline=$((SECONDS + $2))
  until grep -Eq "$1" "$work/probe.log"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after $2 s waiting for $3 (no line /$1/)"
    kill -0 "$probe_pid" 2>/dev/null || fail "sensorprobe ended while waiting for $3"
    sleep 0.2
  done
}
# wait_av KEY VALUE SECONDS: waits for the AV server substitute to show KEY=VALUE.
wait_av() {
  local deadline=$((SECONDS + $3))
  until bc av state | grep -qx "$1=$2"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after $3 s waiting for the AV server's $1=$2 ($(bc av state | grep "^$1=" || echo unset))"
    sleep 0.2
  done
}

bc create "$ROADLENS_ROOT" >/dev/null
sed -i 's/^SpeedUnit=.*/SpeedUnit=0/' "$ROADLENS_ROOT/mnt/nand/System/config.ini"
bc clock speed 20 >/dev/null
bc av start >/dev/null
mkdir -p "$ROADLENS_ROOT/.board/card/Roadlens/Record"
base=/mnt/mmc/Roadlens/Record/20240501_100000_N
start_s=$(board_s)
"$bin/sensorprobe" "$base" >"$work/probe.log" 2>&1 &
probe_pid=$!
wait_line '^started' 120 "the sensor threads to start"
ok "sensor threads started (BMA250 found: $(grep -c BMA250 "$work/probe.log"))"

# Parked: ten board minutes of stillness.
wait_line '^parking 1' 300 "parking mode"
parked_s=$(board_s)
[ $((parked_s - start_s)) -ge 600 ] || fail "parking mode after $((parked_s - start_s)) board seconds, before ten minutes"
grep -q '^prompt KEY_SET_MOTION_ON' "$work/probe.log" || fail "no parking prompt"
grep -q '^led LED_SECURITY_ON' "$work/probe.log" || fail "security LED not set"
wait_av MSG_CMD_ENABLE_MOTION_DETECT 1 60
ok "parking mode after $((parked_s - start_s)) board seconds, prompt played, motion detection on"
grep -q '^impact' "$work/probe.log" && fail "an impact while standing still"

bc motion >/dev/null
wait_line '^motion' 120 "the motion flag"
ok "motion in front of the lens in parking mode raised the motion flag"

bc accel drive >/dev/null
wait_line '^parking 0' 300 "the end of parking mode"
grep -q '^prompt KEY_SET_MOTION_OFF' "$work/probe.log" || fail "no prompt at the end of parking mode"
wait_av MSG_CMD_ENABLE_MOTION_DETECT 0 60
grep -q '^impact' "$work/probe.log" && fail "driving off was taken for an impact"
ok "sustained driving left parking mode, detection off"

bc accel still >/dev/null
bc accel impact 300 0 0 >/dev/null
wait_line '^impact' 120 "the impact flag"
ok "a jolt of 300 counts raised the impact flag"

# Satellite time sets the clock only from the firmware's build year on: a route of next year.
year=$(($(date -u +%Y) + 1))
route_start=$(date -u -d "$year-05-01T10:00:00Z" +%s)
cat >"$work/route.csv" <<CSV
time,lat,lon,kmh
$year-05-01T10:00:00Z,37.5,127.0,36
$year-05-01T10:30:00Z,37.6,127.1,36
CSV
bc gps route "$work/route.csv" >/dev/null
deadline=$((SECONDS + 120))
until rtc=$(bc state | sed -n 's/^rtc: .*(\([0-9]*\))$/\1/p'); [ -n "$rtc" ] && [ $((rtc - route_start)) -ge 0 ] &&
  [ $((rtc - route_start)) -lt 600 ]; do
  [ $SECONDS -lt $deadline ] || fail "timed out waiting for the RTC to take the route's time (rtc $rtc)"
  sleep 0.2
done
ok "the RTC took the satellite time ($rtc)"
# 36 km/h is 19.4 knots on the line, shown as 19.4 x 1.852 = 35 km/h.
wait_av MSG_CMD_SET_SPEED_ENABLE 1 60
wait_av MSG_CMD_SET_SPEED_VALUE 35 60
ok "speed overlay on, 35 km/h"
# A few more fixes into the position file, then stop.
n0=$(grep -c 'write_rtc\|DEBUG' "$work/probe.log" || true)
deadline=$((SECONDS + 120))
until [ "$(grep -c 'write_rtc\|DEBUG' "$work/probe.log" || true)" -ge $((n0 + 3)) ]; do
  [ $SECONDS -lt $deadline ] || fail "timed out waiting for more GPS fixes"
  sleep 0.2
done
stop_probe
[ "$probe_status" = 0 ] && grep -q '^stopped' "$work/probe.log" ||
  fail "sensorprobe did not stop cleanly (status $probe_status)"
! grep -Eq 'Sanitizer|runtime error' "$work/probe.log" || fail "sanitizer report in sensorprobe's output"

# The position file: labelled sentences with correct checksums, the route's position.
gps="$ROADLENS_ROOT/.board/card/Roadlens/Record/20240501_100000_N.gps"
[ -s "$gps" ] || fail "no .gps file"
bad=$(grep -v '^$' "$gps" | grep -Evc '^\[[0-9]+\]\$GP(RMC|GGA),' || true)
[ "$bad" -eq 0 ] || fail "$bad lines of the .gps file are not labelled sentences"
grep -q '^\[[0-9]*\]\$GPRMC,[0-9.]*,A,3730\.[0-9]*,N,12700\.[0-9]*,E,19\.4,' "$gps" || fail "no fix of the route in $gps"
checked=0
while IFS= read -r line; do
  s=${line#*]}; body=${s#\$}; body=${body%\**}; want=${s##*\*}
  x=0
  for ((i = 0; i < ${#body}; i++)); do x=$((x ^ $(printf '%d' "'${body:i:1}"))); done
  [ "$(printf '%02X' $x)" = "$want" ] || fail "checksum of '$s' is not $want"
  checked=$((checked + 1))
done < <(grep 'GPRMC,[0-9.]*,A' "$gps" | head -n 5)
[ $checked -gt 0 ] || fail "no sentence checked"
ok ".gps: labelled sentences of the route, checksums right ($checked checked)"

# The acceleration file: 10-byte records from time 0, rising times, the profile's values.
g3f="$ROADLENS_ROOT/.board/card/Roadlens/Record/20240501_100000_N.3gf"
size=$(stat -c %s "$g3f")
[ "$size" -gt 0 ] && [ $((size % 10)) -eq 0 ] || fail ".3gf size $size is not a whole number of records"
od -An -v -tx1 -w10 "$g3f" | tr -d ' ' >"$work/3gf.txt"
[ "$(head -c 8 "$work/3gf.txt")" = 00000000 ] || fail "first record's time is not 0: $(head -n 1 "$work/3gf.txt")"
grep -q '^........00000000' "$work/3gf.txt" && [ "$(cut -c 9- "$work/3gf.txt" | grep -c '^000000000080$')" -gt 100 ] ||
  fail "no records of the car at rest (0, 0, 128)"
grep -q '^........001c00000080$' "$work/3gf.txt" || fail "no records of the driving movement (x = 28)"
grep -q '^........012c00000080$' "$work/3gf.txt" || fail "no record of the jolt (x = 300)"
prev=-1
while read -r t; do
  v=$((16#$t))
  [ $v -gt $prev ] || fail ".3gf times do not rise: $v after $prev"
  prev=$v
done < <(cut -c 1-8 "$work/3gf.txt" | head -n 300)
ok ".3gf: $((size / 10)) records from time 0, rest, driving and the jolt"
