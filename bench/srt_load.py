"""SRT fan-out against `velmora start`: one BITRATE MPEG-TS publisher
(ffmpeg, paced with -re) and PLAYERS srt-live-transmit players of the same
stream on loopback, measured over DURATION seconds: CPU of each of the
server's threads (the "srt:server" listener thread relays the publisher's
datagrams), the process, and every player's SRT counters (packets received,
lost, dropped). The baseline is srt-live-transmit relaying the same stream
to one player, which is what one relay process per player would cost.

Usage: python3 bench/srt_load.py BUILD_DIR
Environment: PLAYERS (50), DURATION (20), BITRATE (10M)."""
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import velmora_harness as h  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def make_stream(path, bitrate):
    if os.path.exists(path) and os.path.getsize(path) > 0:
        return
    video = int(bitrate.rstrip("M")) * 9 // 10
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", f"{video}M", "-maxrate", f"{video}M", "-bufsize", "2M", "-g", "50",
                    "-muxrate", bitrate, "-f", "mpegts", path + ".tmp.ts"], check=True, timeout=300)
    os.rename(path + ".tmp.ts", path)


def thread_times(pid):
    """Thread name -> CPU seconds, summed over threads of the same name."""
    out = {}
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            text = open(stat).read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS
    return out


def process_time(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def last_stats(path):
    packets = lost = dropped = 0
    try:
        lines = [line for line in open(path) if line.startswith("{")]
    except OSError:
        return 0, 0, 0
    if lines:
        recv = json.loads(lines[-1])["recv"]
        packets, lost, dropped = recv["packets"], recv["packetsLost"], recv["packetsDropped"]
    return packets, lost, dropped


def players_for(url, count, folder, tag):
    procs = []
    for i in range(count):
        stats = os.path.join(folder, f"{tag}{i}.json")
        procs.append((subprocess.Popen(["srt-live-transmit", "-q", "-s:100", "-pf:json", "-f", f"-statsout:{stats}",
                                        url, "file://con"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL), stats))
    return procs


def measure(pid, duration, warmup):
    time.sleep(warmup)
    threads0, process0, begin = thread_times(pid), process_time(pid), time.time()
    time.sleep(duration)
    threads1, process1, elapsed = thread_times(pid), process_time(pid), time.time() - begin
    busy = {name: (threads1.get(name, 0) - threads0.get(name, 0)) / elapsed * 100 for name in threads1}
    return busy, (process1 - process0) / elapsed * 100


def report(label, players, busy, total):
    packets = lost = dropped = 0
    for proc, stats in players:
        p, l, d = last_stats(stats)
        packets, lost, dropped = packets + p, lost + l, dropped + d
    top = sorted(busy.items(), key=lambda item: -item[1])[:8]
    print(f"{label}: process CPU {total:.1f} %; busiest threads: " +
          ", ".join(f"{name} {value:.1f} %" for name, value in top))
    print(f"{label}: {len(players)} players received {packets} packets, lost {lost}, dropped {dropped}")


def stop(procs):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
    for proc in procs:
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
    binary = os.path.join(build, "desktop", "velmora")
    players = int(os.environ.get("PLAYERS", "50"))
    duration = int(os.environ.get("DURATION", "20"))
    bitrate = os.environ.get("BITRATE", "10M")
    stream = os.path.join(build, "bench", f"srt_load_{bitrate}.ts")
    os.makedirs(os.path.dirname(stream), exist_ok=True)
    make_stream(stream, bitrate)
    publish = ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", stream, "-c", "copy",
               "-f", "mpegts"]

    # Baseline: srt-live-transmit relaying to one player.
    with tempfile.TemporaryDirectory() as folder:
        source, sink = h.free_port(h.socket.SOCK_DGRAM), h.free_port(h.socket.SOCK_DGRAM)
        relay = subprocess.Popen(["srt-live-transmit", "-q", f"srt://127.0.0.1:{source}?mode=listener",
                                  f"srt://127.0.0.1:{sink}?mode=listener"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        player = players_for(f"srt://127.0.0.1:{sink}", 1, folder, "base")
        time.sleep(0.5)
        publisher = subprocess.Popen(publish + [f"srt://127.0.0.1:{source}?pkt_size=1316"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        busy, total = measure(relay.pid, duration, 3)
        report("srt-live-transmit 1:1", player, busy, total)
        stop([publisher] + [p for p, _ in player] + [relay])

    config = f"<config><rtmp><port>{h.free_port()}</port><hasflv>false</hasflv><hashls>false</hashls>" \
             "<hasdash>false</hasdash><hasrtsp>false</hasrtsp></rtmp></config>"
    with h.Velmora(binary, config) as v, tempfile.TemporaryDirectory() as folder:
        v.start()
        deadline = time.time() + 20
        while "the srt server ip:" not in v.output() and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        base = f"srt://127.0.0.1:{v.srt_port}?streamid="
        publisher = subprocess.Popen(publish + [base + "live/bench,m=publisher&pkt_size=1316"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        watching = players_for(base + "live/bench,m=player", players, folder, "p")
        busy, total = measure(v.proc.pid, duration, 5)
        report(f"velmora 1:{players}", watching, busy, total)
        if v.proc.poll() is not None or total == 0:
            print("velmora did not serve: " + v.output()[-1500:])
        stop([publisher] + [p for p, _ in watching])
        v.stop()


if __name__ == "__main__":
    main()
