#!/usr/bin/env bash
# The board services talking to the AV server: the microphone state at start and after a short
# press (SetOsdVoice), and the AV cable plugged and pulled with AVOUT=1 (SetDisplayValue 2, 0).
# Runs in an IPC namespace of its own.
source "$(dirname "$0")/core_lib.sh" core-av
# At the board's own speed: a short press is under ten 100 ms looks of the button thread, which at
# 10x would be under 0.1 s of PC time, shorter than a busy machine's pauses under the sanitizers.
core_board 1
bc av start >/dev/null
av_value() { bc av state | grep -i "$1" | head -n 1; }
av_value_is() { av_value "$1" | grep -q "[= :]$2\$"; }
core_rig_start --no-watchdog --av --avout 1
wait_for 60 "microphone on at start (voice 0)" av_value_is OSD_VOICE 0
bc press 0.5
wait_for 60 "microphone off after a short press (voice 1)" av_value_is OSD_VOICE 1
bc avcable in
wait_for 60 "cable in: display value 2" av_value_is LOCALDISPLAY 2
bc avcable out
wait_for 60 "cable out: display value 0" av_value_is LOCALDISPLAY 0
