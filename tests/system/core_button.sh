#!/usr/bin/env bash
# The record button on a running board (at the board's own speed): a short press switches the
# microphone off (prompt, mixer, LED), a second press inside the 5 s lock-out is ignored and one after it switches the
# microphone on again; a press held past longkey_sec beeps at the threshold and asks for the card
# format on release (the request reaches closeapp_flag).
source "$(dirname "$0")/core_lib.sh" core-button
core_board 1
core_rig_start --no-watchdog --longkey 3
cmdlog=$ROADLENS_ROOT/.board/cmdlog
mixer() { grep -c "amixer sset 'ADCL',0" "$cmdlog" || true; }
mixer_at_least() { [ "$(mixer)" -ge "$1" ]; }
board_s() { bc clock | sed 's/.*(\([0-9]*\) s since 1970).*/\1/'; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }
wait_for 60 "microphone on at start" grep -q "amixer sset 'ADCL',0 on -n -q" "$cmdlog"
wait_for 60 "microphone LED lit" sh -c "'$bin/boardctl' leds | grep -q 'microphone.*lit'"

# At the board's own speed: the button is judged by 100 ms loop passes, whose own cost must stay
# small beside them, and the second press surely falls in the lock-out.
bc press 0.5
wait_for 60 "microphone switched off" mixer_at_least 2
released=$(board_s)
bc press 0.5
wait_for 60 "microphone LED dark" sh -c "'$bin/boardctl' leds | grep -q 'microphone.*dark'"
wait_for 60 "prompt 28 played" played_at_least 1
played_is 1 voice_record_stop.wav || fail "the microphone-off prompt is not voice_record_stop.wav"
wait_for 60 "the change in the card log" sh -c "cat '$ROADLENS_ROOT'/.board/card/Roadlens/System/*.log | grep -q ' : off'"

# After the lock-out: the next press switches it on again (had the press in the lock-out been
# judged, this one would switch it off). The lock-out is 50 loop passes, a little longer than
# 5 s on a busy machine: a press still inside it is ignored and pressed again, as a user would.
wait_for 60 "6 s of board time after the first press" board_s_at_least $((released + 6))
for try in 1 2 3 4 5; do
  bc press 0.5
  if poll_until 10 mixer_at_least 3; then break; fi
done
wait_for 1 "microphone switched on again" mixer_at_least 3
released=$(board_s)
grep "amixer sset 'ADCL',0" "$cmdlog" | tail -n 1 | grep -q " on -n -q" || fail "the third press did not switch the microphone on"
wait_for 60 "prompt 27 played" played_at_least 2
played_is 2 voice_record_start.wav || fail "the microphone-on prompt is not voice_record_start.wav"
[ "$(mixer)" -eq 3 ] || fail "the press in the lock-out was judged: $(grep ADCL "$cmdlog")"
ok "press in the lock-out ignored"

# Long press (judged by loop passes, so held well past the threshold of 30): the beep at the
# threshold, the format request at release.
wait_for 60 "6 s of board time after the third press" board_s_at_least $((released + 6))
bc press 8
wait_for 60 "format requested (closeapp_flag 7)" grep -q "closeapp_flag=7" "$work/rig.out"
wait_for 60 "beep and format prompt played" played_at_least 4
played_is 3 event_beep.wav || fail "no beep at the long-press threshold"
played_is 4 format_sdcard.wav || fail "no format prompt after the long press"
grep -q "releassed KEY0 low perioding" "$work/rig.out" || fail "the long press was not reported"
ok "long press asks for the card format"
