"""Helpers of the ".wms" WebRTC end-to-end tests: a velmora with an RTMP
publisher of an H.264+AAC clip, and the ".wms" signalling requests."""
import json
import os
import subprocess
import tempfile
import urllib.error
import urllib.request

import rtmp_e2e_util as r
import velmora_harness as h


def config(rtmp_port, vcodec=None, rtp_min=None):
    webrtc = '<webrtc vcodec="%s"></webrtc>' % vcodec if vcodec else ""
    # A pool range of its own, so that parallel tests do not walk the same ports.
    base = rtp_min or (20000 + (os.getpid() % 400) * 50)
    return ('<config><rtp min="%d" max="%d"></rtp><rtmp><port>%d</port>%s</rtmp></config>'
            % (base, base + 48, rtmp_port, webrtc))


def wms(http_port, stream, query, body=None, timeout=10):
    """(status, text) of one ".wms" request."""
    url = "http://127.0.0.1:%d/live/%s.wms?%s" % (http_port, stream, query)
    request = urllib.request.Request(url, data=body.encode() if body is not None else None,
                                     method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        return error.code, error.reason


def get_offer(http_port, stream):
    status, text = wms(http_port, stream, "type=getoffer")
    if status != 200:
        return None
    return json.loads(text)


class PublishedServer:
    """velmora started with an ffmpeg publisher looping an H.264+AAC clip at
    real time to live/<stream>. Use as a context manager."""

    def __init__(self, binary, stream="t1", vcodec=None, seconds=6):
        self.rtmp_port = h.free_port()
        self.stream = stream
        self.velmora = h.Velmora(binary, config(self.rtmp_port, vcodec))
        self.tmp = tempfile.TemporaryDirectory()
        self.seconds = seconds
        self.publisher = None

    def __enter__(self):
        self.velmora.__enter__()
        clip = r.make_clip(self.tmp.name, seconds=self.seconds, rate=25, gop=25, sample_rate=44100)
        self.velmora.start()
        self.velmora.wait_port(self.rtmp_port)
        self.velmora.wait_port(self.velmora.http_port)
        # The WebRTC service starts last (its certificate is made first).
        assert r.wait_for(lambda: "webrtc-manager" in self.velmora.output(), 30, step=0.1), \
            self.velmora.output()[-3000:]
        self.publisher = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv",
             "rtmp://127.0.0.1:%d/live/%s" % (self.rtmp_port, self.stream)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        def full_offer():
            offer = self.offer()
            return offer is not None and "a=rtpmap:111" in offer["sdp"] and "m=video" in offer["sdp"]

        ok = r.wait_for(full_offer, 20, step=0.5)
        assert ok, "no offer with audio and video: " + self.velmora.output()[-3000:]
        return self

    @property
    def http_port(self):
        return self.velmora.http_port

    def offer(self):
        return get_offer(self.http_port, self.stream)

    def stop_publisher(self):
        if self.publisher is not None and self.publisher.poll() is None:
            self.publisher.terminate()
            try:
                self.publisher.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.publisher.kill()
                self.publisher.wait()

    def check_clean_exit(self):
        code = self.velmora.stop()
        text = self.velmora.output()
        assert code == 0, "exit %s: %s" % (code, text[-3000:])
        assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-4000:]

    def __exit__(self, *exc):
        try:
            self.stop_publisher()
        finally:
            self.velmora.__exit__(*exc)
            self.tmp.cleanup()
