"""Forward start and the clean end over RTMPS:
- a forward starts as soon as the stream's headers are known, so an ffmpeg
  target listening for the forward receives (nearly) the whole publish, not
  what is left after the first housekeeping pass;
- over RTMPS, when the publisher ends, a player gets UnpublishNotify and
  Stream EOF, and a connection that ends gets the server's TLS close_notify
  (a clean TLS end, no bare TCP close)."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import test_forward as fwd
import velmora_harness as h


def check_forward_start(args, tmp, clip, sent_s):
    origin_port, listen_port = h.free_port(), h.free_port()
    out_flv = os.path.join(tmp, "forwarded.flv")
    origin_app = "rtmp://127.0.0.1:%d/live" % origin_port
    policy = fwd.policy_xml(vhosts=[(origin_app, [("127.0.0.1:%d" % listen_port,
                                                   "rtmp://127.0.0.1:%d/relay" % listen_port)])])
    with h.Velmora(args.velmora, fwd.config_xml(origin_port), {"policy.xml": policy}) as origin:
        origin.start()
        origin.wait_port(origin_port)
        listener = subprocess.Popen(["timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen",
                                     "1", "-i", "rtmp://127.0.0.1:%d/relay/f" % listen_port, "-c", "copy", out_flv],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.5)
        publish = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                                  origin_app + "/f"], capture_output=True, timeout=40)
        assert publish.returncode == 0, publish.stdout
        _, err = listener.communicate(timeout=30)
        video = [p for p in r.ffprobe_packets(out_flv) if p[0] == "video"]
        assert video, err
        got = video[-1][1] - video[0][1]
        print("forward target received %.2f s of a %.2f s publish" % (got, sent_s))
        assert got >= sent_s - 1.5, "target received %.2f s of %.2f s" % (got, sent_s)
        assert origin.stop() == 0, origin.output()[-2000:]


class TlsConn(r.RtmpConn):
    def __init__(self, port):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.buf = b""
        self.in_chunk = 128
        self.streams = {}


def check_tls_end(args, tmp, clip):
    key, cert = h.self_signed(tmp)
    port = h.free_port()
    config = ("<config><rtmp><port>%d</port><ssl>true</ssl></rtmp><ssl><serverkey>%s</serverkey>"
              "<servercert>%s</servercert></ssl></config>" % (port, key, cert))
    with h.Velmora(args.velmora, config) as v:
        v.start()
        v.wait_port(port)
        c = TlsConn(port)
        c.handshake()
        c.connect(port, tc_url="rtmps://127.0.0.1:%d/live" % port)
        c.command("createStream", 2, None)
        c.command("play", 0, None, "tls1", stream_id=1)
        publish = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "2", "-c", "copy", "-f",
                                  "flv", "rtmps://127.0.0.1:%d/live/tls1" % port], capture_output=True, timeout=40)
        assert publish.returncode == 0, publish.stdout
        seen = c.read_until(lambda m: m[0] == 4 and m[3][:2] == b"\x00\x01", limit=100000)
        assert any(m[0] == 20 and b"NetStream.Play.UnpublishNotify" in m[3] for m in seen), "no UnpublishNotify"
        # A clean TLS end in both directions: our close_notify, then the
        # server's; a bare close would raise here.
        c.sock.settimeout(10)
        c.sock.unwrap()
        c.sock.close()

        # A refusal over RTMPS: the reason, then the server's close_notify.
        c = TlsConn(port)
        c.handshake()
        c.connect(port, tc_url="rtmps://127.0.0.1:%d/live" % port)
        c.command("play", 0, None, "a" * 10 + "/b", stream_id=1)
        c.read_until(lambda m: m[0] == 20 and b"NetStream.Play.Failed" in m[3])
        c.sock.settimeout(10)
        data = b"x"
        while data:
            data = c.sock.recv(65536)  # ssl.SSLEOFError without a close_notify
        c.sock.close()
        assert v.stop() == 0, v.output()[-2000:]


def main():
    args = h.parse_args()
    if not shutil.which("openssl"):
        print("openssl missing: skipped")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        seconds = 8
        clip = r.make_clip(tmp, seconds=seconds)
        check_forward_start(args, tmp, clip, seconds - 0.04)
        check_tls_end(args, tmp, clip)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
