#!/usr/bin/env bash
# Demo step: the AV server. The board's av_server.out starts with the recorder's 1080P command
# line; avdump takes 5 s of its main video and audio streams the way the recorder does, and
# ffprobe shows what came out. The AV server runs in an IPC namespace of its own, so nothing else
# on this PC that uses the same System V keys is disturbed.
set -euo pipefail
bin=${ROADLENS_BIN:?}
root=${ROADLENS_ROOT:?}
[ -f "$root/.board/state" ] || "$bin/boardctl" create "$root" >/dev/null
export bin root
unshare --ipc bash -c '
set -euo pipefail
work=$(mktemp -d /tmp/roadlens-demo-av.XXXXXX)
trap "\"$bin/boardctl\" av stop >/dev/null 2>&1 || true; rm -rf \"$work\"" EXIT
"$bin/boardctl" av start
echo
echo "-- avdump --seconds 5:"
"$bin/avdump" --seconds 5 --h264 "$work/main.h264" --aac "$work/audio.aac" 2>/dev/null
echo
echo "-- ffprobe:"
ffprobe -v error -show_entries stream=codec_name,profile,width,height,r_frame_rate -of compact=p=0 "$work/main.h264"
ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of compact=p=0 "$work/audio.aac"
keys=$(ffprobe -v error -show_entries frame=key_frame -of csv=p=0 "$work/main.h264" | grep -c "^1" || true)
echo "key frames: $keys in 5 s"
if ffmpeg -nostdin -v error -i "$work/main.h264" -i "$work/audio.aac" -f null - 2>"$work/err" && [ ! -s "$work/err" ]; then
  echo "full decode: no errors"
else
  echo "full decode: errors"; cat "$work/err"; exit 1
fi
echo
echo "-- what the AV server was told (boardctl av state):"
"$bin/boardctl" av state | sed -n "1,12p"
"$bin/boardctl" av stop
'
