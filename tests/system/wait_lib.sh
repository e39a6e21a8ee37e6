# The common part of the system tests (sourced): failing and reporting, condition waits, ending
# a board's processes. A test judges an outcome by waiting for it with a generous deadline, never
# by a fixed sleep, and says which condition did not come.
# Under pipefail a reader that stops early (grep -q, grep -m, head) may break its writer's pipe and
# fail the whole pipeline: let grep read files itself, or take the output whole first.
#   fail MESSAGE / ok MESSAGE                   report; fail ends the test
#   wait_for "WHAT" SECONDS COMMAND [ARGS...]   polls COMMAND (its output discarded) every 0.1 s;
#                                               fails naming WHAT after SECONDS of PC time
#   ended PID                                   true once PID has ended (a zombie counts)
#   kill_board_processes                        kills every process of the board $ROADLENS_ROOT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
wait_for() {
  local what=$1 secs=$2
  shift 2
  local until=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $until ] || fail "timed out after $secs s waiting for: $what"
    sleep 0.1
  done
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
