# Shared by the boot supervisor's system tests (sourced): a fresh board in a work folder named
# after the test, every program of the board ended and the folder removed when the test ends
# (the board's console shown when it failed), and helpers to boot, wait and listen.
#   source boot_lib.sh NAME
source "$(dirname "${BASH_SOURCE[0]}")/wait_lib.sh"
bin=${ROADLENS_BIN:?ROADLENS_BIN must name the bin folder of the build}
work=$(mktemp -d "/tmp/roadlens-$1.XXXXXX")
export ROADLENS_ROOT=$work/board
console=$ROADLENS_ROOT/var/log/console
card=$ROADLENS_ROOT/.board/card
nand=$ROADLENS_ROOT/mnt/nand
# Ends every program of the board, as a forced reboot does (the stand-in touches nothing else).
board_stop() {
  [ -x "$ROADLENS_ROOT/bin/reboot" ] && "$ROADLENS_ROOT/bin/reboot" -f >/dev/null 2>&1
  return 0
}
cleanup() {
  local rc=$?
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    board_stop
    kill_board_processes
    if [ $rc -ne 0 ] && [ -f "$console" ]; then echo "--- console (last 60 lines)"; tail -n 60 "$console"; fi
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

# A fresh board with a blank card and the board clock at SPEED (default 20) times real time.
# The boot supervisor's scenarios judge the supervisor alone: NAND gets a one-line program in the
# recorder's place that only says on the console that it was started (placeholder_recorder), unless
# the second argument is "real" and the recorder is built in this tree.
new_board() {
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null || fail "boardctl create"
  "$bin/boardctl" clock speed "${1:-20}" >/dev/null
  real_recorder=0
  if [ "${2:-}" = real ] && [ -x "$nand/System/dashrecd" ]; then
    real_recorder=1
  else
    placeholder_recorder
  fi
}
placeholder_recorder() {
  real_recorder=0
  rm -f "$nand/System/dashrecd"
  printf '#!/bin/sh\necho "recorder placeholder: started"\n' >"$nand/System/dashrecd"
  chmod +x "$nand/System/dashrecd"
}

# Boots and waits for the start-up to end; prints boardctl's status line; returns its status.
boot() { "$bin/boardctl" boot; }
boot_detached() { "$bin/boardctl" boot --detach || fail "boot --detach"; }
# True once the boot supervisor of the current boot has ended (the console says how).
boot_ended() { grep -q "^\[boot\] bootkeeper \(ended\|was ended\)" "$console" 2>/dev/null; }
wait_boot_end() { wait_for "${1:-120}" "the boot supervisor to end" boot_ended; }
# Forgets the console, the sound and the command log of earlier boots.
fresh_logs() {
  : >"$console" 2>/dev/null || true
  rm -f "$work"/heard.*
  "$bin/boardctl" sound clear >/dev/null
  "$bin/boardctl" cmdlog clear >/dev/null
}

# The prompts heard so far, in order, one file name per line ("?" for a sound that is no prompt
# of the voice set). A played stream is the prompt whose samples it begins with (the device pads
# the last period with silence). Each stream is identified once and remembered, so a long test
# stays quick. VOICES: the voice set (default ENG).
heard() {
  local set=${1:-ENG}
  local voices=$nand/voices/$set/WOMAN dir=$ROADLENS_ROOT/.board/sound cache=$work/heard.$set
  local name rest src n size hit
  [ -f "$dir/played" ] || return 0
  touch "$cache"
  local known
  known=$(wc -l <"$cache")
  tail -n +$((known + 1)) "$dir/played" | while read -r name rest; do
    hit="?"
    size=$(stat -c %s "$dir/$name")
    for src in "$voices"/*.wav; do
      n=$(($(stat -c %s "$src") - 44))
      # The stream holds the prompt's samples plus at most a period of padding.
      if [ "$size" -ge $((n + 44)) ] && [ "$size" -le $((n + 44 + 65536)) ] &&
        cmp -s -n "$n" <(tail -c +45 "$src") <(tail -c +45 "$dir/$name"); then
        hit=$(basename "$src")
        break
      fi
    done
    echo "$hit" >>"$cache"
  done
  cat "$cache"
}
# heard_count PROMPT [VOICES]: how often PROMPT was heard.
heard_count() { heard "${2:-ENG}" | grep -cxF -- "$1" || true; }
heard_at_least() { [ "$(heard_count "$1" "${3:-ENG}")" -ge "$2" ]; }
# The command log holds a line equal to TEXT.
ran() { grep -qxF -- "$1" "$ROADLENS_ROOT/.board/cmdlog" 2>/dev/null; }
