#!/usr/bin/env bash
# Side-by-side RTMP fan-out: velmora against nginx-rtmp (Debian's nginx with
# libnginx-mod-rtmp, one worker, `live on`), the same load run against each
# alternately (A B A B ...) so that a noisy machine hits both alike. Prints
# each run, then per server the Gbit delivered per server CPU second, the
# latency, the peak RSS, and the ratio of the two.
#
# Usage: bash bench/compare_nginx_rtmp.sh BUILD_DIR
# Environment: PLAYERS (1000), DURATION (15), WARMUP (3), ROUNDS (2),
# THREADS (tool default), FLV (stream to use), NO_INSTALL=1 (never run
# apt-get; fail when nginx-rtmp is missing).
#
# Installs nginx and libnginx-mod-rtmp with apt-get when they are missing
# (root or sudo needed). Both servers listen on free loopback ports in
# scratch folders and are stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=load_rtmp.sh
source "$here/load_rtmp.sh"

build=${1:?usage: bench/compare_nginx_rtmp.sh BUILD_DIR}
build=$(cd "$build" && pwd)
players=${PLAYERS:-1000}
duration=${DURATION:-15}
warmup=${WARMUP:-3}
rounds=${ROUNDS:-2}
tool="$build/bench/rtmp_load"
velmora="$build/desktop/velmora"
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so

if [ ! -x "$tool" ]; then
  echo "no $tool: configure with -DVELMORA_BENCH=ON and build first" >&2
  exit 1
fi

install_nginx_rtmp() {
  if command -v nginx >/dev/null && [ -e "$nginx_module" ]; then return 0; fi
  if [ -n "${NO_INSTALL:-}" ]; then
    echo "nginx-rtmp is not installed (apt-get install nginx libnginx-mod-rtmp)" >&2
    return 1
  fi
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing nginx and libnginx-mod-rtmp"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nginx libnginx-mod-rtmp >/dev/null
}
install_nginx_rtmp
nginx_bin=$(command -v nginx)

RTMP_SCRATCH=$(mktemp -d /tmp/velmora-compare-rtmp.XXXXXX)
VELMORA_PID=
NGINX_PID=
trap 'rtmp_stop_pid "$VELMORA_PID"; rtmp_stop_pid "$NGINX_PID"; rm -rf "$RTMP_SCRATCH"' EXIT

flv=${FLV:-$build/bench/rtmp_load_stream.flv}
rtmp_make_stream "$flv"

# nginx-rtmp: master in the foreground of its own background job, one worker,
# every path inside the scratch folder.
nginx_port=$(rtmp_free_port)
mkdir -p "$RTMP_SCRATCH/nginx"
cat >"$RTMP_SCRATCH/nginx/nginx.conf" <<EOF
load_module $nginx_module;
worker_processes 1;
daemon off;
pid $RTMP_SCRATCH/nginx/nginx.pid;
error_log $RTMP_SCRATCH/nginx/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
rtmp {
  server {
    listen 127.0.0.1:$nginx_port;
    chunk_size 4096;
    application live { live on; }
  }
}
EOF
"$nginx_bin" -p "$RTMP_SCRATCH/nginx" -e "$RTMP_SCRATCH/nginx/error.log" -c "$RTMP_SCRATCH/nginx/nginx.conf" \
  >"$RTMP_SCRATCH/nginx/out.txt" 2>&1 &
NGINX_PID=$!
if ! rtmp_wait_port "$nginx_port" 10 "$NGINX_PID"; then
  echo "nginx-rtmp did not start:" >&2
  cat "$RTMP_SCRATCH/nginx/out.txt" "$RTMP_SCRATCH/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi
# The worker does the work; its pid gives the CPU time and the RSS.
nginx_worker=
for ((i = 0; i < 50; i++)); do
  nginx_worker=$(pgrep -P "$NGINX_PID" | head -n 1 || true)
  [ -n "$nginx_worker" ] && break
  sleep 0.1
done
[ -n "$nginx_worker" ] || { echo "no nginx worker process" >&2; exit 1; }

servers=(nginx)
velmora_port=
if [ -x "$velmora" ]; then
  velmora_port=$(rtmp_free_port)
  mkdir -p "$RTMP_SCRATCH/velmora"
  rtmp_start_velmora "$velmora" "$RTMP_SCRATCH/velmora" "$velmora_port"
  if rtmp_wait_port "$velmora_port" 10 "$VELMORA_PID"; then
    servers=(velmora nginx)
  else
    echo "velmora does not serve RTMP yet (nothing listens on 127.0.0.1:$velmora_port); measuring nginx-rtmp only"
    rtmp_stop_pid "$VELMORA_PID"
    VELMORA_PID=
  fi
else
  echo "no $velmora; measuring nginx-rtmp only"
fi

echo "A/B: ${servers[*]}, $rounds rounds, $players players, ${duration} s windows, $(nproc) cores"
results="$RTMP_SCRATCH/results.txt"
: >"$results"
limit=$((duration + warmup + players / 100 + 90))
for ((round = 1; round <= rounds; round++)); do
  for server in "${servers[@]}"; do
    if [ "$server" = velmora ]; then
      port=$velmora_port pid=$VELMORA_PID
    else
      port=$nginx_port pid=$nginx_worker
    fi
    args=(--flv "$flv" --url "rtmp://127.0.0.1:$port/live/ab$round" --players "$players" --duration "$duration"
          --warmup "$warmup" --server-pid "$pid" --label "$server")
    [ -n "${THREADS:-}" ] && args+=(--threads "$THREADS")
    echo "== round $round: $server"
    out=$(timeout "$limit" "$tool" "${args[@]}" 2>&1) || true
    echo "$out"
    grep '^RESULT ' <<<"$out" >>"$results" || echo "RESULT label=$server failed=run" >>"$results"
    sleep 2  # let the last run's connections close before the next
  done
done

python3 - "$results" <<'EOF'
import math, statistics, sys

runs = {}
for line in open(sys.argv[1]):
    fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
    runs.setdefault(fields.get("label", "?"), []).append(fields)

def number(run, key):
    try:
        return float(run[key])
    except (KeyError, ValueError):
        return math.nan

def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan

summary = {}
print("== summary (median over rounds; RSS: the largest)")
for label, items in runs.items():
    s = {key: median(number(r, key) for r in items)
         for key in ("gbit_per_cpu_s", "gbps", "cpu_s", "p50_ms", "p99_ms")}
    # Later rounds start from the RSS the first one left behind: the largest
    # growth is the one that says what a player costs.
    s["rss_per_player_kib"] = max((number(r, "rss_per_player_kib") for r in items), default=math.nan)
    s["rss_peak_mib"] = max((number(r, "rss_peak_kib") for r in items), default=math.nan) / 1024
    s["media_min"] = min((number(r, "media") for r in items), default=math.nan)
    s["stalled_max"] = max((number(r, "stalled") for r in items), default=math.nan)
    s["players"] = max((number(r, "players") for r in items), default=math.nan)
    summary[label] = s
    print(f"{label:8s} {s['gbit_per_cpu_s']:8.3f} Gbit per CPU s  {s['gbps']:6.3f} Gbit/s  "
          f"{s['cpu_s']:6.2f} CPU s  latency p50 {s['p50_ms']:.3f} ms p99 {s['p99_ms']:.3f} ms  "
          f"peak RSS {s['rss_peak_mib']:.1f} MiB ({s['rss_per_player_kib']:.1f} KiB/player)  "
          f"media {s['media_min']:.0f}/{s['players']:.0f}  stalled {s['stalled_max']:.0f}")

if "velmora" in summary and "nginx" in summary:
    v, n = summary["velmora"], summary["nginx"]
    ratio = v["gbit_per_cpu_s"] / n["gbit_per_cpu_s"] if n["gbit_per_cpu_s"] > 0 else math.nan
    print(f"ratio velmora/nginx-rtmp Gbit per CPU second: {ratio:.2f} (bar: >= 3)")
    checks = [
        ("every player received media", v["media_min"] == v["players"]),
        ("no player stalled", v["stalled_max"] == 0),
        ("Gbit per CPU second >= 3x nginx-rtmp", ratio >= 3),
        ("latency p50 < 2 ms", v["p50_ms"] < 2),
        ("latency p99 < 10 ms", v["p99_ms"] < 10),
        ("RSS growth per player < 64 KiB", v["rss_per_player_kib"] < 64),
    ]
    for text, ok in checks:
        print(f"  bar: {text}: {'met' if ok else 'NOT met'}")
EOF
