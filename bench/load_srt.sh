#!/usr/bin/env bash
# SRT fan-out against `velmora start` (part of `make bench`): one publisher,
# PLAYERS srt-live-transmit players, against srt-live-transmit relaying to
# one player (bench/srt_load.py).
# Usage: bash bench/load_srt.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench/load_srt.sh BUILD_DIR}
if ! command -v srt-live-transmit >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "load_srt: srt-live-transmit or ffmpeg is not installed; skipping"
  exit 0
fi
exec timeout 600 /usr/bin/python3 "$(dirname "$0")/srt_load.py" "$build"
