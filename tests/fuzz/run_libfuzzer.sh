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
mkdir -p "$build/fuzz-artifacts"
# One target per processor at a time (FUZZ_JOBS, default nproc): each run is
# single-threaded, so on a small CI machine this halves the phase or better.
fuzz_one() {
  local bin=$1 name work log status
  name=$(basename "$bin")
  work=$(mktemp -d)
  log="$work.log"
  cp -r "$here/corpus/$name/." "$work/" 2>/dev/null || true
  status=0
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
    "${extra[@]}" "$work" >"$log" 2>&1 || status=$?
  # Whole logs, never interleaved: the one that failed is read in one piece.
  echo "== $name ($seconds s${FUZZ_RUNS:+, $FUZZ_RUNS runs}): exit $status"
  if [ "$status" -ne 0 ]; then cat "$log"; else tail -n 8 "$log"; fi
  rm -rf "$work" "$log"
  return "$status"
}
export -f fuzz_one
export build seconds here FUZZ_RUNS
export extra_text="${extra[*]:-}"
targets=()
for bin in "$build"/tests/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$bin"); done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets in $build"; exit 1; }
printf '%s\0' "${targets[@]}" |
  xargs -0 -n 1 -P "${FUZZ_JOBS:-$(nproc)}" bash -c 'read -r -a extra <<<"$extra_text"; fuzz_one "$1"' _
