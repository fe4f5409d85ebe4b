"""The GOP cache with an ordinary stream (30 fps, a key frame every 2 s, AAC):
late joiners at 2 s, 10 s and 20 s into the stream get the cached key frame
at once (older than the live edge, so not the next live one), ffmpeg decodes
a picture from what they got first, and their media then runs on without a
gap: the cache is never dropped under them. The server log never reports a
dropped GOP queue."""
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

import rtmp_e2e_util as r
import velmora_harness as h

FPS = 30
GOP_FRAMES = 60
JOINS = (2.0, 10.0, 20.0)


def flv_file(path, tags):
    """A video-only FLV file of (timestamp, payload) video tags."""
    with open(path, "wb") as f:
        f.write(b"FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00")
        for ts, payload in tags:
            f.write(bytes([9]) + struct.pack(">I", len(payload))[1:] + struct.pack(">I", ts & 0xFFFFFF)[1:] +
                    bytes([(ts >> 24) & 0xFF]) + b"\x00\x00\x00" + payload)
            f.write(struct.pack(">I", 11 + len(payload)))


def join(port, published_at, tmp, results, index):
    c = r.RtmpConn(port, timeout=5)
    c.handshake(0)
    c.connect(port)
    c.command("createStream", 2, None)
    c.read_until(lambda m: m[0] == 20 and r.command_name(m[3]) == "_result" and r.amf_decode_all(m[3])[1] == 2)
    asked = time.time()
    c.command("play", 0, None, "gop1", stream_id=1)
    header = None
    frames = []  # (timestamp, payload) of coded video frames
    first_wait = None
    audio = 0
    deadline = time.time() + 4
    while time.time() < deadline:
        t, _, ts, payload = c.read_message()
        if t == 8 and frames:
            audio += 1
        if t != 9 or len(payload) < 2:
            continue
        if payload[1] == 0:
            header = (ts, payload)
            continue
        if first_wait is None:
            first_wait = time.time() - asked
        frames.append((ts, payload))
    c.close()
    live_ms = (asked - published_at) * 1000
    results[index] = (first_wait, header, frames, audio, live_ms)
    assert header is not None, "no sequence header"
    flv_file(os.path.join(tmp, "join%d.flv" % index), [header] + frames[:1])


def main():
    args = h.parse_args()
    port = h.free_port()
    with h.Velmora(args.velmora, r.config(port, gopenable="true")) as v, tempfile.TemporaryDirectory() as tmp:
        publisher = None
        try:
            clip = r.make_clip(tmp, seconds=max(JOINS) + 8, rate=FPS, gop=GOP_FRAMES)
            v.start()
            v.wait_port(port)
            publisher = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f",
                                          "flv", "rtmp://127.0.0.1:%d/live/gop1" % port],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            assert r.wait_for(lambda: "rtmp-manager add publisher" in v.output(), 10), v.output()[-2000:]
            published_at = time.time()
            results = [None] * len(JOINS)
            threads = []
            for i, at in enumerate(JOINS):
                delay = published_at + at - time.time()
                if delay > 0:
                    time.sleep(delay)
                t = threading.Thread(target=join, args=(port, published_at, tmp, results, i))
                t.start()
                threads.append(t)
            for t in threads:
                t.join(timeout=15)
            for i, at in enumerate(JOINS):
                assert results[i] is not None, "join at %g s failed" % at
                wait, header, frames, audio, live_ms = results[i]
                assert frames, "join at %g s: no video" % at
                first_ts, first = frames[0]
                assert first[0] >> 4 == 1, "join at %g s: first frame is not a key frame" % at
                # From the cache: the cached key frame is not newer than the
                # live edge (the next live one would be up to a GOP later;
                # the margin covers how late the publish start was seen).
                assert first_ts <= live_ms + 500, "join at %g s: key frame at %d ms, live %d ms" % (
                    at, first_ts, live_ms)
                # Nothing taken away: frame after frame, no jump.
                stamps = [ts for ts, _ in frames]
                gaps = [b - a for a, b in zip(stamps, stamps[1:])]
                assert gaps and max(gaps) <= 3 * 1000 // FPS, "join at %g s: gap of %d ms" % (at, max(gaps))
                assert audio > 10, "join at %g s: audio %d" % (at, audio)
                decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(tmp, "join%d.flv" % i),
                                          "-frames:v", "1", "-f", "null", "-"], capture_output=True, text=True,
                                         timeout=20)
                assert decoded.returncode == 0 and not decoded.stderr.strip(), decoded.stderr
                print("join at %g s: first picture after %.0f ms, %d ms behind live" % (
                    at, wait * 1000, live_ms - first_ts))
            assert "drop gop queue" not in v.output(), v.output()[-2000:]
        finally:
            if publisher and publisher.poll() is None:
                publisher.kill()
                publisher.wait()
        assert v.stop() == 0, v.output()[-2000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
