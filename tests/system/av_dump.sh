#!/usr/bin/env bash
# System test: the simulated AV server's streams, taken with avdump the way the recorder takes them,
# decode without error at the commanded size and profile, with an IDR frame every second, AAC-LC
# audio at 8000 Hz mono and a bit rate within 25 % of the commanded one.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" av

# avdump without a board, and on a board without an AV server: a clear message and status 2.
set +e
out=$(env -u ROADLENS_ROOT "$bin/avdump" --seconds 1 --h264 "$work/x.h264" 2>&1); rc=$?
set -e
[ $rc -eq 2 ] && [[ $out == *"ROADLENS_ROOT is not set"* ]] || fail "no board: status $rc: $out"
ok "no board: status 2"
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
set +e
out=$("$bin/avdump" --seconds 1 --h264 "$work/x.h264" 2>&1); rc=$?
set -e
[ $rc -eq 2 ] && [[ $out == *"no AV server is running"* ]] || fail "no AV server: status $rc: $out"
ok "no AV server: status 2"

# check_dump H264 AAC WIDTH HEIGHT PROFILE FPS SECONDS KBPS
check_dump() {
  local h264=$1 aac=$2 w=$3 h=$4 profile=$5 fps=$6 secs=$7 kbps=$8
  local errs
  errs=$(ffmpeg -nostdin -v error -i "$h264" -f null - 2>&1) || fail "ffmpeg failed on $h264"
  [ -z "$errs" ] || fail "decode errors in $h264: $errs"
  errs=$(ffmpeg -nostdin -v error -i "$aac" -f null - 2>&1) || fail "ffmpeg failed on $aac"
  [ -z "$errs" ] || fail "decode errors in $aac: $errs"
  ok "$h264 and $aac decode without error"
  local v
  v=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height -of csv=p=0 "$h264")
  [ "$v" = "h264,$profile,$w,$h" ] || fail "video stream is '$v', wanted h264,$profile,$w,$h"
  ok "video: $v"
  local a
  a=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 "$aac")
  [ "$a" = "aac,LC,8000,1" ] || fail "audio stream is '$a', wanted aac,LC,8000,1"
  ok "audio: $a"
  # Key frames: the first frame, then exactly every FPS frames (one a second).
  local keys frames
  keys=$(ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 "$h264" |
         awk '$1 == 1 {print NR - 1}' | tr '\n' ' ')
  frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$h264")
  local want="" i=0
  while [ $i -lt "$frames" ]; do want="$want$i "; i=$((i + fps)); done
  [ "$keys" = "$want" ] || fail "key frames at '$keys', wanted '$want' ($frames frames)"
  [ "$frames" -ge $((fps * secs)) ] || fail "$frames frames for $secs s at $fps fps"
  ok "$frames frames, key frames at $keys"
  # The bit rate of the video, measured over its frames, within 25 % of the commanded one.
  local bytes rate
  bytes=$(stat -c %s "$h264")
  rate=$((bytes * 8 * fps / frames / 1000))
  [ $((rate * 100)) -ge $((kbps * 75)) ] && [ $((rate * 100)) -le $((kbps * 125)) ] ||
    fail "bit rate $rate kbit/s, commanded $kbps"
  ok "bit rate $rate kbit/s (commanded $kbps)"
  # Every start code is 4 bytes long (00 00 01 never occurs inside a NAL unit) and no NAL unit
  # is an SEI (type 6).
  local starts3 starts4 sei
  starts3=$( (LC_ALL=C grep -obUaP '\x00\x00\x01' "$h264" || true) | wc -l)
  starts4=$( (LC_ALL=C grep -obUaP '\x00\x00\x00\x01' "$h264" || true) | wc -l)
  sei=$( (LC_ALL=C grep -obUaP '\x00\x00\x01[\x06\x26\x46\x66]' "$h264" || true) | wc -l)
  [ "$starts3" = "$starts4" ] || fail "$((starts3 - starts4)) start codes of 3 bytes"
  [ "$sei" = 0 ] || fail "$sei SEI units in the stream"
  ok "$starts4 NAL units, all with 4-byte start codes, no SEI"
}

# The recorder's 1080P command line, 5 s.
"$bin/boardctl" av start >/dev/null
"$bin/avdump" --seconds 5 --h264 "$work/a.h264" --aac "$work/a.aac" | tee "$work/a.txt"
grep -q "serial gaps 0" "$work/a.txt" || fail "serial gaps in the dump"
check_dump "$work/a.h264" "$work/a.aac" 1920 1080 High 30 5 10000
# Motion in front of the lens reaches the AV server; nobody switched detection on, so it reports
# nothing.
"$bin/boardctl" motion 3 >/dev/null
motion_taken() { [ ! -s "$ROADLENS_ROOT/.board/avserver.motion" ]; }
wait_for 60 "the AV server taking the motion" motion_taken
state=$("$bin/boardctl" av state)
[[ $state == *"motion_enabled=0"* && $state == *"motion_sent=0"* && $state == *"alive=1"* ]] ||
  fail "state after motion with detection off: $state"
logged_ignored() { grep -q "motion seen but detection is off (3 ignored)" "$ROADLENS_ROOT/var/log/av_server.log"; }
wait_for 60 "the AV server logging the ignored motion" logged_ignored
ok "motion with detection off: taken and ignored"
"$bin/boardctl" av stop >/dev/null

# 720P baseline at 4 Mbit/s, taken with another process id.
"$bin/boardctl" av start DM368 AUDIO 8000 AAC 24000 AEWB TI2A 720P H264 4000000 0 VBR AUTO 4400000 MJPEG 10 MENUOFF >/dev/null
"$bin/avdump" --seconds 2 --h264 "$work/b.h264" --aac "$work/b.aac" --proc-id 5 >/dev/null
check_dump "$work/b.h264" "$work/b.aac" 1280 720 "Constrained Baseline" 30 2 4000
grep -q "^MSG_CMD_" <("$bin/boardctl" av state) && fail "no setter was called, yet the state lists one"
"$bin/boardctl" av stop >/dev/null
echo "PASS"
