#!/usr/bin/env python3
"""Records what an RTMP publisher sends after the handshake.

Runs a minimal RTMP listener on a loopback port that completes the simple
handshake, answers connect, createStream and publish just enough for the
client to start publishing, and writes every byte the client sent after C2
to the output file. Used once to produce publish_capture.bin:

    python3 capture_publish.py OUT.bin -- ffmpeg -re -i a.flv -c copy -f flv rtmp://127.0.0.1:{port}/live/cam

The client command's "{port}" is replaced by the listening port. The
recording stops after --seconds or when the client disconnects.
"""
import socket
import struct
import subprocess
import sys
import threading
import time


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(v):
    return b"\x00" + struct.pack(">d", v)


def amf_object(pairs):
    out = b"\x03"
    for k, v in pairs:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def chunk(csid, type_id, stream_id, payload, chunk_size=128):
    out = bytes([csid]) + struct.pack(">I", 0)[1:] + struct.pack(">I", len(payload))[1:]
    out += bytes([type_id]) + struct.pack("<I", stream_id)
    for i in range(0, len(payload), chunk_size):
        if i:
            out += bytes([0xC0 | csid])
        out += payload[i:i + chunk_size]
    if not payload:
        return out
    return out


class Reader:
    """Just enough of a chunk parser to see the client's commands."""

    def __init__(self):
        self.buf = b""
        self.chunk_size = 128
        self.streams = {}

    def feed(self, data):
        self.buf += data
        msgs = []
        while True:
            m = self._one()
            if m is None:
                break
            if m is not True:
                msgs.append(m)
        return msgs

    def _one(self):
        b = self.buf
        if not b:
            return None
        fmt, csid, pos = b[0] >> 6, b[0] & 0x3F, 1
        if csid == 0:
            if len(b) < 2:
                return None
            csid, pos = b[1] + 64, 2
        elif csid == 1:
            if len(b) < 3:
                return None
            csid, pos = b[1] + b[2] * 256 + 64, 3
        hs = [11, 7, 3, 0][fmt]
        if len(b) < pos + hs:
            return None
        st = self.streams.setdefault(csid, {"len": 0, "type": 0, "data": b""})
        h = b[pos:pos + hs]
        ext = False
        if fmt <= 2:
            ext = h[0:3] == b"\xff\xff\xff"
        if fmt <= 1:
            st["len"] = int.from_bytes(h[3:6], "big")
            st["type"] = h[6]
        pos += hs + (4 if ext else 0)
        n = min(self.chunk_size, st["len"] - len(st["data"]))
        if len(b) < pos + n:
            return None
        st["data"] += b[pos:pos + n]
        self.buf = b[pos + n:]
        if len(st["data"]) == st["len"]:
            msg = (st["type"], st["data"])
            st["data"] = b""
            if msg[0] == 1:
                self.chunk_size = int.from_bytes(msg[1][:4], "big") & 0x7FFFFFFF
            return msg
        return True


def serve(listener, out_path, seconds):
    conn, _ = listener.accept()
    conn.settimeout(seconds)
    need = 1537
    data = b""
    while len(data) < need:
        data += conn.recv(need - len(data))
    c1 = data[1:]
    conn.sendall(b"\x03" + bytes(1536) + c1)
    c2 = b""
    while len(c2) < 1536:
        c2 += conn.recv(1536 - len(c2))
    reader = Reader()
    recorded = b""
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            data = conn.recv(65536)
            if not data:
                break
            recorded += data
            for type_id, payload in reader.feed(data):
                if type_id != 20:
                    continue
                if b"connect" in payload[:12]:
                    body = amf_string("_result") + amf_number(1) + amf_object([]) + amf_object(
                        [("level", amf_string("status")), ("code", amf_string("NetConnection.Connect.Success"))])
                    conn.sendall(chunk(3, 20, 0, body))
                elif b"createStream" in payload[:16]:
                    tid = struct.unpack(">d", payload[3 + 12 + 1:3 + 12 + 9])[0]
                    body = amf_string("_result") + amf_number(tid) + b"\x05" + amf_number(1)
                    conn.sendall(chunk(3, 20, 0, body))
                elif b"publish" in payload[:12]:
                    body = amf_string("onStatus") + amf_number(0) + b"\x05" + amf_object(
                        [("level", amf_string("status")), ("code", amf_string("NetStream.Publish.Start"))])
                    conn.sendall(chunk(5, 20, 1, body))
    except socket.timeout:
        pass
    with open(out_path, "wb") as f:
        f.write(recorded)
    conn.close()


def main():
    out_path = sys.argv[1]
    seconds = 3.0
    cmd = sys.argv[sys.argv.index("--") + 1:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    t = threading.Thread(target=serve, args=(listener, out_path, seconds))
    t.start()
    proc = subprocess.Popen([a.replace("{port}", str(port)) for a in cmd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t.join(seconds + 5)
    proc.kill()
    proc.wait()


if __name__ == "__main__":
    main()
