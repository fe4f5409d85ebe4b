"""An authorisation server that takes 4 s for some RTSP clients does not
stall the player of an already admitted stream: while their calls are out,
an RTSP player of the stream (an ffmpeg RTSP publisher feeds it) keeps
receiving without a gap, and the waiting clients get their answer when the
verdict comes. As many slow clients as the listener has workers are opened,
so that one of them shares the player's worker. (HTTP clients from loopback
are admitted without a call; tests/http/test_http_admission.cpp proves the
same for HTTP with a remote peer.)"""
import http.server
import os
import socket
import sys
import tempfile
import threading
import time

import rtsp_e2e_util as u
import velmora_harness as h
# Holds every call whose target has "slow=1" for 4 s, counting those out.
from test_rtmp_admission import SlowChecker


def start_player(port, url):
    c = u.RtspClient(port, timeout=10)
    status, _, body = c.request("DESCRIBE", url, 1)
    assert status == "RTSP/1.0 200 OK", status
    tracks = body.decode().count("m=")
    status, headers, _ = c.request("SETUP", url + "/streamid=0", 2, {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
    assert status == "RTSP/1.0 200 OK", status
    session = headers["session"].split(";")[0]
    if tracks > 1:
        status, _, _ = c.request("SETUP", url + "/streamid=1", 3,
                                 {"Transport": "RTP/AVP/TCP;unicast;interleaved=2-3", "Session": session})
        assert status == "RTSP/1.0 200 OK", status
    status, _, _ = c.request("PLAY", url, 4, {"Session": session, "Range": "npt=0.000-"})
    assert status == "RTSP/1.0 200 OK", status
    return c


def arrival_gaps(sock, still_waiting, limit_s):
    """Reads while still_waiting() holds (at most limit_s): the span covered
    and the longest gap between two receives, in seconds."""
    sock.settimeout(0.05)
    first = last = None
    longest = 0.0
    started = time.time()
    while still_waiting() and time.time() - started < limit_s:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            raise AssertionError("player closed by the server")
        now = time.time()
        if last is not None:
            longest = max(longest, now - last)
        first = first or now
        last = now
    if last is not None:
        longest = max(longest, time.time() - last)
    return (last - first if first else 0.0), longest


def main():
    args = h.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        clip = u.make_clip(tmp, "clip.mp4", seconds=10)
        checker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowChecker)
        threading.Thread(target=checker.serve_forever, daemon=True).start()
        rtsp_port = h.free_port()
        config = ("<config><authurl>http://127.0.0.1:%d/check</authurl><rtmp><port>%d</port></rtmp>"
                  "<rtsp><port>%d</port></rtsp><sip><enable>false</enable></sip></config>" % (checker.server_address[1], h.free_port(), rtsp_port))
        procs = u.Procs(tmp)
        slow = []
        with h.Velmora(args.velmora, config) as v:
            try:
                v.start()
                v.wait_port(rtsp_port)
                base = "rtsp://127.0.0.1:%d/live/cam1" % rtsp_port
                u.ffmpeg_publish(procs, "publisher", clip, base + "?k=1")
                assert u.wait_described(rtsp_port, "live/cam1?k=2", 20), procs.log("publisher") + v.output()[-2000:]
                player = start_player(rtsp_port, base + "?k=3")
                player.read_frames(1.0)
                assert player.frames, "the admitted player gets no media"

                count = max(3, min(os.cpu_count() or 3, 12))
                for i in range(count):
                    c = u.RtspClient(rtsp_port, timeout=15)
                    c.send("DESCRIBE", base + "?slow=1&n=%d" % i, {"CSeq": "1"})
                    slow.append(c)
                deadline = time.time() + 10
                while SlowChecker.waiting < count and time.time() < deadline:
                    time.sleep(0.02)
                assert SlowChecker.waiting == count, "slow calls not in flight: %d" % SlowChecker.waiting
                span, longest = arrival_gaps(player.sock, lambda: SlowChecker.waiting == count, 6)
                print("player received over %.2f s of the calls, longest gap %.2f s" % (span, longest))
                assert span >= 2.5, "player fed for only %.2f s while the calls were out" % span
                assert longest < 1.5, "player stalled %.2f s while the calls were out" % longest

                # The waiting clients get their answer with the verdict (here
                # a grant, or a refusal when the call outlasts its limit).
                for c in slow:
                    status, _, _ = c.reply()
                    assert status in ("RTSP/1.0 200 OK", "RTSP/1.0 403 Forbidden"), status
                player.close()
            finally:
                for c in slow:
                    c.close()
                procs.stop()
                checker.shutdown()
            assert v.stop() == 0, v.output()[-2000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
