#!/usr/bin/env bash
# Demo step: an MP4 recording. The board's AV server starts with the recorder's 1080P command
# line; avdump --mp4 records 20 s through the recorder's own frame intake, frame buffer and MP4
# writer into one file, the way the recording thread does (the file begins on a key frame).
# ffprobe then shows the file's streams, its key frames and a full decode, and mp4_check reads
# the file's tables and per-sample recovery headers. Runs in an IPC namespace of its own.
set -euo pipefail
bin=${ROADLENS_BIN:?}
root=${ROADLENS_ROOT:?}
[ -f "$root/.board/state" ] || "$bin/boardctl" create "$root" >/dev/null
export bin root
unshare --ipc bash -c '
set -euo pipefail
out=$root/demo-recording.mp4
trap "\"$bin/boardctl\" av stop >/dev/null 2>&1 || true" EXIT
"$bin/boardctl" av start >/dev/null
echo "-- avdump --seconds 20 --mp4 $out:"
"$bin/avdump" --seconds 20 --mp4 "$out" 2>/dev/null | grep "^mp4 "
"$bin/boardctl" av stop >/dev/null
echo
echo "-- ffprobe:"
ffprobe -v error -show_entries format=format_name,duration,size:stream=index,codec_name,profile,width,height,sample_rate,channels,nb_frames,duration -of compact=p=0 "$out"
keys=$(ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 "$out" | tr "\n" " ")
echo "key frames at (s): $keys"
if ffmpeg -nostdin -v error -i "$out" -enc_time_base -1 -f null - 2>"$root/demo-mp4.err" && [ ! -s "$root/demo-mp4.err" ]; then
  echo "full decode: no errors"
else
  echo "full decode: errors"; cat "$root/demo-mp4.err"; exit 1
fi
if command -v mp4_check >/dev/null; then
  echo
  echo "-- mp4_check (the file read through its own tables and recovery headers):"
  mp4_check "$out"
fi
'
