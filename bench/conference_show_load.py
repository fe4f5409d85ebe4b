#!/usr/bin/python3
"""One room, one show, N watchers: a python3-aiortc publisher sends a
synthetic VP8 picture (320x240, 30 fps) into a live room through on_show and
whip_show; N aiortc watchers take the show with watch_show (mode 1) and whep_show:
aiortc looks for "a=ice-lite" only among the session lines, while the
server writes it into each media section: answering the server's offer, aiortc
stays the controlled side, nobody nominates a pair, and ICE never completes.
Reports the server's CPU with the publisher alone and with N watchers (the
difference per watcher) and each watcher's RTP loss from sequence-number gaps
over the measured window.

    bench/conference_show_load.py --velmora build-test/desktop/velmora [--watchers 20] [--seconds 15]

Loopback only; every phase is bounded in time."""
import argparse
import asyncio
import fractions
import json
import os
import ssl
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import velmora_harness as h  # noqa: E402
from conference_e2e_util import make_certificate, https_config, wait_started  # noqa: E402

import websockets  # noqa: E402
import aioice.ice  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402
from aiortc.rtcdtlstransport import RTCDtlsTransport  # noqa: E402
from av import VideoFrame  # noqa: E402

# The server's candidates are on loopback.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

RECEIVED = {}  # dtls transport -> {ssrc: [sequence numbers]}
COUNTING = [False]
_original = RTCDtlsTransport._handle_rtp_data


async def _recording(self, data, arrival_time_ms):
    if COUNTING[0] and len(data) >= 12:
        seq, = struct.unpack("!H", data[2:4])
        ssrc, = struct.unpack("!I", data[8:12])
        RECEIVED.setdefault(id(self), {}).setdefault(ssrc, []).append(seq)
    await _original(self, data, arrival_time_ms)


RTCDtlsTransport._handle_rtp_data = _recording


class Pattern(VideoStreamTrack):
    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = VideoFrame(width=320, height=240)
        for plane in frame.planes:
            plane.update(bytes([(pts // 3000) % 256]) * plane.buffer_size)
        frame.pts, frame.time_base = pts, time_base
        return frame


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def ask(ws, word, data):
    await ws.send(json.dumps({"msg": word, "data": data}))
    while True:
        reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if reply.get("msg") == word and "code" in reply:
            return reply


async def guest(url, context, name, create):
    ws = await websockets.connect(url, ssl=context, ping_interval=None, max_size=None)
    await ask(ws, "login", {"name": name, "room": "bench", "password": "p", "create": create})
    await ask(ws, "join_room", {"room": 1})
    return ws


def loss_of(sequences):
    """(expected, received) from the sequence numbers one stream delivered."""
    if not sequences:
        return 0, 0
    unwrapped, base, last = [], 0, sequences[0]
    for seq in sequences:
        if seq < last and last - seq > 30000:
            base += 65536
        last = seq
        unwrapped.append(base + seq)
    return max(unwrapped) - min(unwrapped) + 1, len(set(unwrapped))


async def run(v, url, context, watchers, seconds):
    pid = v.proc.pid
    pub_ws = await guest(url, context, "pub", True)
    assert (await ask(pub_ws, "on_show", {"gid": 1, "type": 1}))["code"] == "0"
    pub = RTCPeerConnection()
    pub.addTransceiver(Pattern(), direction="sendonly")
    await pub.setLocalDescription(await pub.createOffer())
    reply = await ask(pub_ws, "whip_show", {"gid": 1, "type": 1, "sdp": pub.localDescription.sdp})
    await pub.setRemoteDescription(RTCSessionDescription(reply["data"]["sdp"], "answer"))
    await asyncio.sleep(3)

    start = cpu_seconds(pid)
    await asyncio.sleep(seconds)
    alone = cpu_seconds(pid) - start

    peers, sockets = [], []
    for i in range(watchers):
        ws = await guest(url, context, "w%d" % i, False)
        sockets.append(ws)
        # The watcher offers (watch_show with mode 1, then whep_show).
        await ask(ws, "watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": True, "mode": 1})
        pc = RTCPeerConnection()
        pc.on("track", lambda track: None)
        pc.addTransceiver("video", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        answer = await ask(ws, "whep_show", {"gid": 1, "tid": 1, "type": 1, "sdp": pc.localDescription.sdp})
        await pc.setRemoteDescription(RTCSessionDescription(answer["data"]["sdp"], "answer"))
        peers.append(pc)
    deadline = time.time() + 30
    while any(pc.connectionState != "connected" for pc in peers) and time.time() < deadline:
        await asyncio.sleep(0.2)
    connected = sum(pc.connectionState == "connected" for pc in peers)
    await asyncio.sleep(2)

    COUNTING[0] = True
    start = cpu_seconds(pid)
    await asyncio.sleep(seconds)
    busy = cpu_seconds(pid) - start
    COUNTING[0] = False

    expected = received = 0
    worst = 0.0
    for streams in RECEIVED.values():
        e = r = 0
        for sequences in streams.values():
            a, b = loss_of(sequences)
            e, r = e + a, r + b
        expected, received = expected + e, received + r
        if e:
            worst = max(worst, 1 - r / e)
    for pc in peers + [pub]:
        await pc.close()
    for ws in sockets + [pub_ws]:
        await ws.close()
    return {"watchers connected": connected, "seconds": seconds,
            "server CPU, publisher alone (% of one core)": round(100 * alone / seconds, 1),
            "server CPU with watchers (% of one core)": round(100 * busy / seconds, 1),
            "CPU per watcher (% of one core)": round(100 * (busy - alone) / seconds / max(connected, 1), 2),
            "watchers counted": len(RECEIVED), "RTP packets per watcher per second":
                round(received / max(len(RECEIVED), 1) / seconds, 1),
            "loss, all watchers": "%.3f %%" % (100 * (1 - received / expected) if expected else 0),
            "loss, worst watcher": "%.3f %%" % (100 * worst)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--watchers", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, context = make_certificate(tmp)
        base = 24000 + (os.getpid() % 200) * 10
        config = https_config(key, cert, '<rtp min="%d" max="%d"/>' % (base, base + 8))
        with h.Velmora(args.velmora, config) as v:
            v.start()
            v.wait_port(v.https_port)
            wait_started(v, 1)
            url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
            result = asyncio.run(asyncio.wait_for(run(v, url, context, args.watchers, args.seconds),
                                                  120 + 2 * args.seconds))
            v.stop()
    for key, value in result.items():
        print("%s: %s" % (key, value))


if __name__ == "__main__":
    main()
