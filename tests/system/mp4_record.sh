#!/usr/bin/env bash
# System test: 60 s recorded from a simulated 1080p board (board clock at 4x) into one MP4 file by
# the recorder's intake, frame buffer and writer. FFmpeg decodes it without an error; the frame
# and packet counts, the duration (within one frame) and the audio's offset from the video are
# those that were pushed; every key frame is listed in stss and the tables agree with mdat.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" mp4
# The number just before (or inside) a phrase of avdump's summary line.
num() { grep -o "$1" <<<"$2" | grep -o -- '-\?[0-9]\+' | head -n 1; }

"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
# Refusals with a clear message: --mp4 with the raw outputs, and a board without an AV server.
set +e
out=$("$bin/avdump" --seconds 1 --mp4 "$work/x.mp4" --h264 "$work/x.h264" 2>&1); rc=$?
[ $rc -eq 2 ] && [[ $out == *"--mp4 takes the streams by itself"* ]] || fail "--mp4 with --h264: status $rc: $out"
out=$("$bin/avdump" --seconds 1 --mp4 "$work/x.mp4" 2>&1); rc=$?
set -e
[ $rc -eq 2 ] && [[ $out == *"no AV server is running"* ]] || fail "no AV server: status $rc: $out"
[ ! -e "$work/x.mp4" ] || fail "a file was made without an AV server"
ok "refusals: --mp4 with --h264, no AV server"
"$bin/boardctl" clock speed 4 >/dev/null
"$bin/boardctl" av start >/dev/null
mp4=$work/rec.mp4
out=$("$bin/avdump" --seconds 60 --mp4 "$mp4" 2>/dev/null | grep "^mp4 ") || fail "avdump --mp4 failed"
echo "$out"
pushed_v=$(num '[0-9]* video frames' "$out")
pushed_k=$(num '([0-9]* key)' "$out")
pushed_a=$(num '[0-9]* audio frames' "$out")
pushed_off=$(num 'first -\?[0-9]* ms after' "$out")
[ "$pushed_v" -ge 1795 ] && [ "$pushed_v" -le 1801 ] || fail "$pushed_v video frames pushed for 60 s at 30 fps"
[ "$pushed_k" -eq 60 ] || fail "$pushed_k key frames pushed for 60 s"

# Full decode. The null output keeps the file's own time base (ms): the simulated AV server stamps
# frames with the board's wall clock, which jitters by some ms on a busy PC, and the default time
# base of 1/30 s would merge two close frames into one tick and complain about the output.
errs=$(ffmpeg -nostdin -v error -i "$mp4" -enc_time_base -1 -f null - 2>&1) || fail "ffmpeg failed: $errs"
[ -z "$errs" ] || fail "decode errors: $errs"
ok "full decode without an error"

v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=codec_name,profile,width,height,nb_read_packets,duration -of csv=p=0 "$mp4")
IFS=, read -r vcodec vprofile vw vh vdur vpackets <<<"$v"
[ "$vcodec,$vprofile,$vw,$vh" = "h264,High,1920,1080" ] || fail "video stream is $v"
[ "$vpackets" = "$pushed_v" ] || fail "$vpackets video frames in the file, $pushed_v pushed"
ok "video: $vcodec $vprofile ${vw}x$vh, $vpackets frames as pushed"
a=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=codec_name,profile,sample_rate,channels,nb_read_packets -of csv=p=0 "$mp4")
[ "$a" = "aac,LC,8000,1,$pushed_a" ] || fail "audio stream is $a, wanted aac,LC,8000,1,$pushed_a"
ok "audio: $a (frames as pushed)"
# Duration: the time from the first to the last pushed video frame, within one frame.
pushed_span=$(grep -o '[0-9.]* s of video' <<<"$out" | cut -d' ' -f1)
awk -v d="$vdur" -v p="$pushed_span" 'BEGIN { e = d - p; if (e < 0) e = -e; exit !(e <= 1 / 30.0 + 0.0005) }' ||
  fail "video duration $vdur s, pushed $pushed_span s"
ok "video duration $vdur s, pushed $pushed_span s (within one frame)"

check=$("$bin/mp4_check" "$mp4") || { echo "$check"; fail "the file's tables disagree with its samples"; }
echo "$check"
grep -q "^boxes: ftyp free mdat moov (complete)" <<<"$check" || fail "top-level boxes"
grep -q "^mdat_size: patched" <<<"$check" || fail "mdat size not patched"
grep -q "^recovered: video $pushed_v key $pushed_k audio $pushed_a (whole mdat)" <<<"$check" ||
  fail "the recovery headers do not hold what was pushed"
grep -q "^first_audio_offset_ms: $pushed_off\$" <<<"$check" || fail "audio offset is not the pushed $pushed_off ms"
grep -q "stss $pushed_k entries = every key frame" <<<"$check" || fail "stss does not list every key frame"
ok "tables agree with mdat; stss lists all $pushed_k key frames; audio starts $pushed_off ms after the video"
echo "PASS"
