#!/usr/bin/env bash
# Every program of the build answers --help and -h with its usage and status 0 before it makes,
# opens or starts anything: nothing appears in its working folder, the board that ROADLENS_ROOT
# names is left exactly as it was (no file, no IPC keeper, no program), and it ends at once.
#
# The table names how each program of build/bin answers; a program missing from it fails the test,
# so a new program must say how it answers help. Kinds:
#   usage    a tool: prints a usage text ("usage:") on standard output, status 0
#   gtest    a unit-test program: GoogleTest's own help for --help, status 0 (GoogleTest takes no -h)
#   bench    a benchmark program: Google Benchmark's own help for --help, status 0
#   device   a program of the camera, started by the camera's scripts and web server with the
#            device's own command line: it takes no options. Run without a board it must stop at
#            once with its message (it never acts on the PC); it is not run against a board here.
#   fuzz     a libFuzzer program (built only with the fuzzing option): libFuzzer's own -help=1
#   later    a test helper of another part that does not answer help yet (named, not run)
set -euo pipefail
bin=${ROADLENS_BIN:?ROADLENS_BIN (build/bin) must be set}

declare -A kind=(
  [boardctl]=usage [dashcfg]=usage [mkpackage]=usage [avdump]=usage [mp4recover]=usage [cardexport]=usage
  [sensorprobe]=usage [lvfeed]=usage [mp4_check]=usage [rec_list_dump]=usage [ssdp_probe]=usage
  [board_idle]=usage [mp4_capture_setup]=usage
  [core_rig]=later [sue_write]=later
  [board-standin]=usage
  [mp4_recover_fuzz]=fuzz [recpage_fuzz]=fuzz [side_gps_fuzz]=fuzz [side_3gf_fuzz]=fuzz
  [dashrecd]=device [dashrecd_gps]=device [bootkeeper]=device [bootkeeper_signed]=device
  [flashkeeper]=device [flashkeeper_signed]=device [seekerd]=device [mjpegcast]=device [recpage]=device [av_server.out]=device
)
# Sub-commands and verbs whose own --help must also answer before they act (each made a board, a
# file or a run before).
extra=(
  "boardctl create" "boardctl create /tmp/x" "boardctl power" "boardctl web forward" "boardctl card"
  "dashcfg show" "dashcfg encrypt" "dashcfg version" "mkpackage verify" "mkpackage pubkey"
  "avdump --seconds 1" "mp4recover x.mp4 --check" "cardexport . --gpx" "sensorprobe help"
)

work=$(mktemp -d /tmp/roadlens-help.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/board
"$bin/boardctl" create "$root" >/dev/null
snapshot() { (cd "$root" && find . -printf '%p %y %s %T@\n' | sort); }
before=$(snapshot)
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

# judge KIND WORDS...: runs the program with the words in an empty folder, with the board named.
judge() {
  local k=$1; shift
  local cwd=$work/cwd rc=0
  rm -rf "$cwd"; mkdir "$cwd"
  (cd "$cwd" && ROADLENS_ROOT=$root timeout -k 2 20 "$@" >"$work/out" 2>"$work/err") || rc=$?
  local what="$*"
  what=${what#"$bin/"}
  case $k in
    usage)
      [ $rc -eq 0 ] || bad "$what: status $rc (want 0): $(head -c 300 "$work/err")"
      grep -qi 'usage' "$work/out" || bad "$what: no usage on standard output: $(head -c 300 "$work/out")" ;;
    gtest)
      [ $rc -eq 0 ] || bad "$what: status $rc"
      grep -q -- '--gtest_list_tests' "$work/out" || bad "$what: no GoogleTest help" ;;
    bench)
      [ $rc -eq 0 ] || bad "$what: status $rc"
      grep -q -- '--benchmark_filter' "$work/out" || bad "$what: no Google Benchmark help" ;;
    fuzz)
      [ $rc -eq 0 ] || bad "$what: status $rc"
      grep -qi 'usage' "$work/out" "$work/err" || bad "$what: no libFuzzer help" ;;
  esac
  [ $rc -ne 124 ] && [ $rc -ne 137 ] || bad "$what: still running after 20 s"
  local left
  left=$(ls -A "$cwd")
  [ -z "$left" ] || bad "$what: wrote into its working folder: $left"
  [ "$(snapshot)" = "$before" ] || { bad "$what: changed the board: $(diff <(echo "$before") <(snapshot) | head -n 5)"; before=$(snapshot); }
}

checked=0
for prog in "$bin"/*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  name=${prog##*/}
  k=${kind[$name]:-}
  if [ -z "$k" ]; then
    case $name in
      *_test) k=gtest ;;
      *_bench) k=bench ;;
      *) bad "$name: not in the table of tests/system/tools_help.sh (how does it answer --help?)"; continue ;;
    esac
  fi
  if [ "$k" = later ]; then
    echo "not checked yet: $name"
    continue
  fi
  if [ "$k" = device ]; then
    # Without a board: stops at once with its message, and acts on nothing of the PC.
    rm -rf "$work/cwd"; mkdir "$work/cwd"
    rc=0
    (cd "$work/cwd" && env -u ROADLENS_ROOT timeout -k 2 20 "$prog" --help >"$work/out" 2>&1) || rc=$?
    [ $rc -ne 0 ] && [ $rc -ne 124 ] && [ $rc -ne 137 ] || bad "$name --help without a board: status $rc"
    grep -q 'ROADLENS_ROOT' "$work/out" || bad "$name --help without a board: no message naming ROADLENS_ROOT"
    [ -z "$(ls -A "$work/cwd")" ] || bad "$name: wrote into its working folder"
    checked=$((checked + 1))
    continue
  fi
  if [ "$k" = fuzz ]; then judge fuzz "$prog" -help=1; checked=$((checked + 1)); continue; fi
  if [ "$k" = gtest ] || [ "$k" = bench ]; then judge "$k" "$prog" --help; checked=$((checked + 1)); continue; fi
  for h in --help -h; do judge "$k" "$prog" "$h"; done
  checked=$((checked + 1))
done
for e in "${extra[@]}"; do
  read -r -a words <<<"$e"
  [ -x "$bin/${words[0]}" ] || continue
  for h in --help -h; do judge usage "$bin/${words[0]}" "${words[@]:1}" "$h"; done
done
# A board program's paths are the board's: a relative one (which would land in the PC's current
# folder) is refused before anything is written.
refused=("sensorprobe probe" "avdump --seconds 1 --record Record")
for e in "${refused[@]}"; do
  read -r -a words <<<"$e"
  [ -x "$bin/${words[0]}" ] || continue
  rm -rf "$work/cwd"; mkdir "$work/cwd"
  rc=0
  (cd "$work/cwd" && ROADLENS_ROOT=$root timeout -k 2 20 "$bin/${words[0]}" "${words[@]:1}" >"$work/out" 2>&1) || rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] && [ $rc -ne 137 ] || bad "$e: status $rc (want a refusal)"
  [ -z "$(ls -A "$work/cwd")" ] || bad "$e: wrote into its working folder: $(ls -A "$work/cwd")"
  [ "$(snapshot)" = "$before" ] || { bad "$e: changed the board"; before=$(snapshot); }
done
# What "boardctl create --help" used to make: a board in a folder named --help.
[ ! -e "$work/cwd/--help" ] || bad "a folder named --help"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "ok: $checked programs and ${#extra[@]} sub-commands answer --help and -h"
