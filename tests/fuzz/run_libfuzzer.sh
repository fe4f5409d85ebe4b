#!/usr/bin/env bash
# Fuzzes every target for real with libFuzzer: make fuzz [FUZZ_SECONDS=N].
set -euo pipefail
build=$1; seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  cp -r "$here/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name ($seconds s)"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work"
  rm -rf "$work"
done
