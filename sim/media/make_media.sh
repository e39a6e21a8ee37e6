#!/usr/bin/env bash
# Encodes the simulated AV server's media with FFmpeg's own encoders (run by the build).
#   make_media.sh video OUTDIR RES WIDTH HEIGHT PROFILE FPS KBPS...   one H.264 loop per bit rate
#   make_media.sh audio OUTDIR                                          AAC-LC 8000 Hz mono loops
#   make_media.sh jpeg OUTDIR                                           live-view JPEG pictures
# The picture is FFmpeg's moving test pattern with temporal noise, so every frame differs and the
# encoder really needs the bits it is given.
set -euo pipefail
kind=$1 out=$2
shift 2
mkdir -p "$out"
ff=(ffmpeg -nostdin -hide_banner -v error -y)
case "$kind" in
video)
  res=$1 w=$2 h=$3 profile=$4 fps=$5
  shift 5
  # One key frame a second, no B frames (no reordering), one slice per frame, SPS/PPS repeated
  # before every key frame; the loader strips anything else (SEI).
  params="keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:slices=1:repeat-headers=1:nal-hrd=none"
  if [ "$profile" = high ]; then
    prof=(-profile:v high); params="$params:cabac=1:8x8dct=1"
  else
    prof=(-profile:v baseline)
  fi
  outs=()
  for kbps in "$@"; do
    outs+=(-map 0:v -c:v libx264 -preset ultrafast "${prof[@]}" -x264-params "$params"
           -b:v "${kbps}k" -maxrate "$((kbps * 11 / 10))k" -bufsize "${kbps}k"
           -f h264 "$out/h264_${res}_${profile}_${fps}_${kbps}.h264")
  done
  "${ff[@]}" -f lavfi -i "testsrc2=size=${w}x${h}:rate=$fps:duration=1,noise=alls=12:allf=t,format=yuv420p" \
    "${outs[@]}"
  ;;
audio)
  # 4.096 s: a whole number of 1024-sample AAC frames at 8000 Hz.
  "${ff[@]}" -f lavfi -i "sine=frequency=440:beep_factor=4:sample_rate=8000:duration=4.096" \
    -c:a aac -ar 8000 -ac 1 -b:a 24k -f adts "$out/aac_tone.aac"
  "${ff[@]}" -f lavfi -i "anullsrc=sample_rate=8000:channel_layout=mono:duration=4.096" \
    -c:a aac -ar 8000 -ac 1 -b:a 24k -f adts "$out/aac_silence.aac"
  ;;
jpeg)
  # Two seconds at 10 pictures a second, well below the 44988 bytes a live-view segment holds.
  "${ff[@]}" -f lavfi -i "testsrc2=size=640x360:rate=10:duration=2" -c:v mjpeg -q:v 5 \
    -pix_fmt yuvj420p -f image2 "$out/jpeg_%03d.jpg"
  ;;
*)
  echo "make_media.sh: unknown kind $kind" >&2
  exit 2
  ;;
esac
