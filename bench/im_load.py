"""IM service load (part of `make bench` through bench/load_im.sh): echo
round trips over CONNECTIONS TCP connections, each with one request in
flight, for DURATION seconds (messages per second and latency percentiles),
then a file download over TCP and over UDP (MB/s). The client is one Python
process: it is the limit long before the server on a fast machine, and the
figures say so when the server's CPU time is far below the wall time."""
import argparse
import asyncio
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import test_im as im  # noqa: E402


async def echo_client(port, payload, stop, samples, counts):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    frame = im.frame(2, payload)
    need = len(frame)
    while not stop.is_set():
        t0 = time.perf_counter()
        writer.write(frame)
        await reader.readexactly(need)
        samples.append(time.perf_counter() - t0)
        counts[0] += 1
    writer.close()


async def echo_load(port, connections, seconds, size):
    stop = asyncio.Event()
    samples, counts = [], [0]
    payload = b"x" * size
    tasks = [asyncio.create_task(echo_client(port, payload, stop, samples, counts)) for _ in range(connections)]
    await asyncio.sleep(seconds)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    samples.sort()
    pct = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1e3 if samples else float("nan")
    return counts[0] / seconds, pct(0.5), pct(0.99)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tcp", type=int, required=True)
    p.add_argument("--udp", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--file", required=True, help="name below the server's ims folder")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--duration", type=float, default=10)
    a = p.parse_args()

    cpu0 = cpu_seconds(a.pid)
    rate, p50, p99 = asyncio.run(echo_load(a.tcp, a.connections, a.duration, 64))
    cpu = cpu_seconds(a.pid) - cpu0
    print("echo: %d connections, 64-byte payload: %.0f msg/s, p50 %.2f ms, p99 %.2f ms, server CPU %.2f s in %.0f s"
          % (a.connections, rate, p50, p99, cpu, a.duration))
    for udp in (False, True):
        c = im.Conn(a.tcp, a.udp, udp)
        cpu0 = cpu_seconds(a.pid)
        t0 = time.perf_counter()
        data = im.download(c, 7000 + udp, 1, a.file, a.size)
        wall = time.perf_counter() - t0
        cpu = cpu_seconds(a.pid) - cpu0
        assert len(data) == a.size
        print("download over %s: %.1f MB in %.2f s, %.1f MB/s, server CPU %.2f s"
              % ("udp" if udp else "tcp", a.size / 1e6, wall, a.size / 1e6 / wall, cpu))
        c.close()


if __name__ == "__main__":
    main()
