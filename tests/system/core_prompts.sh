#!/usr/bin/env bash
# Two prompts asked for at once play both, in order, through ALSA into the board's sound file,
# each at the prompt file's format and rate.
source "$(dirname "$0")/core_lib.sh" core-prompts
core_board 10
core_rig_start --no-watchdog --play 20 --play 26
wait_for 60 "two streams played" played_at_least 2
sound=$(bc sound)
echo "$sound"
[ "$(echo "$sound" | wc -l)" -eq 2 ] || fail "more than two streams: $sound"
echo "$sound" | grep -q '^0001.wav .* S16_LE 8000 Hz 1 ch$' || fail "first stream not S16_LE 8000 Hz mono"
echo "$sound" | grep -q '^0002.wav .* S16_LE 8000 Hz 1 ch$' || fail "second stream not S16_LE 8000 Hz mono"
played_is 1 event_beep.wav || fail "the first stream is not the beep"
played_is 2 format_sdcard.wav || fail "the second stream is not the format prompt"
ok "beep, then the format prompt, each whole"
