# The common part of the system tests (sourced): failing and reporting, condition waits, ending
# a board's processes. A test judges an outcome by waiting for it with a generous deadline, never
# by a fixed sleep, and says which condition did not come.
# Under pipefail a reader that stops early (grep -q, grep -m, head) may break its writer's pipe and
# fail the whole pipeline: let grep read files itself, or take the output whole first.
#   fail MESSAGE / ok MESSAGE                   report; fail ends the test
#   poll_until SECONDS COMMAND [ARGS...]        polls COMMAND (its output discarded) every
#                                               $POLL_S seconds (0.1 unless set);
#                                               1 when SECONDS of PC time pass first
#   wait_for SECONDS "WHAT" COMMAND [ARGS...]   the same, but
#                                               fails naming WHAT after SECONDS of PC time
#   ended PID                                   true once PID has ended (a zombie counts)
#   kill_board_processes                        kills every process of the board $ROADLENS_ROOT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
poll_until() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $until ] || return 1
    sleep "${POLL_S:-0.1}"
  done
}
wait_for() {
  local secs=$1 what=$2
  shift 2
  poll_until "$secs" "$@" || fail "timed out after $secs s waiting for: $what"
}
ended() {
  [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]
}
# Kills every process that runs on this board (its environment names the board's root), so nothing
# a late start-up step started outlives the test.
kill_board_processes() {
  local pass p
  for pass in 1 2 3; do
    for p in $(grep -lzxF "ROADLENS_ROOT=$ROADLENS_ROOT" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
      [ "$p" = $$ ] || kill -9 "$p" 2>/dev/null || true
    done
    sleep 0.2
  done
}
