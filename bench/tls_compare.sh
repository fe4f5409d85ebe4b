#!/usr/bin/env bash
# TLS handshakes per second: `openssl s_time -new` against `openssl s_server`
# and against velmora's TLS layer (a loopback listener inside velmora_bench),
# with 1 and 4 client processes each, on free loopback ports.
# Usage: bash bench/tls_compare.sh [BUILD_DIR]      (DURATION=3 seconds per run)
set -euo pipefail
build=${1:-}
duration=${DURATION:-3}
command -v openssl >/dev/null || { echo "openssl absent" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora_tls_compare_XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj /CN=localhost -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# utime + stime of a process in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Connections per second of N s_time processes run at once, summed, then
# their total count.
s_time_rate() {
  local port=$1 clients=$2 i pids=()
  for i in $(seq "$clients"); do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$duration" >"$work/s_time.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for i in $(seq "$clients"); do
    sed -n 's/^\([0-9]*\) connections in \([0-9.]*\) real seconds.*/\1 \2/p' "$work/s_time.$i"
  done | awk '$2 > 0 { rate += $1 / $2; total += $1 } END { printf "%.0f %d", rate, total }'
}

# "RATE handshakes/s, US us of server CPU per handshake" for N clients.
measure() {
  local clients=$1 before after figures
  before=$(cpu_ticks "$server_pid")
  figures=$(s_time_rate "$port" "$clients")
  after=$(cpu_ticks "$server_pid")
  set -- $figures
  awk -v rate="$1" -v total="$2" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s handshakes/s, %.0f us of server CPU per handshake", rate, (total > 0 ? ticks / hz * 1e6 / total : 0) }'
}

port=$(free_port)
openssl s_server -accept "127.0.0.1:$port" -cert "$work/cert.pem" -key "$work/key.pem" -quiet \
  </dev/null >"$work/s_server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

echo "nproc $(nproc), $(openssl version), RSA-2048 self-signed, ${duration} s per run, loopback"
echo "openssl s_server: 1 client: $(measure 1)"
echo "openssl s_server: 4 clients: $(measure 4)"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

bin=${build:+$build/bench/velmora_bench}
if [ -n "$bin" ] && [ -x "$bin" ]; then
  TLS_STIME_SECONDS=$duration "$bin" --benchmark_filter='BM_TlsListenerSTime|BM_TlsHandshake' 2>/dev/null |
    awk '/^BM_TlsListenerSTime/ {
           n = $1; sub(/^BM_TlsListenerSTime\//, "", n); sub(/\/.*/, "", n)
           for (i = 1; i <= NF; ++i) {
             if ($i ~ /^handshakes_per_s=/) { v = $i; sub(/.*=/, "", v) }
             if ($i ~ /^server_cpu_us_per_handshake=/) { c = $i; sub(/.*=/, "", c) }
           }
           printf "velmora listener: %s client(s): %s handshakes/s, %s us of server CPU per handshake\n", n, v, c }
         /^BM_TlsHandshake/ {
           for (i = 1; i <= NF; ++i) if ($i ~ /^items_per_second=/) { v = $i; sub(/.*=/, "", v); sub(/\/s$/, "", v) }
           printf "in memory %s: %s handshakes/s\n", $1, v }'
else
  echo "velmora: pass the build directory (with velmora_bench) to measure the layer"
fi
