#!/usr/bin/env bash
# make demo: makes a simulated board and shows the camera working, step by step.
# Each step is a script in scripts/demo.d, run in name order with the board in $ROADLENS_ROOT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export ROADLENS_BIN=${ROADLENS_BIN:-$here/../build/bin}
export PATH="$ROADLENS_BIN:$PATH"
export ROADLENS_ROOT=${DEMO_ROOT:-$(mktemp -d /tmp/roadlens-demo.XXXXXX)}
echo "== demo board: $ROADLENS_ROOT"
for step in "$here"/demo.d/*.sh; do
  echo
  echo "== $(basename "$step" .sh)"
  bash "$step"
done
echo
echo "== demo done; the board stays in $ROADLENS_ROOT (boardctl --root $ROADLENS_ROOT ...)"
