#!/usr/bin/env bash
# System test: the live view through the board's web server. lighttpd runs mjpegcast as a CGI
# program in the IPC namespace where the live-view segments are written; curl sees the
# multipart stream, FFmpeg reads it as a stream of JPEG pictures (the same bytes the AV side
# wrote, of the right size), headless Chromium shows the picture on the live-view page, and the
# streamer ends when its client goes away. Without the segments the streamer ends at once.
source "$(dirname "$0")/net_lib.sh"

net_board 192.168.42.1/24 02:52:4c:0a:0b:0d
make_picture "$work/pic.jpg" 320 240
"$bin/boardctl" web start
url=http://192.168.42.1/cgi-bin/mjpegcast

# Live streamers of this board still running.
streamers() {
  local d p
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ "$(cat "$d/comm" 2>/dev/null)" = mjpegcast ] || continue
    [ "$(awk '{print $3}' "$d/stat" 2>/dev/null)" != Z ] || continue
    grep -qx "ROADLENS_ROOT=$ROADLENS_ROOT" < <(tr '\0' '\n' <"$d/environ" 2>/dev/null) && echo "$p"
  done
  return 0
}
no_streamers() { [ -z "$(streamers)" ]; }

# No AV server yet: the streamer ends at once and says why; the client gets no endless wait.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 120 "$url" || true)
[ "$code" != 200 ] || fail "a live view without live-view segments"
said_shmget() { grep -qx "shmget failed" "$ROADLENS_ROOT/var/log/lighttpd/cgi.log" 2>/dev/null; }
wait_for 60 "'shmget failed' in the CGI log" said_shmget
wait_for 60 "the streamer ending without segments" no_streamers
echo "ok: without segments the streamer ends at once ($code)"

# The AV side writes pictures into the segments.
"$bin/lvfeed" -i 40 "$work/pic.jpg" &
bg_pids+=($!)
segments_made() { "$bin/boardctl" ipc ipcs -m | grep -q 0x000045e5; }
wait_for 60 "the live-view segments" segments_made

# curl: the HTTP head and the first part, byte for byte (the client leaves once it has them).
size=$(stat -c %s "$work/pic.jpg")
printf -- '--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: %u\r\n\r\n' "$size" >"$work/part"
cat "$work/pic.jpg" >>"$work/part"
partsize=$(stat -c %s "$work/part")
{ curl -s -N -D "$work/head" --max-time 120 "$url" || true; } | head -c "$partsize" >"$work/body"
head=$(tr -d '\r' <"$work/head")
expect_contains "$head" "HTTP/1.1 200 OK" "status"
expect_contains "$head" "Content-Type: multipart/x-mixed-replace; boundary=--mvnboundary" "stream type"
cmp "$work/part" "$work/body" || fail "the first part differs"
echo "ok: first part byte for byte"

# FFmpeg reads the stream as JPEG pictures: the very bytes written, 320x240.
rm -f "$work"/got*.jpg
timeout 120 ffmpeg -loglevel error -i "$url" -frames:v 5 -c copy -f image2 "$work/got%d.jpg" </dev/null ||
  fail "ffmpeg could not read the live view"
for i in 1 2 3 4 5; do cmp -s "$work/pic.jpg" "$work/got$i.jpg" || fail "picture $i differs"; done
dims=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$work/got1.jpg")
[ "$dims" = "mjpeg,320,240" ] || fail "picture is '$dims'"
timeout 120 ffmpeg -loglevel error -i "$url" -frames:v 10 -f rawvideo -pix_fmt rgb24 "$work/frames.rgb" </dev/null ||
  fail "ffmpeg could not decode the live view"
[ "$(stat -c %s "$work/frames.rgb")" = $((10 * 320 * 240 * 3)) ] || fail "decoded frames of the wrong size"
echo "ok: ffmpeg reads 320x240 JPEG pictures"

# Chromium shows the live-view page: the picture, not an error page.
mkdir "$work/chromium"
timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/chromium" --window-size=400,300 --screenshot="$work/shot.png" \
  "http://192.168.42.1/" >"$work/chromium.log" 2>&1 || { tail -5 "$work/chromium.log"; fail "chromium failed"; }
left=$(pixel "$work/shot.png" 80 120)
right=$(pixel "$work/shot.png" 240 120)
outside=$(pixel "$work/shot.png" 360 280)
near "$left" "255 0 0" || fail "left half of the picture is '$left', not red"
near "$right" "0 0 255" || fail "right half of the picture is '$right', not blue"
near "$outside" "0 0 0" || fail "page background is '$outside', not black"
echo "ok: chromium shows the picture"

# The AV server substitute's own pictures, where the board has one: FFmpeg copies out pictures
# that are its media files byte for byte and decodes them at their size.
media="$bin/../assets/media"
if grep -q '^  av ' < <("$bin/boardctl" help) && [ -f "$media/jpeg_001.jpg" ]; then
  kill "${bg_pids[@]}"
  wait "${bg_pids[@]}" 2>/dev/null || true
  bg_pids=()
  "$bin/boardctl" av start >/dev/null
  rm -f "$work"/got*.jpg
  timeout 120 ffmpeg -loglevel error -i "$url" -frames:v 3 -c copy -f image2 "$work/got%d.jpg" </dev/null ||
    fail "ffmpeg could not read the AV server's live view"
  for i in 1 2 3; do
    same=0
    for m in "$media"/jpeg_*.jpg; do cmp -s "$m" "$work/got$i.jpg" && same=1 && break; done
    [ $same = 1 ] || fail "picture $i is none of the AV server's pictures"
  done
  want=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$media/jpeg_001.jpg")
  got=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/got1.jpg")
  [ "$got" = "$want" ] || fail "the AV server's picture is $got, not $want"
  w=${want%,*} h=${want#*,}
  timeout 120 ffmpeg -loglevel error -i "$url" -frames:v 5 -f rawvideo -pix_fmt rgb24 "$work/av.rgb" </dev/null ||
    fail "ffmpeg could not decode the AV server's live view"
  [ "$(stat -c %s "$work/av.rgb")" = $((5 * w * h * 3)) ] || fail "decoded AV frames of the wrong size"
  "$bin/boardctl" av stop >/dev/null
  echo "ok: ffmpeg reads the AV server's ${w}x${h} pictures"
fi

# Every client above went away: no streamer is left behind (the last ones saw no new picture
# after the AV server stopped, and notice their client's leaving all the same).
wait_for 60 "every streamer ending with its client (still running: $(streamers | tr '\n' ' '))" no_streamers
echo "ok: streamers end with their clients"

# The streamers said nothing on standard error but the one expected line (a sanitizer report of
# an instrumented build would land here too).
other=$(grep -v '^shmget failed$' "$ROADLENS_ROOT/var/log/lighttpd/cgi.log" || true)
[ -z "$other" ] || fail "the streamers reported: $other"
echo "PASS"
