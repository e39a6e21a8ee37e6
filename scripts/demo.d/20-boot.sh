#!/usr/bin/env bash
# Demo step: the camera starts as it does in a car. The card gets the factory card image with
# one-minute files (720x480) and parking off, the board's clock runs at 10x, a GPS route starts to
# play, and the board boots: bootkeeper checks the card, sets the clock and hands over to the
# recorder, dashrecd, which links to the AV server and starts the first recording.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"

bc card prepare >/dev/null
cfg=$card/Roadlens/Config/config.ini
[ -f "$cfg" ] || fail "the prepared card holds no Roadlens/Config/config.ini"
for kv in NormalRecordTime=1 EventRecordTime=1 ImageSetting=4 AutoParking=0; do
  sed -i "s/^${kv%%=*}=.*/$kv/" "$cfg"
  grep -q "^$kv\$" "$cfg" || fail "config.ini has no key ${kv%%=*}"
done
say "the card's configuration (Roadlens/Config/config.ini), the keys changed for the demo:"
grep -E '^(NormalRecordTime|EventRecordTime|ImageSetting|AutoParking)=' "$cfg" | sed 's/^/   /'

# A drive north-east through Seoul at 36 km/h; the GPS module reports it from its first line on.
# Its times are the board's own, so that satellite time agrees with the board's clock.
route=$notes/route.csv
t0=$(board_s)
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
printf '%s\n' "time,lat,lon,kmh" "$(iso "$t0"),37.5665,126.9780,36" \
  "$(iso $((t0 + 1800))),37.6665,127.0780,36" >"$route"
# The demo's camera is built with position files (the recorder of -DROADLENS_GPS_ENABLE=ON, which
# the build makes beside the default one): every recording gets its .gps file beside the .3gf.
if [ -x "$bin/dashrecd_gps" ]; then
  cp "$bin/dashrecd_gps" "$ROADLENS_ROOT/mnt/nand/System/dashrecd"
  say "the recorder on the board writes position files (.gps): build/bin/dashrecd_gps"
fi
bc clock speed 10 >/dev/null
bc gps route "$route" >/dev/null
say "board clock at 10x; GPS route $route playing ($(bc gps state | head -n 1))"

say "boardctl boot (the device's start-up script):"
starts=$(console_count Start_System)
out=$(bc boot 2>&1) || fail "boardctl boot failed: $out"
sed 's/^/   /' <<<"$out"
case $out in
  *"bootkeeper ended with 100"*) ;;
  *) fail "the board did not boot through bootkeeper into the recorder: $out" ;;
esac
wait_for 180 "the recorder past its AV link set-up (Start_System on the console)" \
  console_count_above Start_System "$starts"
wait_for 120 "the first normal recording on the card" has_kind N
say "the board's programs:"
bc ps | sed 's/^/   /'
say "recording: $(newest_of N).mp4 in /mnt/mmc/Roadlens/Record"
