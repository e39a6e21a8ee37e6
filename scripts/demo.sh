#!/usr/bin/env bash
# make demo: makes a simulated board and shows the camera doing its job: it boots through
# bootkeeper into dashrecd, records while a GPS route plays, keeps an event file for an impact,
# survives a power cut, answers the live view and the recordings page, and the card is listed at the end.
# Each step is a script in scripts/demo.d, run in name order with the board in $ROADLENS_ROOT; the
# steps share scripts/demo_lib.sh. A step that finds the camera not doing its job fails the demo.
# The whole demo runs in an IPC and network namespace of its own (the board's System V keys and
# its Wi-Fi network never meet the PC's), and the board is removed at the end unless DEMO_KEEP=1.
#   DEMO_ROOT=DIR   make the board in DIR (new or empty) instead of a temporary folder
#   DEMO_KEEP=1     keep the board (its card, logs and console) after the demo
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export ROADLENS_BIN=${ROADLENS_BIN:-$here/../build/bin}
export PATH="$ROADLENS_BIN:$PATH:/usr/sbin:/sbin"

if [ "${DEMO_IN_NAMESPACE:-}" != 1 ]; then
  ns="--ipc --net"
  [ "$(id -u)" = 0 ] || ns="--map-root-user $ns"
  export DEMO_IN_NAMESPACE=1
  # shellcheck disable=SC2086
  exec unshare $ns -- bash "$0" "$@"
fi

export ROADLENS_ROOT=${DEMO_ROOT:-$(mktemp -d /tmp/roadlens-demo.XXXXXX)}
source "$here/demo_lib.sh"
finish() {
  local rc=$?
  demo_end_board
  echo
  if [ $rc -ne 0 ]; then
    echo "== DEMO FAILED (status $rc); the last lines of the board's console:"
    tail -n 15 "$ROADLENS_ROOT/var/log/console" 2>/dev/null | sed 's/^/   /' || true
  fi
  if [ "${DEMO_KEEP:-0}" = 1 ] || [ -n "${DEMO_ROOT:-}" ]; then
    echo "== the board stays in $ROADLENS_ROOT (boardctl --root $ROADLENS_ROOT state)"
  else
    rm -rf "$ROADLENS_ROOT"
    echo "== the board is removed (DEMO_KEEP=1 keeps it)"
  fi
  exit $rc
}
trap finish EXIT

echo "== demo board: $ROADLENS_ROOT"
"$here/../tests/system/net_setup.sh" 192.168.42.1/24 02:52:4c:1a:2b:3c
for step in "$here"/demo.d/*.sh; do
  echo
  echo "== $(basename "$step" .sh)"
  bash "$step"
done
if [ -s "$ROADLENS_ROOT/.demo/problems" ]; then
  echo
  echo "== the camera did not do its whole job:"
  sed 's/^/   /' "$ROADLENS_ROOT/.demo/problems"
  exit 1
fi
echo
echo "== demo done: the camera recorded, kept the event, survived the power cut, answered the live view and showed its recordings"
