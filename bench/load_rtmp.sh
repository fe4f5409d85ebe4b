#!/usr/bin/env bash
# RTMP fan-out load against `velmora start` (part of `make bench`): one
# publisher and PLAYERS players of one 2 Mbit/s stream on a loopback port,
# measured for DURATION seconds by the rtmp_load tool.
#
# Usage: bash bench/load_rtmp.sh BUILD_DIR
# Environment: PLAYERS (100), DURATION (15), WARMUP (3), THREADS (tool
# default), READER (passes or blocking; passes), RTMP_ONLY=1 (every other
# service off), FLV (a stream to use instead of the generated one).
#
# When velmora does not listen for RTMP (the service is not built yet), the
# script says so and exits 0. bench/compare_nginx_rtmp.sh sources this file
# for its helpers.
set -euo pipefail

# A free loopback TCP port (the kernel's choice; closed again at once).
rtmp_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# rtmp_wait_port PORT SECONDS PID: 0 once something accepts on the port,
# 1 when the time passes or the process PID exits first.
rtmp_wait_port() {
  local port=$1 seconds=$2 pid=$3 i
  for ((i = 0; i < seconds * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    # bash's own /dev/tcp: a refused connect costs no process start.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# rtmp_make_stream FILE: the test stream (libx264 2 Mbit/s, 30 fps, GOP 2 s,
# AAC 128 kbit/s, 20 s of 720p test pattern), made once and kept.
rtmp_make_stream() {
  local out=$1
  [ -s "$out" ] && return 0
  echo "making the test stream $out"
  timeout 120 ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 20 \
    -c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 4M -g 60 -keyint_min 60 -sc_threshold 0 \
    -pix_fmt yuv420p -c:a aac -b:a 128k -ar 44100 -f flv "$out.tmp"
  mv "$out.tmp" "$out"
}

# rtmp_start_velmora BINARY DIR PORT: runs `velmora start` from a copy of the
# binary in DIR (it creates its folders beside itself) with a generated
# config.xml; the other services get free ports so they cannot collide with
# anything. Sets VELMORA_PID.
rtmp_start_velmora() {
  local binary=$1 dir=$2 port=$3
  cp "$binary" "$dir/velmora"
  # Only the RTMP fan-out is measured: the per-stream HTTP-FLV/HLS/DASH/RTSP
  # outputs are switched off so the figure compares like with like.
  # RTMP_ONLY=1 also switches the other services off (the comparison with a
  # server that only does RTMP: their threads' wake-ups and CPU are not the
  # fan-out's).
  local others=true
  [ -n "${RTMP_ONLY:-}" ] && others=false
  cat >"$dir/config.xml" <<EOF
<config>
  <rtmp><ip>127.0.0.1</ip><port>$port</port><hasflv>false</hasflv><hashls>false</hashls><hasdash>false</hasdash><hasrtsp>false</hasrtsp><hassrt>false</hassrt></rtmp>
  <http><port>$(rtmp_free_port)</port><sport>$(rtmp_free_port)</sport><enable>$others</enable></http>
  <rtsp><port>$(rtmp_free_port)</port><enable>$others</enable></rtsp>
  <srt><port>$(rtmp_free_port)</port><enable>$others</enable></srt>
  <rtc><port>$(rtmp_free_port)</port><enable>$others</enable></rtc>
  <ims><tcpport>$(rtmp_free_port)</tcpport><udpport>$(rtmp_free_port)</udpport><enable>$others</enable></ims>
  <sip><port>$(rtmp_free_port)</port><enable>$others</enable></sip>
</config>
EOF
  # RTMP_TASKSET: a processor list to keep the server on (taskset -c).
  if [ -n "${RTMP_TASKSET:-}" ]; then
    (cd "$dir" && exec taskset -c "$RTMP_TASKSET" ./velmora start >"$dir/velmora.out" 2>&1) &
  else
    (cd "$dir" && exec ./velmora start >"$dir/velmora.out" 2>&1) &
  fi
  VELMORA_PID=$!
}

# rtmp_stop_pid PID: SIGTERM, up to 15 s, then SIGKILL. Only for processes
# this script started.
rtmp_stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# rtmp_result_field LINE KEY: one key=value of the tool's RESULT line.
rtmp_result_field() {
  local line=$1 key=$2
  sed -n "s/.* $key=\([^ ]*\).*/\1/p" <<<" $line"
}

rtmp_load_main() {
  local build=${1:?usage: bench/load_rtmp.sh BUILD_DIR}
  build=$(cd "$build" && pwd)
  local tool="$build/bench/rtmp_load" velmora="$build/desktop/velmora"
  if [ ! -x "$tool" ]; then
    echo "no $tool: configure with -DVELMORA_BENCH=ON and build first" >&2
    return 1
  fi
  if [ ! -x "$velmora" ]; then
    echo "load_rtmp: no $velmora; skipping the RTMP load test"
    return 0
  fi
  local flv=${FLV:-$build/bench/rtmp_load_stream.flv}
  rtmp_make_stream "$flv"

  # Globals: the EXIT trap runs after this function has returned.
  RTMP_SCRATCH=$(mktemp -d /tmp/velmora-load-rtmp.XXXXXX)
  VELMORA_PID=
  trap 'rtmp_stop_pid "$VELMORA_PID"; rm -rf "$RTMP_SCRATCH"' EXIT
  local port
  port=$(rtmp_free_port)
  rtmp_start_velmora "$velmora" "$RTMP_SCRATCH" "$port"
  if ! rtmp_wait_port "$port" 10 "$VELMORA_PID"; then
    echo "load_rtmp: velmora does not serve RTMP yet (nothing listens on 127.0.0.1:$port); skipping"
    tail -n 5 "$RTMP_SCRATCH/velmora.out" 2>/dev/null | sed 's/^/  velmora: /' || true
    return 0
  fi
  local args=(--flv "$flv" --url "rtmp://127.0.0.1:$port/live/bench" --players "${PLAYERS:-100}"
              --duration "${DURATION:-15}" --warmup "${WARMUP:-3}" --server-pid "$VELMORA_PID" --label velmora
              --reader "${READER:-passes}")
  [ -n "${THREADS:-}" ] && args+=(--threads "$THREADS")
  local limit=$(( ${DURATION:-15} + ${WARMUP:-3} + ${PLAYERS:-100} / 100 + 90 ))
  timeout "$limit" "$tool" "${args[@]}"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  rtmp_load_main "$@"
fi
