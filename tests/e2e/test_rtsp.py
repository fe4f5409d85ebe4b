"""RTSP through `velmora start` with real clients: ffmpeg publishes H.264+AAC
over RTSP (ANNOUNCE/RECORD) with TCP-interleaved and with UDP transport, and
ffprobe plays each stream back over RTSP (interleaved and UDP); a stream
published over RTMP is played over RTSP; a scripted client checks the
replies that need no media (OPTIONS, DESCRIBE of a missing stream, a second
publisher refused, SETUP before DESCRIBE) and that garbage closes the
connection."""
import os
import socket
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h
from rtsp_e2e_util import RtspClient


def start(cmd, log_path):
    log = open(log_path, "wb")
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), log


def stop(procs):
    for proc, log in procs:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()


def probe_streams(url, transport, timeout=40):
    """codec_type:codec_name of every stream ffprobe finds, and the number of
    packets it reads in the first seconds."""
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-read_intervals", "%+2",
                          "-show_entries", "stream=codec_type,codec_name:packet=codec_type", "-of", "csv=p=0",
                          url], capture_output=True, text=True, timeout=timeout)
    streams, packets = set(), {"video": 0, "audio": 0}
    for line in out.stdout.splitlines():
        # Packets with side data (parameter sets in band) end in extra fields.
        parts = [part for part in line.split(",") if part]
        if len(parts) == 2:
            streams.add(parts[1] + ":" + parts[0])
        elif len(parts) == 1 and parts[0] in packets:
            packets[parts[0]] += 1
    return streams, packets, out.stderr


def wait_described(port, path, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        c = RtspClient(port)
        try:
            status, _, body = c.request("DESCRIBE", "rtsp://127.0.0.1:%d/%s" % (port, path), 1)
            if status.startswith("RTSP/1.0 200"):
                return body.decode()
        finally:
            c.close()
        time.sleep(0.2)
    return None


def check_played(url, transport, label):
    streams, packets, err = probe_streams(url, transport)
    assert "video:h264" in streams and "audio:aac" in streams, "%s: streams %s (%s)" % (label, streams, err)
    assert packets["video"] >= 5 and packets["audio"] >= 5, "%s: packets %s (%s)" % (label, packets, err)
    print("%s: %s, packets %s" % (label, sorted(streams), packets))


def scripted_checks(port):
    base = "rtsp://127.0.0.1:%d/live" % port
    c = RtspClient(port)
    try:
        status, headers, _ = c.request("OPTIONS", base + "/x", 1)
        assert status == "RTSP/1.0 200 OK", status
        assert headers["server"] == "Corvane" and headers["cseq"] == "1", headers
        assert headers["public"] == ("OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,"
                                     "GET_PARAMETER,TEARDOWN"), headers
        status, _, _ = c.request("SETUP", base + "/x/streamid=0", 2, {"Transport": "RTP/AVP/TCP;interleaved=0-1"})
        assert status == "RTSP/1.0 404 Not Found", status
        status, _, _ = c.request("DESCRIBE", base + "/missing", 3)
        assert status == "RTSP/1.0 404 Not Found", status
        status, _, _ = c.request("SET_PARAMETER", base + "/x", 4)
        assert status == "RTSP/1.0 451 Invalid Parameter", status
        # Two requests in one write: both answered.
        c.sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\nGET_PARAMETER * RTSP/1.0\r\nCSeq: 6\r\n\r\n")
        assert c.reply()[1]["cseq"] == "5"
        assert c.reply()[1]["cseq"] == "6"
    finally:
        c.close()
    bad = RtspClient(port)
    try:
        bad.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert bad.closed_by_server(), "garbage did not close the connection"
    finally:
        bad.close()


def second_publisher_refused(port, path):
    sdp = (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Other\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")
    c = RtspClient(port)
    try:
        status, _, _ = c.request("ANNOUNCE", "rtsp://127.0.0.1:%d/%s" % (port, path), 1,
                                 {"Content-Type": "application/sdp"}, sdp)
        assert status == "RTSP/1.0 403 Forbidden", status
    finally:
        c.close()


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    procs = []
    with h.Velmora(args.velmora, "<config><rtmp><port>%d</port></rtmp><rtsp><maxidle>5</maxidle></rtsp></config>"
                   % rtmp_port) as v, tempfile.TemporaryDirectory() as tmp:
        try:
            port = v.rtsp_port
            clip = r.make_clip(tmp, seconds=30, rate=15, gop=15, sample_rate=44100)
            v.start()
            v.wait_port(port)
            v.wait_port(rtmp_port)
            scripted_checks(port)

            tcp_url = "rtsp://127.0.0.1:%d/live/tcpcam" % port
            udp_url = "rtsp://127.0.0.1:%d/live/udpcam" % port
            rtmp_url = "rtmp://127.0.0.1:%d/live/rtmpcam" % rtmp_port
            procs.append(start(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                "-rtsp_transport", "tcp", tcp_url], os.path.join(tmp, "pub_tcp.txt")))
            procs.append(start(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                "-rtsp_transport", "udp", udp_url], os.path.join(tmp, "pub_udp.txt")))
            procs.append(start(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                                rtmp_url], os.path.join(tmp, "pub_rtmp.txt")))

            assert wait_described(port, "live/tcpcam", 15), "tcp publisher not described: " + v.output()[-3000:]
            assert wait_described(port, "live/udpcam", 15), "udp publisher not described: " + v.output()[-3000:]
            second_publisher_refused(port, "live/tcpcam")

            check_played(tcp_url, "tcp", "interleaved publisher, interleaved player")
            check_played(udp_url, "tcp", "udp publisher, interleaved player")
            check_played(udp_url, "udp", "udp publisher, udp player")
            check_played(tcp_url, "udp", "interleaved publisher, udp player")

            sdp = wait_described(port, "live/rtmpcam", 15)
            assert sdp and "streamid=0" in sdp and "streamid=1" in sdp, "rtmp stream not offered: %r" % sdp
            check_played("rtsp://127.0.0.1:%d/live/rtmpcam" % port, "tcp", "rtmp publisher, interleaved player")

            for proc, _ in procs:
                assert proc.poll() is None, "a publisher ended early"
        finally:
            stop(procs)
        for name in ("pub_tcp.txt", "pub_udp.txt", "pub_rtmp.txt"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                text = open(path, errors="replace").read().strip()
                if text:
                    print("%s: %s" % (name, text[-500:]))
        code = v.stop()
        assert code == 0, "exit code %s: %s" % (code, v.output()[-3000:])
        out = v.output()
        assert "rtsp-manager add publisher" in out, out[-3000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
