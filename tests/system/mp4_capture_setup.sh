#!/usr/bin/env bash
# System test: the frame intake's capture set-up against the board's AV server. The settings
# reach the AV server (brightness, frame rate x 1000, OSD 3, time stamp unless the overlay text is
# off, speed overlay forced to type 2 without GPS, OSD text on, live OSD off, sound recording on
# or off) and the frame buffer is sized for 15 s of video plus 24 kbit/s of audio.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" capsetup
echo "board: $ROADLENS_ROOT"
"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null || fail "boardctl create failed"

# case BRIGHTNESS FPS KBPS NO_OVERLAY GPS SPEED AUD -> expected setter values and buffer
check() {
  local args=$1 want_state=$2 want_out=$3
  "$bin/boardctl" av start >/dev/null || fail "boardctl av start failed"
  local out state
  # shellcheck disable=SC2086
  out=$("$bin/mp4_capture_setup" $args 2>/dev/null | grep "^slots=") || fail "set-up failed for: $args"
  [ "$out" = "$want_out" ] || fail "built '$out', wanted '$want_out' ($args)"
  # The AV server writes its state file a moment after a change: wait for it.
  local kv missing until=$((SECONDS + 60))
  while :; do
    state=$("$bin/boardctl" av state)
    missing=""
    for kv in $want_state; do grep -qx -- "$kv" <<<"$state" || missing="$missing $kv"; done
    [ -z "$missing" ] && break
    [ $SECONDS -lt $until ] || { echo "$state" | grep MSG_CMD; fail "timed out after 60 s waiting for the AV server's state to hold$missing ($args)"; }
    sleep 0.1
  done
  "$bin/boardctl" av stop >/dev/null
  ok "$args -> $out; $want_state"
}
# 10 Mbit/s: 15 s x (10000000 + 24000) / 8 bytes; GPS absent forces speed type 2; sound on.
check "5 30 10000 0 0 1 1" \
  "MSG_CMD_SET_BRIGHT_CONTROL=5 MSG_CMD_SET_OSDENABLE=3 MSG_CMD_SET_TSTAMP=1 MSG_CMD_SET_SPEED_TYPE=2 MSG_CMD_SET_OSDTEXT_EN=1 MSG_CMD_SET_OSD_LIVE=0 MSG_CMD_SET_OSD_VOICE=0" \
  "slots=1500 pool=18795000 index=35 speed_type=2"
# No overlay text: no time stamp; GPS fitted keeps speed type 1; sound recording off.
check "2 15 4000 1 1 1 0" \
  "MSG_CMD_SET_BRIGHT_CONTROL=2 MSG_CMD_SET_TSTAMP=0 MSG_CMD_SET_SPEED_TYPE=1 MSG_CMD_SET_OSD_VOICE=1" \
  "slots=1500 pool=7545000 index=35 speed_type=1"
echo "PASS"
