#!/usr/bin/env bash
# make bench: the micro-benchmarks, then every load tool (bench/load_*.sh).
# Usage: bash bench/run.sh BUILD_DIR [extra Google Benchmark flags]
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
shift || true
here=$(cd "$(dirname "$0")" && pwd)

bin="$build/bench/velmora_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin: configure with -DVELMORA_BENCH=ON and build first" >&2
  exit 1
fi
echo "== micro-benchmarks"
"$bin" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" "$@"

for tool in "$here"/load_*.sh; do
  [ -e "$tool" ] || continue
  echo "== $(basename "$tool")"
  bash "$tool" "$build"
done
