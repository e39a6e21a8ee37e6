#!/usr/bin/env bash
# Demo step: the camera on its Wi-Fi network. The board gets a network of its own (a network
# namespace with a wlan0), starts its web server and seekerd as the device's network start-up
# does; an SSDP client (GUPnP's gssdp-discover) finds the camera and reads its description, and
# curl fetches one picture of the live view.
#
# The live view shows the AV server's pictures when it runs; otherwise the board's AV server
# substitute is started for this step (or, without one, lvfeed puts a test picture into the
# live-view segments), in an IPC namespace of their own.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${ROADLENS_BIN:?}
root=${ROADLENS_ROOT:?}
[ -f "$root/.board/state" ] || "$bin/boardctl" create "$root" >/dev/null

ns="--net"
feed=0
if ! ipcs -m 2>/dev/null | grep -q '^0x000045e3 '; then
  ns="--net --ipc"
  feed=1
fi

# Without root, a user namespace gives the step the right to make its network.
[ "$(id -u)" = 0 ] || ns="--map-root-user $ns"

export here bin feed
unshare $ns bash -c '
set -euo pipefail
work=$(mktemp -d /tmp/roadlens-demo-net.XXXXXX)
feeder=
avstarted=0
finish() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null || true
  [ "$avstarted" = 1 ] && "$bin/boardctl" av stop >/dev/null 2>&1 || true
  "$bin/boardctl" seekerd stop >/dev/null 2>&1 || true
  "$bin/boardctl" web stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

"$here/tests/system/net_setup.sh" 192.168.42.1/24 02:52:4c:1a:2b:3c
echo "-- the camera'"'"'s wlan0:"
ip -4 -br addr show dev wlan0
"$bin/boardctl" web start
"$bin/boardctl" seekerd start

echo
echo "-- a phone searches the network (gssdp-discover -t upnp:rootdevice):"
timeout 20 gssdp-discover -i wlan0 -t upnp:rootdevice -n 1 | sed -n "/resource available/,\$p"
loc=$(timeout 20 gssdp-discover -i wlan0 -t upnp:rootdevice -n 1 | awk "/Location:/ {print \$2; exit}")
echo
echo "-- the description at $loc:"
curl -s --max-time 5 "$loc" | grep -E "friendlyName|modelName|modelNumber|UDN"

if [ "$feed" = 1 ] && "$bin/boardctl" help | grep -q "^  av "; then
  echo
  echo "-- no AV server runs: the board'"'"'s AV server substitute is started for the live view"
  "$bin/boardctl" av start
  avstarted=1
  for _ in $(seq 50); do ipcs -m | grep -q "^0x000045e5 " && break; sleep 0.1; done
elif [ "$feed" = 1 ]; then
  ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=1 -frames:v 1 -q:v 4 "$work/test.jpg"
  "$bin/lvfeed" -i 100 "$work/test.jpg" &
  feeder=$!
  echo
  echo "-- no AV server runs: lvfeed puts a 640x360 test picture into the live view"
  for _ in $(seq 50); do ipcs -m | grep -q "^0x000045e5 " && break; sleep 0.1; done
fi

echo
echo "-- one part of the live view (curl http://192.168.42.1/cgi-bin/mjpegcast):"
curl -s --max-time 2 -o "$work/live" http://192.168.42.1/cgi-bin/mjpegcast || true
len=$(head -c 300 "$work/live" | tr -d "\r" | sed -n "s/^Content-Length: //p" | sed -n 1p)
[ -n "$len" ] || { echo "no picture in the live view"; exit 1; }
hdr=$(printf -- "--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: %u\r\n\r\n" "$len" | wc -c)
tail -c +$((hdr + 1)) "$work/live" >"$work/rest"
head -c "$len" "$work/rest" >"$work/part.jpg"
head -c 300 "$work/live" | tr -d "\r" | sed -n "1,3p"
codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/part.jpg")
dims=$(ffprobe -v error -show_entries stream=width,height -of "csv=p=0:s=x" "$work/part.jpg")
echo "picture: $len bytes, $codec $dims ($(stat -c %s "$work/live") bytes of stream in 2 s)"
'
