#!/usr/bin/env bash
# Demo step: the camera on its Wi-Fi network, as a phone finds it. The boot started the web server
# and seekerd on the board's wlan0 (the demo's own network namespace); an SSDP client (GUPnP's
# gssdp-discover) finds the camera and reads its description, and one picture of the live view
# (the recorder's AV server's JPEG pictures through the mjpegcast CGI) is fetched and read back.
set -euo pipefail
source "$(dirname "$0")/../demo_lib.sh"
work=$notes/liveview
mkdir -p "$work"

say "the camera's wlan0: $(ip -4 -br addr show dev wlan0 | tr -s ' ')"
bc web status >/dev/null 2>&1 || fail "the web server does not run after the boot: $(bc web status 2>&1)"
say "$(bc web status)"
bc seekerd status >/dev/null 2>&1 || fail "seekerd does not run after the boot: $(bc seekerd status 2>&1)"

say "a phone searches the network (gssdp-discover -t upnp:rootdevice):"
loc=$(timeout 20 gssdp-discover -i wlan0 -t upnp:rootdevice -n 1 | awk '/Location:/ {print $2; exit}' || true)
[ -n "$loc" ] || fail "no answer to the SSDP search within 20 s"
echo "   found: $loc"
curl -s --max-time 5 "$loc" | grep -E "friendlyName|modelName|modelNumber" | sed 's/^ */   /' ||
  fail "the description at $loc cannot be read"

url="$(bc web url | sed 's|/*$||')/cgi-bin/mjpegcast"
say "one part of the live view (curl $url):"
curl -s --max-time 2 -o "$work/live" "$url" || true
len=$(head -c 300 "$work/live" | tr -d '\r' | sed -n 's/^Content-Length: //p' | sed -n 1p)
[ -n "$len" ] || fail "no picture in the live view"
hdr=$(printf -- '--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: %u\r\n\r\n' "$len" | wc -c)
tail -c +$((hdr + 1)) "$work/live" | head -c "$len" >"$work/part.jpg" || true
dims=$(ffprobe -v error -show_entries stream=codec_name,width,height -of "csv=p=0:s=x" "$work/part.jpg") ||
  fail "the live view's picture is not a JPEG picture"
echo "   picture: $len bytes, $dims ($(stat -c %s "$work/live") bytes of stream in 2 s)"
