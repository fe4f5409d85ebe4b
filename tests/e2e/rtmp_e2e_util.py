"""A small scripted RTMP client for the end-to-end tests (AMF0, chunk stream,
simple and digest handshakes), plus clip and config helpers."""
import hashlib
import hmac
import os
import socket
import struct
import subprocess
import time

CLIENT_KEY = bytes.fromhex("47656e75696e652041646f626520466c61736820506c6179657220303031")
SERVER_KEY = (bytes.fromhex("47656e75696e652041646f626520466c617368204d656469612053657276657220303031") + bytes([
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE]))
BLOCK = 1536


# ---------------------------------------------------------------- AMF0

def amf_encode(value):
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        data = value.encode()
        return b"\x02" + struct.pack(">H", len(data)) + data
    if isinstance(value, dict):
        out = b"\x03"
        for key, item in value.items():
            k = key.encode()
            out += struct.pack(">H", len(k)) + k + amf_encode(item)
        return out + b"\x00\x00\x09"
    raise TypeError(value)


def amf_decode_all(data):
    values, pos = [], 0
    while pos < len(data):
        value, pos = _amf_decode(data, pos)
        values.append(value)
    return values


def _amf_decode(data, pos):
    marker = data[pos]
    pos += 1
    if marker == 0x00:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if marker == 0x01:
        return data[pos] != 0, pos + 1
    if marker == 0x02:
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + n].decode("utf-8", "replace"), pos + 2 + n
    if marker in (0x03, 0x08):
        if marker == 0x08:
            pos += 4
        obj = {}
        while True:
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            pos += 2
            if n == 0 and data[pos] == 0x09:
                return obj, pos + 1
            key = data[pos:pos + n].decode("utf-8", "replace")
            obj[key], pos = _amf_decode(data, pos + n)
    if marker == 0x05:
        return None, pos
    if marker == 0x06:
        return "<undefined>", pos
    raise ValueError("amf marker %d" % marker)


# ---------------------------------------------------------- handshake

def digest_pos(block, part):
    return part + 4 + sum(block[part:part + 4]) % 728


def block_digest(block, pos, key):
    return hmac.new(key, block[:pos] + block[pos + 32:], hashlib.sha256).digest()


def make_c1(schema=None):
    """A C1: simple (schema None, version 0) or signed for schema 0 or 1."""
    c1 = bytearray(os.urandom(BLOCK))
    c1[0:4] = b"\x00\x00\x00\x00"
    if schema is None:
        c1[4:8] = b"\x00\x00\x00\x00"
        return bytes(c1)
    c1[4:8] = b"\x09\x00\x7c\x02"
    pos = digest_pos(c1, 772 if schema == 0 else 8)
    c1[pos:pos + 32] = block_digest(bytes(c1), pos, CLIENT_KEY)
    return bytes(c1)


def check_complex_answer(c1, schema, s1, s2):
    """What a client checks: S1 signed with the server key text in the
    client's placement, S2 signed with a key made from the client digest."""
    part = 772 if schema == 0 else 8
    pos = digest_pos(s1, part)
    assert s1[4:8] == b"\x04\x05\x00\x01", s1[:8].hex()
    assert block_digest(s1, pos, SERVER_KEY[:36]) == s1[pos:pos + 32], "S1 digest"
    cpos = digest_pos(c1, part)
    key = hmac.new(SERVER_KEY, c1[cpos:cpos + 32], hashlib.sha256).digest()
    assert hmac.new(key, s2[:1504], hashlib.sha256).digest() == s2[1504:], "S2 signature"


# ------------------------------------------------------------ connection

class RtmpConn:
    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.in_chunk = 128
        self.streams = {}

    def close(self):
        self.sock.close()

    def recv_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def closed_by_server(self, timeout=5.0):
        """True when the server closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def handshake(self, schema=None):
        c1 = make_c1(schema)
        self.sock.sendall(b"\x03" + c1)
        s0 = self.recv_exact(1)
        s1 = self.recv_exact(BLOCK)
        s2 = self.recv_exact(BLOCK)
        self.sock.sendall(s1)  # C2
        return c1, s0, s1, s2

    def send_message(self, mtype, stream_id, payload, csid=3, chunk=128):
        header = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(payload))[1:] + bytes([mtype]) + \
            struct.pack("<I", stream_id)
        out = header + payload[:chunk]
        for i in range(chunk, len(payload), chunk):
            out += bytes([0xC0 | csid]) + payload[i:i + chunk]
        self.sock.sendall(out)

    def command(self, name, txid, *args, stream_id=0):
        payload = amf_encode(name) + amf_encode(txid) + b"".join(amf_encode(a) for a in args)
        self.send_message(20, stream_id, payload)

    def connect(self, port, app="live", tc_url=None, extra=None):
        obj = {"app": app, "tcUrl": tc_url or "rtmp://127.0.0.1:%d/%s" % (port, app)}
        obj.update(extra or {})
        self.command("connect", 1, obj)

    def read_message(self):
        """One complete message: (type, stream id, timestamp, payload)."""
        while True:
            b0 = self.recv_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.recv_exact(1)[0]
            elif csid == 1:
                b = self.recv_exact(2)
                csid = 64 + b[0] + 256 * b[1]
            st = self.streams.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "sid": 0, "data": b"", "delta": 0})
            if fmt <= 2:
                ts = int.from_bytes(self.recv_exact(3), "big")
                if fmt <= 1:
                    st["len"] = int.from_bytes(self.recv_exact(3), "big")
                    st["type"] = self.recv_exact(1)[0]
                if fmt == 0:
                    st["sid"] = struct.unpack("<I", self.recv_exact(4))[0]
                if ts == 0xFFFFFF:
                    ts = int.from_bytes(self.recv_exact(4), "big")
                if fmt == 0:
                    st["ts"] = ts
                else:
                    st["delta"] = ts
                    if not st["data"]:
                        st["ts"] += ts
            elif not st["data"]:
                st["ts"] += st["delta"]
            need = min(self.in_chunk, st["len"] - len(st["data"]))
            st["data"] += self.recv_exact(need)
            if len(st["data"]) >= st["len"]:
                payload, st["data"] = st["data"], b""
                if st["type"] == 1:
                    self.in_chunk = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                return st["type"], st["sid"], st["ts"], payload

    def read_until(self, predicate, limit=50):
        seen = []
        for _ in range(limit):
            m = self.read_message()
            seen.append(m)
            if predicate(m):
                return seen
        raise AssertionError("not found in %r" % [(t, p[:40]) for t, _, _, p in seen])


def command_name(payload):
    try:
        values = amf_decode_all(payload)
    except Exception:
        return None
    return values[0] if values and isinstance(values[0], str) else None


# ------------------------------------------------------------- helpers

def config(port, **rtmp):
    extra = "".join("<%s>%s</%s>" % (k, v, k) for k, v in rtmp.items())
    return "<config><rtmp><port>%d</port>%s</rtmp></config>" % (port, extra)


def make_clip(folder, seconds=4, name="clip.flv", rate=25, gop=25, sample_rate=44100):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=%d" % rate, "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=%d" % sample_rate, "-c:v", "libx264", "-g", str(gop),
                    "-keyint_min", str(gop), "-sc_threshold", "0",
                    "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-t", str(seconds),
                    path], check=True, timeout=60)
    return path


def ffprobe_packets(target, timeout=20):
    """[(stream type, dts, flags)] of every packet of a file or URL."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,dts_time,flags",
                          "-of", "csv=p=0", target], capture_output=True, text=True, timeout=timeout)
    rows = []
    for line in out.stdout.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and parts[1] not in ("", "N/A"):
            rows.append((parts[0], float(parts[1]), parts[2]))
    return rows


def wait_for(predicate, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def probe_live_packets(url, seconds=3, timeout=40):
    """[(kind, dts, flags)] of the first `seconds` of a live stream, and
    ffprobe's error text."""
    out = subprocess.run(["ffprobe", "-v", "error", "-read_intervals", "%%+%d" % seconds, "-show_entries",
                          "packet=codec_type,dts_time,flags", "-of", "csv=p=0", url],
                         capture_output=True, text=True, timeout=timeout)
    rows = []
    for line in out.stdout.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and parts[1] not in ("", "N/A"):
            rows.append((parts[0], float(parts[1]), parts[2]))
    return rows, out.stderr


def check_live_packets(rows, what, key_first, err=""):
    """More than ten packets of each kind, in order; with key_first the
    first video packet is a key frame."""
    video = [p for p in rows if p[0] == "video"]
    audio = [p for p in rows if p[0] == "audio"]
    assert len(video) > 10 and len(audio) > 10, "%s: video %d audio %d %s" % (what, len(video), len(audio), err)
    if key_first:
        assert "K" in video[0][2], "%s starts with %r" % (what, video[0])
    for kind in (video, audio):
        dts = [p[1] for p in kind]
        assert all(a <= b for a, b in zip(dts, dts[1:])), "%s: timestamps go back" % what



def assert_clean_stop(v):
    """Stops the server and checks it ended cleanly, without a sanitizer report."""
    code = v.stop()
    text = v.output()
    assert code == 0, "exit %s: %s" % (code, text[-2000:])
    assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]
