#!/usr/bin/env bash
# What `velmora start` costs with no client at all, per thread: starts the
# server from a scratch copy with every service on (free loopback ports, the
# config load_rtmp.sh writes; RTMP_ONLY=1 switches the others off), waits
# WAIT seconds for start-up to settle, then samples every thread's run time
# and context switches over SECONDS and prints, per thread name, the fraction
# of a core and the switches per second, heaviest first, and the process
# total.
#
# Usage: bash bench/idle_threads.sh BUILD_DIR
# Environment: WAIT (5), SECONDS_IDLE (20), RTMP_ONLY, RTMP_TASKSET.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/load_rtmp.sh
source "$here/load_rtmp.sh"

build=${1:?usage: bench/idle_threads.sh BUILD_DIR}
build=$(cd "$build" && pwd)
velmora="$build/desktop/velmora"
[ -x "$velmora" ] || { echo "no $velmora: build the velmora target first" >&2; exit 1; }
wait_s=${WAIT:-5}
window=${SECONDS_IDLE:-20}

RTMP_SCRATCH=$(mktemp -d /tmp/velmora-idle.XXXXXX)
VELMORA_PID=
trap 'rtmp_stop_pid "$VELMORA_PID"; rm -rf "$RTMP_SCRATCH"' EXIT
port=$(rtmp_free_port)
rtmp_start_velmora "$velmora" "$RTMP_SCRATCH" "$port"
if ! rtmp_wait_port "$port" 15 "$VELMORA_PID"; then
  echo "idle_threads: velmora did not listen on 127.0.0.1:$port" >&2
  tail -n 20 "$RTMP_SCRATCH/velmora.out" >&2 || true
  exit 1
fi
sleep "$wait_s"

python3 - "$VELMORA_PID" "$window" <<'PY'
import collections, glob, os, sys, time

pid, window = sys.argv[1], float(sys.argv[2])


def threads():
    """tid -> (name, CPU ns, voluntary switches, involuntary switches)"""
    seen = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            stat = open(f"{task}/stat").read()
            status = open(f"{task}/status").read()
            # The scheduler's own run time (ns): utime and stime are sampled
            # at the clock tick, which a thread woken by a timer meets more
            # often than chance.
            run_ns = int(open(f"{task}/schedstat").read().split()[0])
        except OSError:
            continue  # the thread ended between the listing and the read
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        switches = {}
        for line in status.splitlines():
            key, _, value = line.partition(":")
            if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                switches[key] = int(value)
        seen[os.path.basename(task)] = (name, run_ns,
                                        switches.get("voluntary_ctxt_switches", 0),
                                        switches.get("nonvoluntary_ctxt_switches", 0))
    return seen


before, started = threads(), time.monotonic()
time.sleep(window)
after = threads()
elapsed = time.monotonic() - started

per_name = collections.defaultdict(lambda: [0, 0, 0, 0])  # threads, ns, voluntary, involuntary
for tid, (name, ns, vol, invol) in after.items():
    _, ns0, vol0, invol0 = before.get(tid, (name, 0, 0, 0))
    row = per_name[name]
    row[0] += 1
    row[1] += ns - ns0
    row[2] += vol - vol0
    row[3] += invol - invol0

rows = sorted(per_name.items(), key=lambda item: (-(item[1][2] + item[1][3]), -item[1][1], item[0]))
print(f"idle {elapsed:.1f} s, pid {pid}, {len(after)} threads")
print(f"{'thread':18s} {'n':>3s} {'core':>8s} {'switches/s':>11s} {'(vol/invol)':>14s}")
switches_total = ns_total = 0
for name, (count, ns, vol, invol) in rows:
    switches_total += vol + invol
    ns_total += ns
    print(f"{name:18s} {count:3d} {ns / 1e9 / elapsed:8.4f} {(vol + invol) / elapsed:11.1f}"
          f" {vol / elapsed:7.1f}/{invol / elapsed:<6.1f}")
# Threads that ended during the window are not in the sum (none, when idle).
print(f"TOTAL cores={ns_total / 1e9 / elapsed:.4f} switches_per_s={switches_total / elapsed:.1f}"
      f" threads={len(after)}")
PY
