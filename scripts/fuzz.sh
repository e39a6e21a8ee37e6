#!/bin/bash
# Runs each libFuzzer target of a fuzz build tree for a bounded time (make fuzz).
#
#   scripts/fuzz.sh BUILD_DIR SECONDS TARGET...
#
# Each target first runs every kept regression input (tests/fuzz/<target>/, inputs that once
# crashed it, and seeds), then fuzzes for SECONDS seconds from its corpus in BUILD_DIR/corpus/<target>
# (kept between runs, so each run goes on from where the last stopped). A crash leaves its input in
# BUILD_DIR/crashes/<target>/ and the script fails, naming the target and the input.
set -u
build=$1 seconds=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
failed=()
for t in "$@"; do
  bin=$build/bin/$t
  [ -x "$bin" ] || { echo "fuzz: $bin is not built" >&2; exit 2; }
  corpus=$build/corpus/$t crashes=$build/crashes/$t
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "$src/tests/fuzz/$t" ] && seeds=("$src/tests/fuzz/$t")
  # Inputs that once crashed a target must not crash it again.
  if [ ${#seeds[@]} -gt 0 ]; then
    if ! "$bin" -runs=0 "${seeds[@]}" >"$build/$t.regress.log" 2>&1; then
      echo "fuzz: $t: a kept input fails again (see $build/$t.regress.log)" >&2
      failed+=("$t")
      continue
    fi
  fi
  echo "fuzz: $t for $seconds s"
  # -timeout: one input may take at most 10 s; -rss_limit_mb: a target may hold at most 2 GiB.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/$t.log" | sed "s/^/fuzz: $t: /"
  else
    echo "fuzz: $t FAILED; input(s) in $crashes:" >&2
    ls "$crashes" >&2
    grep -E 'ERROR|SUMMARY' "$build/$t.log" | head -5 >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran clean"
