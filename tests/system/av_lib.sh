# Shared by the system tests that drive a board's AV server (sourced): a fresh board in a work
# folder named after the test, its AV server stopped and the folder removed when the test ends
# (the AV server's console shown when it failed); the common helpers of wait_lib.sh with it.
#   source av_lib.sh NAME
source "$(dirname "${BASH_SOURCE[0]}")/wait_lib.sh"
bin=${ROADLENS_BIN:?ROADLENS_BIN must name the bin folder of the build}
work=$(mktemp -d "/tmp/roadlens-$1.XXXXXX")
export ROADLENS_ROOT=$work/board
cleanup() {
  local rc=$?
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    "$bin/boardctl" av stop >/dev/null 2>&1 || true
    if [ $rc -ne 0 ] && [ -f "$ROADLENS_ROOT/var/log/av_server.log" ]; then
      echo "--- av_server.log"; tail -n 30 "$ROADLENS_ROOT/var/log/av_server.log"
    fi
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
