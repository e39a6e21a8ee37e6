#!/usr/bin/env bash
# System test: the record LEDs as the driver sees them (`boardctl leds --history`), and the
# recorder's signals.
#  1. Continuous recording off (NormalRecord=1): after start the red and green record LEDs go dark
#     and stay dark while nothing is recorded.
#  2. SIGTERM is logged ("caught SIGTERM: shutting down", internal-flash log) and the recorder
#     keeps running.
#  3. Continuous recording on: entering parking mode closes the normal file, and the record LEDs
#     go dark with it instead of blinking the normal pattern for as long as parking lasts.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-leds
source "$(dirname "$0")/rec_lib.sh"

console_has() { grep -q -- "$1" "$ROADLENS_ROOT/var/log/console" 2>/dev/null; }
board_s() { "$bin/boardctl" clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }
# The newest level of the record LEDs ("red dark green dark"), from the pin history.
record_leds() {
  "$bin/boardctl" leds --history | awk '$3 == "red" { r = $4 } $3 == "green" { g = $4 } END { print "red " r " green " g }'
}
record_leds_dark() { [ "$(record_leds)" = "red dark green dark" ]; }
# Record-LED changes to lit after board ms $1.
lit_after() { "$bin/boardctl" leds --history | awk -v t="$1" '$1 > t && ($3 == "red" || $3 == "green") && $4 == "lit"'; }
dashrecd_pid() { "$bin/boardctl" ps | awk '/dashrecd/ { print $1; exit }'; }

# ---- 1. continuous recording off ---------------------------------------------------------------
rec_prepare ImageSetting=4 NormalRecord=1 AutoParking=1
"$bin/boardctl" watchdog timeout 600 >/dev/null
"$bin/boardctl" clock speed 20 >/dev/null
rec_boot_up
t0=$(board_s)
wait_for 120 "the record LEDs dark after start" record_leds_dark
# Twenty board seconds on: still dark, and nothing recorded.
wait_for 120 "20 board seconds" board_s_at_least $((t0 + 20))
record_leds_dark || fail "the record LEDs lit again with nothing recorded: $(record_leds)"
[ -z "$(recordings)" ] || fail "recordings with continuous recording off: $(recordings | tr '\n' ' ')"
lit=$(lit_after $(((t0 + 2) * 1000)))
[ -z "$lit" ] || fail "record LEDs lit after start with continuous recording off: $lit"
ok "continuous recording off: record LEDs dark from start on ($(record_leds))"

# ---- 2. SIGTERM ----------------------------------------------------------------------------------
pid=$(dashrecd_pid)
[ -n "$pid" ] || fail "dashrecd is not running"
kill -TERM "$pid"
wait_for 60 "the SIGTERM line in the internal-flash log" log_has "caught SIGTERM: shutting down"
t1=$(board_s)
wait_for 60 "5 board seconds after SIGTERM" board_s_at_least $((t1 + 5))
kill -0 "$pid" 2>/dev/null || fail "dashrecd ended on SIGTERM"
[ "$(dashrecd_pid)" = "$pid" ] || fail "dashrecd was restarted after SIGTERM"
ok "SIGTERM logged by the main loop, recorder still running"
rec_end_board
rm -rf "$ROADLENS_ROOT"

# ---- 3. parking mode ---------------------------------------------------------------------------
rec_prepare ImageSetting=4 NormalRecordTime=3 AutoParking=0
"$bin/boardctl" watchdog timeout 600 >/dev/null
"$bin/boardctl" clock speed 20 >/dev/null
rec_boot_up
has_normal() { recordings | grep -q '_N$'; }
wait_for 120 "a normal recording" has_normal
wait_for 240 "parking mode (ten still board minutes)" console_has "start Parking mode"
wait_for 120 "the record LEDs dark in parking mode" record_leds_dark
t2=$(board_s)
wait_for 120 "10 board seconds in parking mode" board_s_at_least $((t2 + 10))
lit=$(lit_after $((t2 * 1000)))
[ -z "$lit" ] || fail "record LEDs lit in parking mode with no file open: $lit"
console_has "start Parking mode" || fail "parking mode ended"
ok "parking mode: normal file closed, record LEDs dark ($(record_leds))"
echo "PASS"
