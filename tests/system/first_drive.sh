#!/usr/bin/env bash
# The README's first drive, run as written: the commands are taken from the README's section "A first
# drive by hand" (its ```sh blocks), so this test fails when the README drifts from what works.
#
# The commands run as a user runs them: the lines before the `unshare` line in this shell; the
# `unshare` line starts the namespace's shell (the lines after it run there, each block as one
# unit, until `exit`); a block whose first line says "# on the PC" runs outside the namespace, as
# in the user's second terminal. Only these words are replaced: `make build` (ctest built the
# programs) is left out, build/bin is the tree under test, tests/system the source's, and /tmp/
# this test's own folder; the namespace's shell reads the blocks from this test.
#
# Then it judges what the user would: twenty board minutes recorded without parking, a file a board
# minute; the impact's event file finished and playable; the power cut named its file, which
# mp4recover checked before the next boot and the camera repaired after it; the page reached from the
# PC through the forward.
set -euo pipefail
bin=${ROADLENS_BIN:?ROADLENS_BIN (build/bin) must be set}
src=${ROADLENS_SOURCE:?ROADLENS_SOURCE (the source tree) must be set}
bin=$(cd "$bin" && pwd)
readme=$src/README.md

work=$(mktemp -d /tmp/roadlens-first-drive.XXXXXX)
ns_pid=
cleanup() {
  if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then
    # The board's own shell ends its programs (it may enter the board where this shell may not).
    { printf 'boardctl power cut >/dev/null 2>&1; exit\n' >&3; } 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$ns_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$ns_pid" 2>/dev/null || true
  fi
  [ -d "$work/board" ] && ROADLENS_ROOT=$work/board "$bin/boardctl" power cut >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/out.*; do [ -e "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done >&2
  exit 1
}
cd "$src"

# The section's sh blocks, each as one record separated by a NUL.
awk '
  /^## A first drive by hand/ { on = 1; next }
  on && /^## / { on = 0 }
  on && /^```sh$/ { inb = 1; block = ""; next }
  on && inb && /^```$/ { inb = 0; printf "%s%c", block, 0; next }
  on && inb { block = block $0 "\n" }
' "$readme" >"$work/blocks"
nblocks=$(tr -cd '\0' <"$work/blocks" | wc -c)
[ "$nblocks" -ge 5 ] || fail "the README's first drive has $nblocks sh blocks"

local_words() {  # the README's words for this test's places, in one pass (no replacement is replaced again)
  FD_BIN=$bin FD_SRC=$src FD_WORK=$work perl -pe '
    s{(\$PWD/build/bin|build/bin/|tests/system/|/tmp/)}{
      $1 eq q{$PWD/build/bin} ? $ENV{FD_BIN} : $1 eq q{build/bin/} ? "$ENV{FD_BIN}/" :
      $1 eq q{tests/system/} ? "$ENV{FD_SRC}/tests/system/" : "$ENV{FD_WORK}/" }ge'
}

mode=pc  # pc, ns (in the namespace's shell), after (the namespace left)
n=0
send_ns() {  # runs a block in the namespace's shell and waits for it (generous: a busy PC)
  local text=$1
  n=$((n + 1))
  printf '%s\n' "{ $text
} </dev/null >$work/out.$n 2>&1; echo \$? >$work/done.$n" >&3
  local deadline=$((SECONDS + 600))
  until [ -e "$work/done.$n" ]; do
    kill -0 "$ns_pid" 2>/dev/null || fail "the namespace's shell ended in block $n: $text"
    [ $SECONDS -lt $deadline ] || fail "block $n did not finish within 600 s: $text"
    sleep 0.5
  done
  [ "$(cat "$work/done.$n")" = 0 ] || fail "block $n failed: $text"
  echo "== block $n (namespace)"; sed 's/^/   /' "$work/out.$n"
}
run_pc() {  # a block in the PC's own shell
  n=$((n + 1))
  (cd "$src" && env -u ROADLENS_ROOT bash -e -c "$1") </dev/null >"$work/out.$n" 2>&1 || fail "block $n failed on the PC: $1"
  echo "== block $n (PC)"; sed 's/^/   /' "$work/out.$n"
}
start_ns() {  # start_ns LINE: the README's unshare line (its comment left out), its shell reading our blocks
  local line=${1%%#*}
  mkfifo "$work/ns.in"
  local words
  read -r -a words <<<"$line"
  [ "${words[0]}" = unshare ] && [ "${words[-1]}" = bash ] || fail "the README's namespace line is not 'unshare ... bash': $1"
  "${words[@]:0:${#words[@]}-1}" bash -e <"$work/ns.in" >"$work/ns.log" 2>&1 &
  ns_pid=$!
  exec 3>"$work/ns.in"
}

judged=0
judge_board() {  # before the clean-up: what the user would see on the card and in the logs
  local rec=$work/board/.board/card/Roadlens/Record
  local normal
  normal=$(ls "$rec" | grep -c '_N\.mp4$' || true)
  [ "$normal" -ge 19 ] || fail "$normal normal recordings after twenty board minutes (a file a board minute)"
  ! ls "$rec" | grep -q '_P\.mp4$' || fail "parking recordings while the route drove: $(ls "$rec" | grep '_P\.mp4$' | head -n 3)"
  local cut ev
  cut=$(sed -n 's/^cut file: \([^ ]*\).*/\1/p' "$work/cut.txt" | head -n 1)
  [ -n "$cut" ] && [ -f "$cut" ] || fail "boardctl power cut named no cut file: $(cat "$work/cut.txt")"
  grep -qx "${cut##*/}" <(cd "$rec" && ls) || fail "the cut file $cut is not a recording of the card"
  ffmpeg -nostdin -v error -i "$cut" -f null - >/dev/null 2>"$work/ff.err" && ! [ -s "$work/ff.err" ] ||
    fail "the repaired cut file does not decode: $(head -n 3 "$work/ff.err")"
  "$bin/mp4_check" "$cut" 2>&1 | grep -qx 'tables: agree' || fail "the repaired cut file's tables do not agree with its samples"
  ev=$(ls "$rec"/*_E.mp4 | head -n 1)
  "$bin/mp4_check" "$ev" 2>&1 | grep -qx 'tables: agree' || fail "the event file $ev is not finished (its tables do not agree)"
  # (Its frames are decoded by rec_events; here the user's check: tables agree, FFmpeg reads it.)
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$ev" >/dev/null 2>"$work/ff.err" && ! [ -s "$work/ff.err" ] ||
    fail "FFmpeg cannot read the event file: $(head -n 3 "$work/ff.err")"
  judged=1
  echo "ok: $normal normal recordings, event file ${ev##*/} finished, cut file ${cut##*/} named, checked and repaired"
}

while IFS= read -r -d '' block; do
  block=$(local_words <<<"$block")
  if [ "$(head -n 1 <<<"$block")" = "# on the PC, in a second terminal:" ]; then
    run_pc "$block"
    continue
  fi
  pending=
  while IFS= read -r line; do
    case "$mode:$line" in
      *:"make build"*) continue ;;
      pc:unshare*)
        [ -z "$pending" ] || { eval "$pending"; pending=; }
        start_ns "$line"; mode=ns; continue ;;
      ns:exit)
        [ -z "$pending" ] || { send_ns "$pending"; pending=; }
        printf 'exit\n' >&3; exec 3>&-
        wait "$ns_pid" || fail "the namespace's shell ended with status $?: $(tail -n 5 "$work/ns.log")"
        ns_pid=; mode=after; continue ;;
      ns:"boardctl power cut >/dev/null"*)
        # The clean-up begins: judge the board first.
        [ -z "$pending" ] || { send_ns "$pending"; pending=; }
        judge_board ;;
    esac
    pending+="$line"$'\n'
  done <<<"$block"
  [ -n "$pending" ] || continue
  case $mode in
    ns) send_ns "$pending" ;;
    *) n=$((n + 1)); (eval "$pending") >"$work/out.$n" 2>&1 || fail "block $n failed: $pending" ;;
  esac
done <"$work/blocks"

[ "$judged" = 1 ] || fail "the README's first drive has no clean-up (boardctl power cut >/dev/null) to judge before"
[ "$mode" = after ] || fail "the README's first drive never leaves the namespace (exit)"
[ ! -e "$work/board" ] || fail "the clean-up left the board's folder"
# The page from the PC: the forward answered with HTTP.
grep -h -q '^HTTP/1\.[01] \(200\|401\)' "$work"/out.* || fail "the page did not answer through the forward from the PC"
echo "ok: the README's first drive ran as written ($n blocks)"
