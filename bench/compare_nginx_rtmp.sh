#!/usr/bin/env bash
# Side-by-side RTMP fan-out: velmora against nginx-rtmp (Debian's nginx with
# libnginx-mod-rtmp, one worker, `live on`), the same load run against each
# alternately (A B A B ...) so that a noisy machine hits both alike. Prints
# each run, then per server and reader mode the Gbit delivered per server CPU
# second, the latency, the context switches per delivered message, the idle
# CPU before any client, the RSS after the players left, and the ratio.
#
# Usage: bash bench/compare_nginx_rtmp.sh BUILD_DIR
# Environment: PLAYERS (1000), DURATION (15), WARMUP (3), ROUNDS (2),
# READERS ("passes blocking": the tool's reader modes, each run in every
# round; passes is the fair one), THREADS (tool default), FLV (stream to use),
# SERVER_CPUS / TOOL_CPUS (taskset lists; default the lower and the upper
# half of the processors), IDLE (10: seconds of idle CPU measured before the
# first round), SETTLE (60: seconds after the last round before the final
# RSS), RTMP_ONLY (1: velmora's other services are off, as nginx-rtmp runs
# only RTMP; empty keeps them), NO_INSTALL=1 (never run apt-get; fail when
# nginx-rtmp is missing).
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
readers=${READERS:-passes blocking}
idle=${IDLE:-10}
settle=${SETTLE:-60}
cores=$(nproc)
half=$((cores / 2 > 0 ? cores / 2 : 1))
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
tool_cpus=${TOOL_CPUS:-$((half < cores ? half : 0))-$((cores - 1))}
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
taskset -c "$server_cpus" "$nginx_bin" -p "$RTMP_SCRATCH/nginx" -e "$RTMP_SCRATCH/nginx/error.log" -c "$RTMP_SCRATCH/nginx/nginx.conf" \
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
  RTMP_ONLY=${RTMP_ONLY-1} RTMP_TASKSET="$server_cpus" rtmp_start_velmora "$velmora" "$RTMP_SCRATCH/velmora" "$velmora_port"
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

# cpu_and_switches PID: "CPU-ticks context-switches" of every thread.
cpu_and_switches() {
  python3 - "$1" <<'PY'
import glob, sys
pid = sys.argv[1]
stat = open(f"/proc/{pid}/stat").read()
fields = stat[stat.rindex(")") + 2:].split()
ticks = int(fields[11]) + int(fields[12])
switches = 0
for path in glob.glob(f"/proc/{pid}/task/*/status"):
    try:
        for line in open(path):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    except OSError:
        pass
print(ticks, switches)
PY
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
pid_of() { if [ "$1" = velmora ]; then echo "$VELMORA_PID"; else echo "$nginx_worker"; fi; }

echo "A/B: ${servers[*]}, $rounds rounds, readers: $readers, $players players, ${duration} s windows, $cores cores;" \
  "servers on cpus $server_cpus, load tool on cpus $tool_cpus"
results="$RTMP_SCRATCH/results.txt"
: >"$results"
tick=$(getconf CLK_TCK)
# Idle: no client at all, both servers up.
sleep 2
for server in "${servers[@]}"; do
  pid=$(pid_of "$server")
  read -r t0 s0 < <(cpu_and_switches "$pid")
  echo "IDLE_START label=$server rss_kib=$(rss_kib "$pid")" >>"$results"
  sleep "$idle"
  read -r t1 s1 < <(cpu_and_switches "$pid")
  echo "IDLE label=$server seconds=$idle cores=$(python3 -c "print(($t1-$t0)/$tick/$idle)")" \
    "switches_per_s=$(python3 -c "print(($s1-$s0)/$idle)")" | tee -a "$results"
done
limit=$((duration + warmup + players / 100 + 90))
for ((round = 1; round <= rounds; round++)); do
  for reader in $readers; do
    for server in "${servers[@]}"; do
      if [ "$server" = velmora ]; then port=$velmora_port; else port=$nginx_port; fi
      pid=$(pid_of "$server")
      args=(--flv "$flv" --url "rtmp://127.0.0.1:$port/live/ab$round$reader" --players "$players"
            --duration "$duration" --warmup "$warmup" --server-pid "$pid" --label "$server" --reader "$reader")
      [ -n "${THREADS:-}" ] && args+=(--threads "$THREADS")
      echo "== round $round, $reader readers: $server"
      out=$(timeout "$limit" taskset -c "$tool_cpus" "$tool" "${args[@]}" 2>&1) || true
      echo "$out"
      grep '^RESULT ' <<<"$out" >>"$results" || echo "RESULT label=$server reader=$reader failed=run" >>"$results"
      sleep 5  # the last run's players are gone before the next starts
      echo "AFTER label=$server round=$round reader=$reader rss_kib=$(rss_kib "$pid")" | tee -a "$results"
    done
  done
done
echo "waiting ${settle} s after the last players left"
sleep "$settle"
for server in "${servers[@]}"; do
  echo "SETTLED label=$server seconds=$settle rss_kib=$(rss_kib "$(pid_of "$server")")" | tee -a "$results"
done

python3 - "$results" <<'EOF'
import math, statistics, sys

runs, idle, rss = {}, {}, {}
for line in open(sys.argv[1]):
    words = line.split()
    if not words:
        continue
    fields = dict(item.split("=", 1) for item in words[1:] if "=" in item)
    label = fields.get("label", "?")
    if words[0] == "RESULT":
        runs.setdefault((label, fields.get("reader", "passes")), []).append(fields)
    elif words[0] == "IDLE":
        idle[label] = fields
    elif words[0] in ("IDLE_START", "AFTER", "SETTLED"):
        rss.setdefault(label, []).append((words[0], int(fields.get("rss_kib") or 0)))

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
for (label, reader), items in runs.items():
    s = {key: median(number(r, key) for r in items)
         for key in ("gbit_per_cpu_s", "gbps", "cpu_s", "p50_ms", "p99_ms", "switches_per_msg")}
    s["rss_per_player_kib"] = max((number(r, "rss_per_player_kib") for r in items), default=math.nan)
    s["rss_peak_mib"] = max((number(r, "rss_peak_kib") for r in items), default=math.nan) / 1024
    s["media_min"] = min((number(r, "media") for r in items), default=math.nan)
    s["stalled_max"] = max((number(r, "stalled") for r in items), default=math.nan)
    s["players"] = max((number(r, "players") for r in items), default=math.nan)
    runs_text = " ".join(f"{number(r, 'gbit_per_cpu_s'):.2f}" for r in items)
    summary[(label, reader)] = s
    print(f"{label:8s} {reader:8s} {s['gbit_per_cpu_s']:7.3f} Gbit per CPU s (runs: {runs_text})  "
          f"{s['gbps']:6.3f} Gbit/s  {s['cpu_s']:6.2f} CPU s  p50 {s['p50_ms']:.3f} ms p99 {s['p99_ms']:.3f} ms  "
          f"{s['switches_per_msg']:.4f} switches/msg  peak RSS {s['rss_peak_mib']:.1f} MiB "
          f"({s['rss_per_player_kib']:.1f} KiB/player)  media {s['media_min']:.0f}/{s['players']:.0f}  "
          f"stalled {s['stalled_max']:.0f}")
for label, fields in idle.items():
    print(f"{label:8s} idle: {float(fields['cores']):.4f} of a core, {float(fields['switches_per_s']):.0f} switches/s")
for label, points in rss.items():
    print(f"{label:8s} RSS MiB: " + ", ".join(f"{kind.lower()} {kib / 1024:.1f}" for kind, kib in points))

for reader in ("passes", "blocking"):
    v, n = summary.get(("velmora", reader)), summary.get(("nginx", reader))
    if not v or not n:
        continue
    ratio = v["gbit_per_cpu_s"] / n["gbit_per_cpu_s"] if n["gbit_per_cpu_s"] > 0 else math.nan
    switch_ratio = v["switches_per_msg"] / n["switches_per_msg"] if n["switches_per_msg"] > 0 else math.nan
    print(f"{reader} readers: ratio velmora/nginx-rtmp Gbit per CPU second {ratio:.2f}, "
          f"context switches per message {switch_ratio:.2f}x nginx-rtmp's")
    if reader != "passes":
        continue
    points = dict(rss.get("velmora", []))
    start, settled = points.get("IDLE_START", math.nan), points.get("SETTLED", math.nan)
    checks = [
        ("every player received media", v["media_min"] == v["players"]),
        ("no player stalled", v["stalled_max"] == 0),
        ("Gbit per CPU second >= nginx-rtmp", ratio >= 1),
        ("latency p50 < 2 ms", v["p50_ms"] < 2),
        ("latency p99 < 10 ms", v["p99_ms"] < 10),
        ("context switches per message <= 2x nginx-rtmp", switch_ratio <= 2),
        ("idle < 0.01 of a core", float(idle.get("velmora", {}).get("cores", "nan")) < 0.01),
        ("RSS within 10 MiB of its start after the players left", settled - start <= 10 * 1024),
        ("RSS growth per player < 64 KiB", v["rss_per_player_kib"] < 64),
    ]
    for text, ok in checks:
        print(f"  bar: {text}: {'met' if ok else 'NOT met'}")
EOF
