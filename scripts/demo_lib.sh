# Shared by the steps of make demo (sourced): waiting with a deadline, failing loudly, the card's
# recordings and their checks, and ending the board's programs.
: "${ROADLENS_ROOT:?the demo runner sets ROADLENS_ROOT}"
source "$(dirname "${BASH_SOURCE[0]}")/../tests/system/wait_lib.sh"
bin=${ROADLENS_BIN:?the demo runner sets ROADLENS_BIN}
POLL_S=0.5
console=$ROADLENS_ROOT/var/log/console
card=$ROADLENS_ROOT/.board/card
record_dir=$card/Roadlens/Record
# What one step leaves for the next (board times, file names).
notes=$ROADLENS_ROOT/.demo
[ ! -d "$ROADLENS_ROOT/.board" ] || mkdir -p "$notes"

fail() { echo "DEMO FAIL: $*" >&2; exit 1; }
# A fault of the camera that the later steps can still show around: noted, and the demo fails at
# its end (the runner reads $notes/problems).
problem() { echo "DEMO PROBLEM: $*" >&2; echo "$*" >>"$notes/problems"; }
say() { echo "-- $*"; }
bc() { "$bin/boardctl" "$@"; }
board_s() { bc clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }
# Recordings on the card in name order (base names), of kind K (N, E, P) when given.
recordings() { { ls "$record_dir" 2>/dev/null || true; } | sed -n 's/\.mp4$//p' | { grep "_${1:-[A-Z]}\$" || true; } | sort; }
newest_of() { recordings "$1" | tail -n 1; }
has_kind() { [ -n "$(newest_of "$1")" ]; }
# A recording is finished when its tables are written and agree with its samples.
finished() { "$bin/mp4_check" "$record_dir/$1.mp4" 2>/dev/null | grep -q "^tables: agree"; }
# FFmpeg's messages on decoding the whole file (empty: it plays without an error).
decode_errors() { ffmpeg -nostdin -v error -i "$record_dir/$1.mp4" -enc_time_base -1 -f null - 2>&1; }
decodes_clean() {
  local errs
  errs=$(decode_errors "$1") || fail "$1.mp4 does not decode: ${errs:-ffmpeg failed}"
  [ -z "$errs" ] || fail "$1.mp4 decodes with errors: $errs"
}
console_count() { local n; n=$(grep -c -- "$1" "$console" 2>/dev/null) || true; echo "${n:-0}"; }
console_count_above() { [ "$(console_count "$1")" -gt "$2" ]; }

# Ends every program of the board (the recorder ignores SIGTERM, as on the camera).
demo_end_board() {
  [ -d "$ROADLENS_ROOT/.board" ] || return 0
  local pid
  for pid in $(bc ps 2>/dev/null | awk '{print $1}'); do kill -9 "$pid" 2>/dev/null || true; done
  kill_board_processes
}
