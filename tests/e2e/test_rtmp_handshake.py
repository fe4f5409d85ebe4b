"""`velmora start` RTMP listener against a scripted client: the simple and the
digest handshake (both digest placements) byte for byte, the connect reply
sequence, refused input closing the connection, the idle rule for
connections that never publish or play, and a clean SIGTERM stop."""
import struct
import sys
import time

import rtmp_e2e_util as r
import velmora_harness as h


def test_encrypted_version_refused(port):
    c = r.RtmpConn(port)
    c.sock.sendall(b"\x06" + b"\x00" * 1536)
    assert c.closed_by_server(5.0), "C0 6 must close the connection"
    assert c.buf == b"", "no S0 for an encrypted handshake request"
    c.close()


def test_simple_in_pieces(port):
    c = r.RtmpConn(port)
    c.sock.sendall(b"\x03")
    assert c.recv_exact(1) == b"\x03"
    c1 = r.make_c1(None)
    c.sock.sendall(c1[:700])
    c.sock.settimeout(0.3)
    try:
        early = c.sock.recv(10)
    except OSError:
        early = b""
    assert early == b"", "S1 before the whole C1"
    c.sock.settimeout(5.0)
    c.sock.sendall(c1[700:])
    s1 = c.recv_exact(1536)
    s2 = c.recv_exact(1536)
    assert s1[:8] == b"\x03\x00\x00\x00\x00\x00\x00\x00", s1[:8].hex()
    assert s2 == c1, "S2 echoes C1"
    fillers = set(s1[8:])
    assert len(fillers) <= 45 and all(0x21 <= b < 0x7F for b in fillers), sorted(fillers)
    c.close()


def test_complex(port, schema):
    c = r.RtmpConn(port)
    c1, s0, s1, s2 = c.handshake(schema)
    assert s0 == b"\x03"
    r.check_complex_answer(c1, schema, s1, s2)
    c.close()


def test_bad_digest_falls_back(port):
    c = r.RtmpConn(port)
    c1 = bytearray(r.make_c1(0))
    c1[900] ^= 0xFF
    c.sock.sendall(b"\x03" + bytes(c1))
    c.recv_exact(1)
    s1 = c.recv_exact(1536)
    s2 = c.recv_exact(1536)
    assert s1[:4] == b"\x03\x00\x00\x00" and s2 == bytes(c1)
    c.close()


def test_connect_sequence(port):
    c = r.RtmpConn(port)
    c.handshake(1)
    c.connect(port, tc_url="rtmp://127.0.0.1:1935/live")
    msgs = [c.read_message() for _ in range(5)]
    types = [(m[0], m[1]) for m in msgs]
    assert types == [(5, 0), (6, 0), (1, 0), (20, 0), (20, 0)], types
    assert msgs[0][3] == struct.pack(">I", 12582912)
    assert msgs[1][3] == struct.pack(">I", 12582912) + b"\x02"
    assert msgs[2][3] == struct.pack(">I", 60000)
    result = r.amf_decode_all(msgs[3][3])
    assert result[0] == "_result" and result[1] == 1
    assert result[2] == {"fmsVer": "FMS/3,0,1,123", "capabilities": 31.0}, result[2]
    assert result[3]["code"] == "NetConnection.Connect.Success", result[3]
    assert result[3]["objectEncoding"] == 3
    assert r.amf_decode_all(msgs[4][3])[:3] == ["onBWDone", 0, None]
    # A ping is answered with the same four bytes.
    c.send_message(4, 0, b"\x00\x06\x00\x00\x12\x34", csid=2)
    t, _, _, payload = c.read_message()
    assert (t, payload) == (4, b"\x00\x07\x00\x00\x12\x34"), (t, payload)
    c.command("createStream", 2, None)
    c.command("createStream", 3, None)
    ids = [r.amf_decode_all(c.read_message()[3])[3] for _ in range(2)]
    assert ids == [1, 2], ids
    c.close()


def refused(port, action):
    c = r.RtmpConn(port)
    c.handshake(None)
    action(c)
    ok = c.closed_by_server(5.0)
    c.close()
    return ok


def test_bad_inputs(port):
    cases = {
        "unsupported application": lambda c: c.connect(port, app="vod"),
        "chunk size 0": lambda c: c.send_message(1, 0, struct.pack(">I", 0), csid=2),
        "audio before publish": lambda c: (c.connect(port), c.send_message(8, 1, b"\xaf\x01\x00", csid=4)),
        "unknown type": lambda c: c.send_message(2, 0, b"\x00\x00\x00\x01", csid=2),
        "bad method": lambda c: c.send_message(20, 0, r.amf_encode(5) + r.amf_encode(1)),
        "play of a path": lambda c: (c.connect(port), c.command("play", 0, None, "live/cam1", stream_id=1)),
    }
    for name, action in cases.items():
        assert refused(port, action), name


def test_idle_closed(port, maxidle):
    silent = r.RtmpConn(port, timeout=20)
    stalled = r.RtmpConn(port, timeout=20)
    stalled.sock.sendall(b"\x03")  # and never C1
    connected = r.RtmpConn(port, timeout=20)
    connected.handshake(None)
    connected.connect(port)
    start = time.time()
    # The sweep runs every 6 s; a silent connection goes within one period
    # after maxidle.
    for conn, name in ((silent, "silent"), (stalled, "stalled"), (connected, "connected")):
        assert conn.closed_by_server(maxidle + 8.0 - (time.time() - start)), name + " not idle-closed"
        conn.close()


def main():
    args = h.parse_args()
    port = h.free_port()
    maxidle = 1
    with h.Velmora(args.velmora, r.config(port, maxidle=maxidle)) as v:
        v.start()
        v.wait_port(port)
        test_encrypted_version_refused(port)
        test_simple_in_pieces(port)
        test_complex(port, 0)
        test_complex(port, 1)
        test_bad_digest_falls_back(port)
        test_connect_sequence(port)
        test_bad_inputs(port)
        test_idle_closed(port, maxidle)
        out = v.output()
        for text in ("only plaintext handshake supported", "try rtmp complex schema1 failed",
                     "unsupported application: vod", " bad inchunk size 0", "had been closed(max idle)."):
            assert text in out, text
        code = v.stop()
        assert code == 0, "exit %s: %s" % (code, v.output()[-2000:])
        assert "user stop service." in v.output()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
