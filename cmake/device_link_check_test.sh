#!/bin/bash
# The build refuses a camera program that links test or benchmark code: configures the tiny tree
# cmake/testing/device_link_case once per case and checks that the configuration fails, naming the
# program and the file, exactly where a testing/ or bench/ file reaches the program.
#   device_link_check_test.sh [CMAKE]
set -u
cmake=${1:-cmake}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check CASE ok|refused [FILE]: configure CASE; a refusal must name the camera program and FILE.
check() {
  local case=$1 want=$2 file=${3:-}
  local log=$work/$case.log
  if "$cmake" -S "$here/testing/device_link_case" -B "$work/$case" -DCASE="$case" \
       -DROADLENS_CMAKE_DIR="$here" >"$log" 2>&1; then
    got=ok
  else
    got=refused
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL $case: configuration $got, expected $want"; sed 's/^/    /' "$log"; failures=$((failures + 1))
    return
  fi
  if [ "$want" = refused ]; then
    # CMake wraps long messages: join the lines before looking for the names.
    msg=$(tr -s ' \n' ' ' <"$log")
    if ! grep -q "device program camera links test or benchmark code" <<<"$msg" || ! grep -q "compiles $file" <<<"$msg"; then
      echo "FAIL $case: refused, but the message does not name the program and $file"; sed 's/^/    /' "$log"
      failures=$((failures + 1))
      return
    fi
  fi
  echo "ok   $case: $got"
}

check clean ok
check test_links ok
check direct refused testing/double.cpp
check transitive refused testing/double.cpp
check bench refused bench/measure.cpp
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
