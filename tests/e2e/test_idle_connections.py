"""Descriptors a stranger can hold on every TCP service, against the running
server: 2,000 connections that never send a byte to each of RTMP, RTSP,
HTTP, SIP over TCP, IM over TCP and WebRTC-over-TCP are all closed by the
server's own time-outs ("sock/conntimeout" where the service has no time-out
of its own; SIP keeps its 30 s head time-out and its connection cap), a few
keep-alive HTTP and RTSP connections that went quiet after one request are
closed by their idle limits, an ffmpeg publish and an ffprobe play over RTMP
work while all of them are open, and connections that hold partial request
heads cost the server little memory."""
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h
from test_rtmp_admission import rss_kb

PER_SERVICE = 2000
HEADS = 300


# Thousands of client sockets would take ports from the ephemeral range that
# tests running beside this one pick their listeners from: each group binds
# its own loopback address and ports below that range.
FIRST_SOURCE_PORT = 20000


def client_socket(group, index):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.%d" % (10 + group), FIRST_SOURCE_PORT + index))
    return s


def open_idle(port, count, group, batch=None):
    """count non-blocking connections to port; the connected ones. With
    batch, a short pause after every batch connections lets a listener with
    a short accept queue keep up (a handshake the kernel could not queue is
    finished only by a later retransmission)."""
    pending = []
    for i in range(count):
        s = client_socket(group, i)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        pending.append(s)
        if batch and i % batch == batch - 1:
            time.sleep(0.03)
    selector = selectors.DefaultSelector()
    for s in pending:
        selector.register(s, selectors.EVENT_WRITE)
    connected = []
    deadline = time.time() + 20
    waiting = len(pending)
    while waiting and time.time() < deadline:
        for key, _ in selector.select(timeout=0.5):
            selector.unregister(key.fileobj)
            waiting -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(key.fileobj)
            else:
                key.fileobj.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return connected


class Watch:
    """Waits for the server to end connections: end of stream or reset."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.open = {}
        self.opened = {}

    def add(self, name, sockets):
        self.open[name] = len(sockets)
        self.opened[name] = len(sockets)
        for s in sockets:
            self.selector.register(s, selectors.EVENT_READ, name)

    def poll(self, timeout):
        for key, _ in self.selector.select(timeout=timeout):
            try:
                data = key.fileobj.recv(4096)
            except (ConnectionResetError, BlockingIOError, OSError) as e:
                if isinstance(e, BlockingIOError):
                    continue
                data = b""
            if data:
                continue  # an answer before the close (a keep-alive reply)
            self.selector.unregister(key.fileobj)
            key.fileobj.close()
            self.open[key.data] -= 1

    def wait(self, names, limit):
        deadline = time.time() + limit
        while any(self.open[n] for n in names) and time.time() < deadline:
            self.poll(0.5)
        return {n: self.open[n] for n in names}

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def keep_alive(port, request, count, group):
    """Connections that send one whole request and then stay quiet."""
    out = []
    for i in range(count):
        s = client_socket(group, i)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        out.append(s)
    return out


def partial_heads(port, count, size, group):
    out = []
    for i in range(count):
        s = client_socket(group, i)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /" + b"a" * size)
        out.append(s)
    return out


def main():
    args = h.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = PER_SERVICE * 6 + 2 * HEADS + 500
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            print("SKIP: the descriptor limit (%d) is below %d" % (hard, wanted))
            return 0
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    with tempfile.TemporaryDirectory() as tmp:
        clip = r.make_clip(tmp, seconds=6)
        rtmp_port = h.free_port()
        config = ("<config><sock><conntimeout>3</conntimeout></sock><rtmp><port>%d</port></rtmp>"
                  "<rtsp><maxidle>3</maxidle></rtsp></config>" % rtmp_port)
        with h.Velmora(args.velmora, config) as v:
            watch = Watch()
            publisher = None
            try:
                v.start()
                services = {"sip": v.sip_port, "rtmp": rtmp_port, "rtsp": v.rtsp_port, "http": v.http_port,
                            "im": v.ims_tcp_port, "rtc": v.rtc_port}
                for port in services.values():
                    v.wait_port(port)
                time.sleep(3.5)  # the port probes above are gone
                before = rss_kb(v.proc.pid)
                heads = partial_heads(v.http_port, HEADS, 6000, 0) + partial_heads(v.rtsp_port, HEADS, 6000, 1)
                time.sleep(0.5)
                grown = rss_kb(v.proc.pid) - before
                print("RSS grew by %d kB for %d partial request heads of 6000 bytes" % (grown, len(heads)))
                assert grown < 48 * 1024, "RSS grew by %d kB" % grown
                watch.add("partial heads", heads)

                # SIP first: its connections wait out a 30 s head time-out.
                started = time.time()
                for group, (name, port) in enumerate(services.items(), start=2):
                    watch.add(name, open_idle(port, PER_SERVICE, group, batch=32 if name == "sip" else None))
                print("opened %s in %.1f s" % (watch.opened, time.time() - started))
                for name in services:
                    if name != "sip":  # beyond its cap SIP closes at once
                        assert watch.opened[name] >= PER_SERVICE * 0.95, (name, watch.opened)
                watch.add("http keep-alive",
                          keep_alive(v.http_port, b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 20, 8))
                watch.add("rtsp keep-alive",
                          keep_alive(v.rtsp_port, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 20, 9))

                # Publishing and playing go on meanwhile.
                publisher = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                                              "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:%d/live/idle" % rtmp_port],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
                assert r.wait_for(lambda: "rtmp-manager add publisher" in v.output(), 15), v.output()[-3000:]
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                        "csv=p=0", "rtmp://127.0.0.1:%d/live/idle" % rtmp_port],
                                       capture_output=True, text=True, timeout=30)
                assert "h264" in probe.stdout, probe.stdout + probe.stderr

                short = ["rtmp", "rtsp", "http", "im", "rtc", "partial heads", "rtsp keep-alive"]
                left = watch.wait(short, 25)
                assert not any(left.values()), "still open: %s" % left
                # HTTP keep-alive: 15 s of quiet; SIP: its 30 s head time-out.
                left = watch.wait(["http keep-alive", "sip"], max(5.0, 45 - (time.time() - started)))
                assert not any(left.values()), "still open: %s" % left
                print("every idle connection closed %.1f s after the first was opened" % (time.time() - started))
                assert publisher.poll() is None, "the publisher ended"
            finally:
                watch.close()
                if publisher and publisher.poll() is None:
                    publisher.kill()
                    publisher.wait()
            assert v.stop() == 0, v.output()[-2000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
