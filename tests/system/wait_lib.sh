# Condition waits for the system tests (sourced). A test judges an outcome by waiting for it with a
# generous deadline, never by a fixed sleep, and says which condition did not come.
#   wait_for "WHAT" SECONDS COMMAND [ARGS...]   polls COMMAND every 0.1 s; fails naming WHAT
#   ended PID                                   true once PID has ended (a zombie counts)
wait_for() {
  local what=$1 secs=$2
  shift 2
  local until=$((SECONDS + secs))
  while ! "$@"; do
    if [ $SECONDS -ge $until ]; then
      echo "FAIL: timed out after $secs s waiting for: $what" >&2
      exit 1
    fi
    sleep 0.1
  done
}
ended() {
  [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]
}
