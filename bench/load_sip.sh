#!/usr/bin/env bash
# GB28181 load against `velmora start` (part of `make bench`): DEVICES sipp
# devices registering and sending keepalives (bench/sip_load.py).
# Usage: bash bench/load_sip.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench/load_sip.sh BUILD_DIR}
if ! command -v sipp >/dev/null; then
  echo "load_sip: sipp is not installed; skipping"
  exit 0
fi
exec timeout 900 /usr/bin/python3 "$(dirname "$0")/sip_load.py" "$build"
