#!/usr/bin/python3
"""Login load on the conferencing channel: starts `velmora start` in a
scratch folder with HTTPS on a self-signed certificate, registers N users,
then logs all N in at once over N concurrent wss connections and reports
logins per second, reply latency percentiles (request sent -> login reply,
after the three pushes) and the server's RSS per logged-in user.

    bench/conference_login_load.py --velmora build-bench/desktop/velmora [--users 500]

Loopback only; every phase is bounded in time."""
import argparse
import asyncio
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proof(uid, password):
    md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
    return md5(md5(str(uid)) + password)


async def register_all(url, context, count):
    ids = []
    for i in range(count):
        async with websockets.connect(url, ssl=context, ping_interval=None) as ws:
            await ws.send(json.dumps({"msg": "register", "data": {"name": "u%d" % i, "pwd": "pw", "sex": 1}}))
            ids.append(json.loads(await asyncio.wait_for(ws.recv(), 10))["data"]["id"])
    return ids


async def login_all(url, context, ids, pid):
    rss_idle = rss_kib(pid)
    sockets = [await websockets.connect(url, ssl=context, ping_interval=None, max_size=None) for _ in ids]
    rss_before = rss_kib(pid)
    latencies = []

    async def one(ws, uid):
        start = time.perf_counter()
        await ws.send(json.dumps({"msg": "login", "data": {"id": uid, "password": proof(uid, "pw")}}))
        for _ in range(4):
            last = json.loads(await asyncio.wait_for(ws.recv(), 30))
        assert last["msg"] == "login" and last["code"] == "0", last
        latencies.append(time.perf_counter() - start)

    begin = time.perf_counter()
    await asyncio.gather(*(one(ws, uid) for ws, uid in zip(sockets, ids)))
    elapsed = time.perf_counter() - begin
    await asyncio.sleep(0.5)
    rss_after = rss_kib(pid)
    for ws in sockets:
        await ws.close()
    return elapsed, sorted(latencies), rss_idle, rss_before, rss_after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--users", type=int, default=500)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="velmora-conf-load-")
    proc = None
    try:
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True, timeout=60)
        port = free_port()
        with open(os.path.join(folder, "config.xml"), "w") as f:
            f.write("<config><rtmp><port>%d</port></rtmp><http><port>%d</port><sport>%d</sport><ssl>true</ssl>"
                    "</http><rtsp><enable>false</enable></rtsp><srt><enable>false</enable></srt>"
                    "<sip><enable>false</enable></sip><ssl><serverkey>%s</serverkey><servercert>%s</servercert>"
                    "</ssl></config>" % (free_port(), free_port(), port, key, cert))
        binary = os.path.join(folder, "velmora")
        shutil.copy(args.velmora, binary)
        log = open(os.path.join(folder, "out.txt"), "wb")
        proc = subprocess.Popen([binary, "start"], cwd=folder, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, VELMORA_LOG_STDERR="1"))
        deadline = time.time() + 30
        while b"rtc-manager started(" not in open(os.path.join(folder, "out.txt"), "rb").read():
            if time.time() > deadline or proc.poll() is not None:
                sys.exit("velmora did not start")
            time.sleep(0.1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(cert)
        context.check_hostname = False
        url = "wss://127.0.0.1:%d/webrtc/socket" % port
        ids = asyncio.run(asyncio.wait_for(register_all(url, context, args.users), 300))
        elapsed, lat, idle, before, after = asyncio.run(asyncio.wait_for(login_all(url, context, ids, proc.pid), 300))
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        print("users %d: %.0f logins/s, latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
              "RSS %.0f KiB idle, %.0f KiB connected, %.0f KiB logged in: %.1f KiB per wss connection, "
              "%.1f KiB more per logged-in user"
              % (len(lat), len(lat) / elapsed, pick(0.5), pick(0.99), lat[-1] * 1000, idle, before, after,
                 (before - idle) / len(lat), (after - before) / len(lat)))
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
