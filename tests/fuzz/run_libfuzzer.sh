#!/usr/bin/env bash
# Fuzzes every target with libFuzzer: make fuzz [FUZZ_SECONDS=N] [FUZZ_RUNS=N].
# With FUZZ_RUNS the run is a fixed number of inputs from a fixed seed, so a
# run that passed once passes again on any machine (what make test uses);
# FUZZ_SECONDS then only caps a slow machine's run short.
set -euo pipefail
build=$1; seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
# Undefined behaviour is a finding, not a warning to scroll past.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
extra=()
if [ -n "${FUZZ_RUNS:-}" ]; then extra=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}"); fi
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  cp -r "$here/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name ($seconds s${FUZZ_RUNS:+, $FUZZ_RUNS runs})"
  mkdir -p "$build/fuzz-artifacts"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
    "${extra[@]}" "$work"
  rm -rf "$work"
done
