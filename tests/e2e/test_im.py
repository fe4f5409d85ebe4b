"""The IM service through `velmora start` with a client written from the wire
format: echo over TCP in two frames, JSON requests over TCP and UDP (three
copies of a UDP reply), one sender's broken datagram not touching another's,
media relay pairing with its entry gone when a side disconnects, and file
downloads and uploads of 0 B and 5 MB over TCP and over UDP with 2% of the
chunks dropped by the client, compared by SHA-256. Traversal urls are
refused."""
import hashlib
import json
import os
import random
import socket
import struct
import sys
import time

import velmora_harness as h

FILE_TYPE = 10


def frame(msg_type, payload, seq=None, seq_width=0, last=True, options=b"", message=True):
    head = (0x80 if message else 0) | msg_type
    code = {0: 0, 1: 1, 2: 2, 4: 3}[seq_width]
    word = (len(payload) << 3) | (code << 1) | (1 if last else 0)
    out = struct.pack(">BBH", head, len(options), word)
    if seq_width:
        out += seq.to_bytes(seq_width, "big")
    return out + options + payload


def encode_message(msg_type, payload):
    """A message as the server's writer cuts it: one frame up to 4096 bytes."""
    if len(payload) <= 4096:
        return frame(msg_type, payload)
    parts = [payload[i:i + 4096] for i in range(0, len(payload), 4096)]
    width = 1 if len(parts) < 256 else 2 if len(parts) <= 65535 else 4
    return b"".join(frame(msg_type, p, i, width, i == len(parts) - 1) for i, p in enumerate(parts))


def chunk_frame(index, count, ident, task, payload):
    width = 1 if count < 256 else 2 if count <= 65535 else 4
    return frame(FILE_TYPE, payload, index, width, index == count - 1, struct.pack(">IH", ident, task), False)


class Reader:
    """Cuts a byte stream into frames: (type, is_message, seq, last, options, payload)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        frames = []
        while len(self.buf) >= 4:
            head, optlen, word = struct.unpack(">BBH", self.buf[:4])
            width = [0, 1, 2, 4][(word >> 1) & 3]
            length = word >> 3
            total = 4 + width + optlen + length
            if len(self.buf) < total:
                break
            seq = int.from_bytes(self.buf[4:4 + width], "big") if width else -1
            options = self.buf[4 + width:4 + width + optlen]
            payload = self.buf[4 + width + optlen:total]
            frames.append((head & 0x7F, bool(head & 0x80), seq, bool(word & 1), options, payload))
            self.buf = self.buf[total:]
        return frames


class Conn:
    """One IM client over TCP or UDP."""

    def __init__(self, tcp_port, udp_port, udp=False):
        self.udp = udp
        if udp:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            self.sock.connect(("127.0.0.1", udp_port))
        else:
            self.sock = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
        self.sock.settimeout(10)
        self.reader = Reader()
        self.pending = []

    def send(self, data):
        if self.udp:
            self.sock.send(data)
        else:
            self.sock.sendall(data)

    def frames(self, timeout=10):
        """Next batch of frames (at least one)."""
        if self.pending:
            out, self.pending = self.pending, []
            return out
        self.sock.settimeout(timeout)
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                raise ConnectionError("closed")
            if self.udp:
                got = Reader().feed(data)
            else:
                got = self.reader.feed(data)
            if got:
                return got

    def next_frame(self, timeout=10):
        batch = self.frames(timeout)
        first, rest = batch[0], batch[1:]
        self.pending = rest + self.pending
        return first

    def request(self, obj, reply_type=7):
        self.send(encode_message(6, json.dumps(obj).encode()))
        while True:
            f = self.next_frame()
            if f[0] == reply_type:
                return json.loads(f[5])

    def control(self, obj):
        self.send(encode_message(FILE_TYPE, json.dumps(obj).encode()))

    def close(self):
        self.sock.close()


def qos_write(indices, begin):
    groups = ["", "", ""]
    for i in sorted(set(indices)):
        off = i - begin
        if 0 <= off <= 256:
            g = min(off // 100, 2)
            groups[g] += "%02d" % (off - 100 * g)
    return ".".join(groups)


def qos_parse(text, begin):
    g = text.split(".")
    out = []
    for k, group in enumerate(g[:3]):
        for i in range(0, len(group), 2):
            out.append(begin + 100 * k + int(group[i:i + 2]))
    return out


def download(c, ident, task, url, expect_size, drop=0.0):
    rng = random.Random(ident)
    reply = c.request({"type": "file", "cmd": "download", "id": ident, "task": task, "url": url, "user": "u"})
    assert reply["code"] == "0", reply
    assert reply["size"] == expect_size, reply
    mtu = reply["mtu"]
    count = (expect_size + mtu - 1) // mtu
    chunks = {}
    c.control({"id": ident, "cmd": "start", "task": task})
    deadline = time.time() + 60
    while time.time() < deadline:
        f = c.next_frame()
        kind, is_msg, seq, last, options, payload = f
        if kind != FILE_TYPE:
            continue
        if not is_msg:
            assert struct.unpack(">IH", options) == (ident, task)
            if drop and rng.random() < drop:
                continue
            chunks[seq] = payload
            continue
        msg = json.loads(payload)
        cmd = msg["cmd"]
        if cmd in ("ask", "reask"):
            begin, end = msg["begin"], msg["end"]
            missing = [i for i in range(begin, end) if i not in chunks]
            qos = ".." if not c.udp else qos_write(missing, begin)
            c.control({"id": ident, "cmd": "ack" if cmd == "ask" else "reack", "task": task, "begin": begin,
                       "end": end, "tid": msg["tid"], "qos": qos})
        elif cmd == "askfin":
            c.control({"id": ident, "cmd": "ackfin", "task": task})
        elif cmd == "close":
            assert len(chunks) == count, (len(chunks), count)
            return b"".join(chunks[i] for i in range(count))
    raise AssertionError("download did not finish")


def upload(c, ident, task, url, data, drop=0.0):
    rng = random.Random(ident)
    mtu = 1024 if c.udp else 4096
    window = 256
    count = (len(data) + mtu - 1) // mtu
    reply = c.request({"type": "file", "cmd": "upload", "id": ident, "task": task, "url": url, "user": "u",
                       "mtu": mtu, "window": window, "size": len(data)})
    assert reply["code"] == "0", reply
    c.control({"id": ident, "cmd": "start", "task": task})

    def chunk(i):
        return chunk_frame(i, count, ident, task, data[i * mtu:(i + 1) * mtu])

    def wait_answer(expect):
        while True:
            f = c.next_frame()
            if f[0] == FILE_TYPE and f[1]:
                msg = json.loads(f[5])
                if msg["cmd"] == expect:
                    return msg

    tid = 0
    for begin in range(0, count, window):
        end = min(count, begin + window)
        for i in range(begin, end):
            if drop and rng.random() < drop:
                continue
            c.send(chunk(i))
        c.control({"id": ident, "cmd": "ask", "task": task, "begin": begin, "end": end, "tid": tid, "qos": ""})
        answer = wait_answer("ack")
        tid += 1
        while answer["qos"] != "..":
            missing = qos_parse(answer["qos"], begin)
            for i in missing:
                c.send(chunk(i))
            c.control({"id": ident, "cmd": "reask", "task": task, "begin": begin, "end": end, "tid": tid,
                       "qos": answer["qos"]})
            answer = wait_answer("reack")
            tid += 1
    c.control({"id": ident, "cmd": "askfin", "task": task})
    wait_answer("ackfin")
    c.control({"id": ident, "cmd": "close", "task": task})


def wait_for(cond, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = "<config><rtmp><port>%d</port></rtmp></config>" % rtmp_port
    black = "<ipblack><udp><ipv4><ip>127.0.0.2</ip></ipv4></udp></ipblack>"
    with h.Velmora(args.velmora, config, extra_files={"ipblack.xml": black}) as v:
        ims = os.path.join(v.dir, "ims")
        os.makedirs(ims, exist_ok=True)
        big = os.urandom(5 * 1024 * 1024 + 123)
        with open(os.path.join(ims, "big.bin"), "wb") as f:
            f.write(big)
        open(os.path.join(ims, "empty.bin"), "wb").close()
        with open(os.path.join(v.dir, "outside.txt"), "w") as f:
            f.write("not for clients")
        v.start()
        v.wait_port(v.ims_tcp_port)
        tcp, udp = v.ims_tcp_port, v.ims_udp_port
        checks = 0
        try:
            # Echo of 5000 bytes comes back as two type-3 fragments.
            c = Conn(tcp, udp)
            payload = bytes(range(256)) * 19 + b"x" * 136
            c.send(frame(2, payload[:4096], 0, 1, False) + frame(2, payload[4096:], 1, 1, True))
            got = []
            while len(got) < 2:
                got.append(c.next_frame())
            assert [(f[0], f[2], f[3]) for f in got] == [(3, 0, False), (3, 1, True)], got
            assert got[0][5] + got[1][5] == payload
            checks += 1

            # JSON over TCP: fields copied, unknown type answered "bad json".
            r1 = c.request({"type": "media", "cmd": "anything", "task": 5})
            assert r1 == {"cmd": "anything", "code": "0", "task": 5, "type": "media"}, r1
            r2 = c.request({"type": "other", "cmd": "x", "task": 1})
            assert r2["code"] == "bad json" and r2["cmd"] == "x", r2
            c.send(encode_message(6, b"{not json"))
            assert json.loads(c.next_frame()[5]) == {"code": "bad json"}
            r3 = c.request({"type": "file", "cmd": "nothing", "task": 2})
            assert r3["code"] == "prepare", r3
            checks += 1

            # JSON over UDP: three identical datagrams to the sender; a half
            # frame from another sender first does not spoil it.
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.sendto(encode_message(6, b'{"type":"media"}')[:7], ("127.0.0.1", udp))
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(5)
            req = encode_message(6, json.dumps({"type": "media", "cmd": "u", "task": 9}).encode())
            u.sendto(req, ("127.0.0.1", udp))
            datagrams = [u.recv(65536) for _ in range(3)]
            assert datagrams[0] == datagrams[1] == datagrams[2], datagrams
            f = Reader().feed(datagrams[0])[0]
            assert f[0] == 7 and json.loads(f[5])["task"] == 9, f
            # A sender on the UDP black list is not answered.
            listed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listed.bind(("127.0.0.2", 0))
            listed.settimeout(0.5)
            listed.sendto(req, ("127.0.0.1", udp))
            try:
                raise AssertionError("black-listed sender answered: %r" % listed.recv(65536))
            except socket.timeout:
                pass
            listed.close()
            # Echo is TCP only: a UDP echo gets nothing.
            u.sendto(frame(2, b"ping"), ("127.0.0.1", udp))
            u.settimeout(0.5)
            try:
                extra = u.recv(65536)
                raise AssertionError("unexpected UDP answer %r" % extra)
            except socket.timeout:
                pass
            other.close()
            u.close()
            checks += 1

            # Media relay pairing: the second side's join pushes "start" to
            # the first; when a side's connection closes the entry goes, so
            # a later join with the same token pairs afresh.
            a, b = Conn(tcp, udp), Conn(tcp, udp)
            assert a.request({"type": "file", "cmd": "pspfile", "id": 11, "role": "recv", "token": "tk",
                              "task": 1})["code"] == "0"
            assert b.request({"type": "file", "cmd": "pspfile", "id": 22, "role": "send", "token": "tk",
                              "task": 1, "meta": {"w": 640}})["code"] == "0"
            push = a.next_frame()
            assert push[0] == 32 and json.loads(push[5]) == {"cmd": "start", "id": 22, "meta": {"w": 640}}, push
            a.close()
            time.sleep(0.3)
            c2 = Conn(tcp, udp)
            assert c2.request({"type": "file", "cmd": "pspfile", "id": 33, "role": "recv", "token": "tk",
                               "task": 1})["code"] == "0"
            b.sock.settimeout(0.5)
            try:
                stray = b.sock.recv(65536)
                raise AssertionError("stale relay entry pushed %r" % stray)
            except socket.timeout:
                pass
            d = Conn(tcp, udp)
            assert d.request({"type": "file", "cmd": "pspfile", "id": 44, "role": "send", "token": "tk",
                              "task": 1})["code"] == "0"
            push = c2.next_frame()
            assert push[0] == 32 and json.loads(push[5])["id"] == 44, push
            for x in (b, c2, d):
                x.close()
            checks += 1

            # Traversal and impossible uploads are refused.
            for url in ("../outside.txt", "a/../../outside.txt", "a//b.txt"):
                r = c.request({"type": "file", "cmd": "download", "id": 90, "task": 1, "url": url})
                assert r["code"] == "prepare", (url, r)
            r = c.request({"type": "file", "cmd": "upload", "id": 91, "task": 1, "url": "z.bin", "mtu": 0,
                           "window": 256, "size": 10})
            assert r["code"] == "prepare", r
            r = c.request({"type": "file", "cmd": "upload", "id": 92, "task": 1, "url": "z.bin", "mtu": 1024,
                           "window": 1000, "size": 10})
            assert r["code"] == "prepare", r
            checks += 1
            c.close()

            # Files of 0 B and 5 MB, both ways, over TCP and UDP (UDP with 2%
            # of the chunks dropped by the client).
            ident = 100
            for udp_mode in (False, True):
                drop = 0.02 if udp_mode else 0.0
                for name, data in (("empty.bin", b""), ("big.bin", big)):
                    ident += 1
                    cc = Conn(tcp, udp, udp_mode)
                    got = download(cc, ident, 1, name, len(data), drop)
                    assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), (name, udp_mode)
                    ident += 1
                    target = "up/%s-%d" % (name, ident)
                    upload(cc, ident, 2, target, data, drop)
                    path = os.path.join(ims, "up", "%s-%d" % (name, ident))
                    assert wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == len(data), 10), path
                    with open(path, "rb") as fh:
                        assert hashlib.sha256(fh.read()).digest() == hashlib.sha256(data).digest(), target
                    cc.close()
                    checks += 1

            assert v.stop() == 0, v.output()[-3000:]
        except Exception:
            sys.stderr.write(v.output()[-6000:])
            raise
    print("%d passed, 0 failed" % checks)


if __name__ == "__main__":
    main()
