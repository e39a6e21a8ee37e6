#!/usr/bin/env bash
# System test: a board boots the way the device does. From a blank card the boot supervisor
# builds the card from the factory image and the NAND copies, installs the configured time zone,
# ends with status 100 and the recorder is started; a second boot changes nothing on the card. The
# clock request on the card east and west of UTC, the build-time floor of the clock, and a board
# without the recorder.
set -euo pipefail
source "$(dirname "$0")/boot_lib.sh" boot-clean
new_board 20 real

# 1. Blank card.
out=$(boot) || fail "boot: $out"
[[ $out == *"bootkeeper ended with 100; the recorder runs"* ]] || fail "boot said: $out"
grep -q "######## dashrecd Starting ##########" "$console" || fail "no start banner on the console"
cmp -s "$card/Roadlens/Config/config.ini" "$nand/System/config.ini" || fail "card config.ini is not the NAND copy"
cmp -s "$card/Roadlens/Config/version.bin" "$nand/System/version.bin" || fail "card version.bin is not the NAND copy"
[ -d "$card/Roadlens/Record" ] && [ -d "$card/Roadlens/System/nandlog" ] || fail "Record or System/nandlog missing"
cmp -s "$ROADLENS_ROOT/tmp/localtime" /usr/share/zoneinfo/Asia/Seoul || fail "/tmp/localtime is not Asia/Seoul (TimeZone=256)"
# The supervisor's one prompt; the recorder started after it may have begun its own by now.
[ "$(heard | grep -vxE 'roadlens_start.wav|normal_record.wav')" = "init_sdcard.wav" ] ||
  fail "prompts heard: $(heard | tr '\n' ' ')"
for c in "killall telnetd" "killall inetd" "amixer set 'Left PCM' on" "amixer set 'PCM' 95%" "killall av_server.out"; do
  ran "$c" || fail "command log lacks '$c'"
done
[ "$(cat "$ROADLENS_ROOT/sys/class/gpio/gpio32/value")" = 0 ] || fail "speaker amplifier (pin 32) left on"
grep -q "starting /mnt/nand/System/dashrecd" "$console" || fail "the recorder was not started"
if [ "$real_recorder" = 1 ]; then
  has_recording() { compgen -G "$card/Roadlens/Record/*.mp4" >/dev/null; }
  wait_for 180 "a recording of the started recorder" has_recording
else
  wait_for 60 "the recorder's first console line" grep -q "recorder placeholder: started" "$console"
fi
# The start-up script goes on with the network side: the web server serves the description that
# the discovery responder announces; the responder itself needs the board's own network.
url=$("$bin/boardctl" web status | grep -o 'http://[^ ]*') || fail "no web server after the boot"
curl -sf -m 10 "${url}roadlens_desc.xml" | grep -q "<root xmlns" || fail "the web server at $url serves no description"
grep -q "seekerd not started: the board shares the PC's network" "$console" ||
  fail "the console does not say why seekerd was not started"
ok "blank card: initialised, zone installed, status 100, recorder and web server started, init prompt heard"

# 2. The same card again: nothing to repair, nothing said. From here on the supervisor is judged
# alone (the recorder would keep the card and the clock busy).
board_stop
placeholder_recorder
fresh_logs
before=$(cd "$card" && find Roadlens/Config -type f -exec md5sum {} + | sort)
out=$(boot) || fail "second boot: $out"
[[ $out == *"ended with 100"* ]] || fail "second boot said: $out"
[ -z "$(heard)" ] || fail "prompts on a good card: $(heard | tr '\n' ' ')"
[ "$(cd "$card" && find Roadlens/Config -type f -exec md5sum {} + | sort)" = "$before" ] || fail "a good card was changed"
ok "good card: unchanged, silent, status 100"

# 3. Clock request 2000-01-01 00:00:00 UTC (946684800, least significant byte first).
y2k() { printf '\x80\x43\x6d\x38' >"$card/Roadlens/Config/settime.bin"; }
zone_index() { sed -i "s/^TimeZone=.*/TimeZone=$1/" "$card/Roadlens/Config/config.ini" "$nand/System/config.ini"; }
board_stop
fresh_logs
zone_index 143  # America/New_York: 1999-12-31 19:00 local, refused, kept
y2k
out=$(boot) || fail "boot with settime.bin (west): $out"
[ -f "$card/Roadlens/Config/settime.bin" ] || fail "a refused request was removed"
grep -q "INVALID TIME" "$card"/Roadlens/System/*.log || fail "no INVALID TIME line in the card log"
[ "$(heard_count "reset time.wav")" = 0 ] || fail "reset prompt for a refused request"
year=$("$bin/boardctl" clock show | cut -c1-4)
[ "$year" -ge 2025 ] || fail "clock moved to $year by a refused request"
ok "settime.bin west of UTC: refused, kept, clock unchanged"

board_stop
fresh_logs
zone_index 256  # Asia/Seoul: 2000-01-01 09:00 local, valid
out=$(boot) || fail "boot with settime.bin (east): $out"
[ ! -e "$card/Roadlens/Config/settime.bin" ] || fail "an applied request was kept"
[ "$(heard_count "reset time.wav")" = 1 ] || fail "prompts heard: $(heard | tr '\n' ' ')"
now=$("$bin/boardctl" clock show | sed 's/.*(\([0-9]*\) s since 1970).*/\1/')
[ "$now" -ge 946684800 ] && [ "$now" -lt 946690000 ] || fail "clock is $now s, not just after 946684800"
ok "settime.bin east of UTC: clock set to 2000-01-01, file removed, reset prompt heard"

# 4. A clock earlier than the build: moved to the build time, without the reset prompt.
board_stop
fresh_logs
"$bin/boardctl" clock set "1970-01-02 00:00:00" >/dev/null
: >"$ROADLENS_ROOT/dev/rtc"  # the RTC follows the board clock
out=$(boot) || fail "boot at 1970: $out"
build=$(stat -c %Y "$bin/bootkeeper")
now=$("$bin/boardctl" clock show | sed 's/.*(\([0-9]*\) s since 1970).*/\1/')
[ "$now" -ge $((build - 2 * 86400)) ] || fail "clock at $now s, the build was at $build s"
[ "$(heard_count "reset time.wav")" = 0 ] || fail "reset prompt for the build-time floor"
ok "clock before the build: moved to the build time ($now s), no prompt"

# 5. No recorder in NAND: no status 100, "reboot -f".
board_stop
fresh_logs
rm -f "$nand/System/dashrecd"
set +e
out=$(boot)
set -e
[[ $out != *"ended with 100"* ]] || fail "status 100 without a recorder: $out"
grep -q "######## Not Found dashrecd ##########" "$console" || fail "no 'Not Found dashrecd' banner"
ran "reboot -f" || fail "no 'reboot -f' in the command log"
ok "no recorder: banner, reboot -f, no status 100"
