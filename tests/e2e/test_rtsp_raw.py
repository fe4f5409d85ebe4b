"""RTSP spoken by hand over a raw socket to `velmora start` (ffmpeg
publishes the stream): OPTIONS, DESCRIBE with a valid SDP, SETUP on
interleaved channels of the client's choosing, PLAY, GET_PARAMETER as
keep-alive, an unknown method (501), a missing stream (404), the status
codes of bad requests, TEARDOWN ending the media; tshark decodes the
server's RTCP sender reports without a malformed packet; a client that
trickles its request head one byte a second is cut off, and a silent one
too."""
import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import rtsp_e2e_util as u
import velmora_harness as h

PUBLIC = "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN"


def write_pcap(path, reports, port=5001):
    """The RTCP payloads as UDP datagrams to `port` in a classic pcap file."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # raw IP link type
        for i, payload in enumerate(reports):
            udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                             socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1")) + udp
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(ip), len(ip)) + ip)


def slow_head(port, result):
    """One byte a second of a request head; records when the server hung up."""
    c = u.RtspClient(port)
    started = time.time()
    try:
        for byte in b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: very-slow-client-sending-byte-by-byte":
            c.sock.sendall(bytes([byte]))
            c.sock.settimeout(1.0)
            try:
                if c.sock.recv(1) == b"":
                    break
            except socket.timeout:
                pass
            if time.time() - started > 40:
                break
    except OSError:
        pass
    finally:
        result["slow"] = time.time() - started
        c.close()


def silent(port, result):
    c = u.RtspClient(port)
    started = time.time()
    result["silent_closed"] = c.closed_by_server(30)
    result["silent"] = time.time() - started
    c.close()


def scripted_session(port, tmp):
    base = "rtsp://127.0.0.1:%d/live/raw" % port
    c = u.RtspClient(port)
    try:
        status, headers, _ = c.request("OPTIONS", base, 1)
        assert status == "RTSP/1.0 200 OK" and headers["public"] == PUBLIC, (status, headers)

        status, headers, body = c.request("DESCRIBE", base, 2, {"Accept": "application/sdp"})
        assert status == "RTSP/1.0 200 OK", status
        assert headers["content-type"] == "application/sdp", headers
        assert headers["content-base"] == base + "/", headers
        sdp = body.decode()
        assert sdp.startswith("v=0\r\n") and "\r\nm=video " in sdp and "\r\nm=audio " in sdp, sdp
        sprop = sdp.split("sprop-parameter-sets=")[1].split(";")[0].split("\r\n")[0]
        sps, pps = (base64.b64decode(x) for x in sprop.split(","))
        assert sps[0] & 0x1F == 7 and pps[0] & 0x1F == 8, sprop
        print("DESCRIBE: SDP with sprop-parameter-sets, Content-Base " + headers["content-base"])

        status, headers, _ = c.request("SETUP", base + "/streamid=0", 3,
                                       {"Transport": "RTP/AVP/TCP;unicast;interleaved=4-5"})
        assert status == "RTSP/1.0 200 OK", status
        assert headers["transport"] == "RTP/AVP/TCP;unicast;interleaved=4-5", headers
        session = headers["session"].split(";")[0]
        assert headers["session"].startswith(session + ";timeout="), headers
        status, headers, _ = c.request("SETUP", base + "/streamid=1", 4,
                                       {"Transport": "RTP/AVP/TCP;unicast;interleaved=6-7", "Session": session})
        assert status == "RTSP/1.0 200 OK" and "interleaved=6-7" in headers["transport"], (status, headers)

        status, headers, _ = c.request("PLAY", base, 5, {"Session": "999" + session})
        assert status == "RTSP/1.0 454 Session Not Found", status
        status, headers, _ = c.request("RECORD", base, 5, {"Session": session})
        assert status == "RTSP/1.0 455 Method Not Valid in This State", status
        status, headers, _ = c.request("PLAY", base, 6, {"Session": session, "Range": "npt=0.000-"})
        assert status == "RTSP/1.0 200 OK", status
        assert headers["session"].split(";")[0] == session, headers
        info = headers["rtp-info"]
        assert "url=%s/streamid=0;seq=" % base in info and ";rtptime=" in info, info
        print("PLAY: Session %s, RTP-Info %s" % (headers["session"], info))

        frames = c.read_frames(3.0)
        channels = sorted(set(ch for ch, _ in frames))
        assert channels == [4, 5, 6, 7], "channels %s" % channels
        video = [p for ch, p in frames if ch == 4]
        first = video[0][12]
        assert first & 0x1F in (24, 5, 7) or (first & 0x1F == 28 and video[0][13] & 0x1F == 5), video[0][:16]
        reports = [p for ch, p in frames if ch in (5, 7)]
        assert reports and all(p[1] == 200 for p in reports), [p[:4] for p in reports]
        print("media on channels %s; video starts with %s; %d sender reports" % (
            channels, "parameter sets" if first & 0x1F == 24 else "a key frame", len(reports)))

        c.frames.clear()
        status, _, _ = c.request("GET_PARAMETER", base, 7, {"Session": session})
        assert status == "RTSP/1.0 200 OK", status
        status, headers, _ = c.request("FOO", base, 8)
        assert status == "RTSP/1.0 501 Not Implemented" and headers["public"] == PUBLIC, (status, headers)
        other = u.RtspClient(port)  # a connection stays with the stream it described
        status, _, _ = other.request("DESCRIBE", "rtsp://127.0.0.1:%d/live/missing" % port, 9)
        other.close()
        assert status == "RTSP/1.0 404 Not Found", status
        c.send("OPTIONS", base, {})
        status, headers, _ = c.reply()
        assert status == "RTSP/1.0 400 Bad Request" and "cseq" not in headers, (status, headers)
        c.sock.sendall(b"OPTIONS * RTSP/2.0\r\nCSeq: 10\r\n\r\n")
        status, _, _ = c.reply()
        assert status == "RTSP/1.0 505 RTSP Version Not Supported", status

        status, _, _ = c.request("TEARDOWN", base, 11, {"Session": session})
        assert status == "RTSP/1.0 200 OK", status
        c.frames.clear()
        time.sleep(0.5)  # what was queued before the TEARDOWN
        c.frames.clear()
        late = c.read_frames(1.5)
        assert not [f for f in late if f[0] == 4], "media after TEARDOWN: %d frames" % len(late)
        print("GET_PARAMETER 200, FOO 501, missing 404, no CSeq 400, RTSP/2.0 505, TEARDOWN stops the media")
    finally:
        c.close()

    pcap = os.path.join(tmp, "rtcp.pcap")
    write_pcap(pcap, reports)
    out = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==5001,rtcp", "-V"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "Malformed" not in out.stdout and "Expert Info (Error" not in out.stdout, out.stdout[-3000:]
    assert out.stdout.count("Sender Report") >= len(reports), out.stdout[-3000:]
    assert "Source description" in out.stdout and "CNAME" in out.stdout, out.stdout[-3000:]
    print("tshark: %d sender reports with SDES CNAME, none malformed" % len(reports))


def main():
    args = h.parse_args()
    config = "<config><rtsp><maxidle>3</maxidle></rtsp></config>"
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        procs = u.Procs(tmp)
        try:
            port = v.rtsp_port
            clip = u.make_clip(tmp, "clip.mp4", seconds=10, gop=25)
            v.start()
            v.wait_port(port)
            timing = {}
            waiters = [threading.Thread(target=slow_head, args=(port, timing)),
                       threading.Thread(target=silent, args=(port, timing))]
            for t in waiters:
                t.start()
            u.ffmpeg_publish(procs, "publisher", clip, "rtsp://127.0.0.1:%d/live/raw" % port, "tcp")
            assert u.wait_described(port, "live/raw", 20), "not described: " + v.output()[-3000:]
            scripted_session(port, tmp)
            for t in waiters:
                t.join(60)
            # Head deadline 10 s, idle 3 s, both checked by the 6 s housekeeping.
            assert timing["slow"] < 25, "the slow head held on for %.1f s" % timing["slow"]
            assert timing["silent_closed"] and timing["silent"] < 15, timing
            print("a head trickled byte by byte was cut off after %.1f s, a silent client after %.1f s" % (
                timing["slow"], timing["silent"]))
        finally:
            procs.stop()
        code = v.stop()
        assert code == 0, "exit code %s: %s" % (code, v.output()[-3000:])
        assert "had been closed(head time-out)" in v.output(), v.output()[-3000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
