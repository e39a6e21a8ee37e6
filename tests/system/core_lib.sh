# Shared by the system tests of the recorder's board services (sourced): a fresh board with its
# clock sped up and a card log folder, core_rig running the services on it, waits with deadlines
# that name what did not happen, and cleanup (the rig ended, stuck pins freed, the board removed).
#   source core_lib.sh NAME
set -euo pipefail
bin=${ROADLENS_BIN:?ROADLENS_BIN must name the bin folder of the build}
work=$(mktemp -d "/tmp/roadlens-$1.XXXXXX")
export ROADLENS_ROOT=$work/board
rig_pid=""
core_cleanup() {
  local rc=$?
  [ -n "$rig_pid" ] && kill -9 "$rig_pid" 2>/dev/null || true
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    "$bin/boardctl" pin 27 free >/dev/null 2>&1 || true
    "$bin/boardctl" av stop >/dev/null 2>&1 || true
    [ -x "$ROADLENS_ROOT/bin/reboot" ] && "$ROADLENS_ROOT/bin/reboot" -f >/dev/null 2>&1 || true
    if [ $rc -ne 0 ]; then
      echo "--- core_rig output"; tail -n 40 "$work/rig.out" 2>/dev/null || true
      echo "--- card log"; tail -n 30 "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null || true
      echo "--- sound"; "$bin/boardctl" sound || true
      echo "--- watchdog"; "$bin/boardctl" watchdog | tail -n 10 || true
    fi
  fi
  rm -rf "$work"
  exit $rc
}
trap core_cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/wait_lib.sh"
bc() { "$bin/boardctl" "$@"; }

# A new board, its clock SPEED times faster, a card with the log folder.
core_board() {
  bc create "$ROADLENS_ROOT" >/dev/null
  bc clock speed "$1"
  mkdir -p "$ROADLENS_ROOT/.board/card/Roadlens/System"
}

# Starts core_rig with ARGS; waits until its threads run.
core_rig_start() {
  "$bin/core_rig" "$@" >"$work/rig.out" 2>&1 &
  rig_pid=$!
  wait_for 60 "core_rig started" grep -q "core_rig: running" "$work/rig.out"
}

card_log() { cat "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null || true; }
played_count() { bc sound | wc -l; }
# Conditions for wait_for (evaluated at each try).
played_at_least() { [ "$(played_count)" -ge "$1" ]; }
restarts_at_least() { [ "$(bc rebooted count)" -ge "$1" ]; }
voice() { echo "$ROADLENS_ROOT/mnt/nand/voices/ENG/WOMAN/$1"; }

# played_is N PROMPT: the N-th played stream carries the prompt's samples, whole and first (the
# last period is padded with silence).
played_is() {
  local stream prompt
  stream=$(printf '%s/.board/sound/%04d.wav' "$ROADLENS_ROOT" "$1")
  prompt=$(voice "$2")
  sox "$stream" -t raw "$work/played.raw"
  sox "$prompt" -t raw "$work/prompt.raw"
  cmp -s -n "$(stat -c %s "$work/prompt.raw")" "$work/prompt.raw" "$work/played.raw"
}
