"""The HTTP protocol rules with real clients: the byte-range table over curl
(suffix, open end, several ranges, 416, If-Range) and a resumed download
(`curl -C -`), an MP4 whose moov atom is at its end probed and seeked by
ffprobe/ffmpeg through /vod, HEAD answers, the shipped MIME table, request
framing that could be read two ways (400/505 and a closed connection), a
decoded NUL, a CORS preflight, `Expect: 100-continue`, a WebSocket close and
ping answered over a real upgrade (python3-websockets), and the time-outs
that close 2,000 idle connections, trickled heads and stalled bodies while a
real request is served."""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import velmora_harness as h
from http_e2e_util import curl, get


def exchange(port, data, wait_close=True):
    """Sends raw bytes; returns (everything answered, whether the server closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        out = b""
        closed = False
        s.settimeout(3)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                out += chunk
                if not wait_close and b"\r\n\r\n" in out:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
        return out, closed


def range_table(base, data):
    n = len(data)
    url = base + "/vod/clip.bin"
    rows = (
        ("0-99", "206", "bytes 0-99/%d" % n, data[:100]),
        ("-100", "206", "bytes %d-%d/%d" % (n - 100, n - 1, n), data[-100:]),
        ("100-", "206", "bytes 100-%d/%d" % (n - 1, n), data[100:]),
        ("0-1,5-6", "200", None, data),           # disjoint ranges: the whole file
        ("0-9,10-19", "206", "bytes 0-19/%d" % n, data[:20]),
        ("0-", "200", None, data),
    )
    for spec, code, content_range, expected in rows:
        status, headers, body = get(url, "-r", spec)
        assert status.split(" ")[1] == code, (spec, status)
        assert headers.get("content-range") == content_range, (spec, headers)
        assert headers.get("accept-ranges") == "bytes", (spec, headers)
        assert body == expected, (spec, len(body))
    status, headers, body = get(url, "-r", "%d-" % n)
    assert status == "HTTP/1.1 416 Requested range not satisfiable", status
    assert headers.get("content-range") == "bytes */%d" % n, headers
    status, headers, body = get(url, "-H", "Range: items=0-9")
    assert status == "HTTP/1.1 200 OK" and body == data, status
    # If-Range with another version's tag: the whole file, never a splice.
    status, headers, _ = get(url)
    etag = headers["etag"]
    status, _, body = get(url, "-r", "100-", "-H", 'If-Range: "not-this-one"')
    assert status == "HTTP/1.1 200 OK" and body == data, status
    status, _, body = get(url, "-r", "100-", "-H", "If-Range: " + etag)
    assert status == "HTTP/1.1 206 Partial Content" and body == data[100:], status
    for condition in (etag, "W/" + etag, '"x", ' + etag, "*"):
        status, headers, body = get(url, "-H", "If-None-Match: " + condition)
        assert status == "HTTP/1.1 304 Not Modified" and body == b"", (condition, status)
        assert headers.get("etag") == etag, headers


def resumed_download(base, data, tmp):
    target = os.path.join(tmp, "resumed.bin")
    with open(target, "wb") as f:
        f.write(data[:123457])
    result = curl("-C", "-", "-o", target, base + "/vod/clip.bin")
    assert result.returncode == 0, result.stderr
    with open(target, "rb") as f:
        assert f.read() == data, "resumed download differs"


def moov_at_end(base, vod):
    # The mp4 muxer writes its index last unless told to move it.
    clip = os.path.join(vod, "late.mp4")
    made = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                           "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", clip],
                          capture_output=True, timeout=60)
    assert made.returncode == 0, made.stderr
    with open(clip, "rb") as f:
        head = f.read(64)
    assert b"mdat" in head or b"moov" not in head, "moov is not at the end"
    url = base + "/vod/late.mp4"
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", url],
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    duration = float(json.loads(probe.stdout)["format"]["duration"])
    assert 59 < duration < 61, duration
    seek = subprocess.run(["ffmpeg", "-v", "error", "-ss", "40", "-i", url, "-frames:v", "5", "-f", "null", "-"],
                          capture_output=True, text=True, timeout=60)
    assert seek.returncode == 0 and not seek.stderr.strip(), seek.stderr


def heads_types_and_refusals(port, base, data):
    for path, length, kind in (("/vod/clip.bin", len(data), "application/octet-stream"),
                               ("/vod/page.json", 2, "application/json"),
                               ("/vod/late.mp4", None, "video/mp4"),
                               ("/", 16, "text/html")):
        result = curl("-I", base + path)
        head = result.stdout.decode("latin-1")
        assert head.startswith("HTTP/1.1 200 OK\r\n"), (path, head)
        assert "Content-Type: %s\r\n" % kind in head, (path, head)
        if length is not None:
            assert "Content-Length: %d\r\n" % length in head, (path, head)
    # HEAD leaves no body behind: the next answer on the connection is whole.
    answer, closed = exchange(port, b"HEAD /vod/page.json HTTP/1.1\r\nHost: x\r\n\r\n"
                                    b"GET /vod/page.json HTTP/1.1\r\nHost: x\r\n\r\n")
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 2 and answer.endswith(b"\r\n\r\n{}"), answer
    assert not closed, "a HEAD answer closed the connection"
    status, _, _ = get(base + "/vod/f.txt%00.jpg")
    assert status == "HTTP/1.1 400 Bad Request", status
    status, _, _ = get(base + "/vod/missing.mp4")
    assert status == "HTTP/1.1 404 Not found", status

    for request, expected in (
            (b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\nGET /vod/page.json HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
             b"HTTP/1.1 400 Bad Request\r\n"),
            (b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: +4\r\n\r\nabcd", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET / HTTP/1.1x\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET / HTTP/3.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported\r\n")):
        answer, closed = exchange(port, request)
        assert answer.startswith(expected), (request[:60], answer[:200])
        assert answer.count(b"HTTP/1.") == 1, answer
        assert closed, request[:60]

    # A preflight from a page on another origin; no credentials with the echo.
    status, headers, _ = get(base + "/live/cam1.m3u8", "-X", "OPTIONS", "-H", "Origin: http://page.test",
                             "-H", "Access-Control-Request-Method: GET", "-H", "Access-Control-Request-Headers: range")
    assert status == "HTTP/1.1 200 OK", status
    assert headers.get("access-control-allow-origin") == "http://page.test", headers
    assert "access-control-allow-credentials" not in headers, headers
    assert "content-range" in headers.get("access-control-expose-headers", "").lower(), headers

    # Expect: 100-continue is answered before the body is sent.
    body = (b"--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.txt\"\r\n\r\n"
            b"hello\r\n--zz--\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"POST /vod/sub HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: %d\r\n\r\n" % len(body))
        interim = s.recv(4096)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n", interim
        s.sendall(body)
        final = s.recv(4096)
        assert final.startswith(b"HTTP/1.1 200 OK") and final.endswith(b"e.txt\r\n"), final


async def websocket_close(port):
    import websockets
    async with websockets.connect("ws://127.0.0.1:%d/webrtc/socket" % port, open_timeout=10,
                                  close_timeout=5) as ws:
        # The pong must carry the ping's payload, or the client never sees it.
        waiter = await ws.ping(b"echo-me")
        await asyncio.wait_for(waiter, 5)
        await ws.close(code=1000, reason="done")
    # The server's close frame came back: the close completed with its code.
    assert ws.close_rcvd is not None and ws.close_rcvd.code == 1000, ws.close_rcvd


def time_outs(v, base):
    port = v.http_port
    idle = []
    for _ in range(2000):
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    trickle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
    stalled = []
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n" + b"x" * 100000)
        stalled.append(s)
    started = time.time()
    # The server keeps serving meanwhile.
    status, _, body = get(base + "/vod/page.json")
    assert status == "HTTP/1.1 200 OK" and body == b"{}", status
    line = b"GET /vod/page.json HTTP/1.1\r\nHost: x\r\n\r\n"
    sent = 0
    trickle_closed_at = None
    deadline = started + 40
    while time.time() < deadline:
        # One byte per second keeps a slow head alive only until its time-out.
        if sent < len(line):
            for s in trickle:
                try:
                    s.sendall(line[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
        if trickle_closed_at is None and all(closed(s) for s in trickle):
            trickle_closed_at = time.time() - started
        if all(closed(s) for s in idle[:50] + idle[-50:] + stalled) and trickle_closed_at is not None:
            break
        time.sleep(1)
    assert trickle_closed_at is not None, "trickled heads still open"
    assert all(closed(s) for s in idle), "idle connections still open"
    assert all(closed(s) for s in stalled), "stalled bodies still open"
    for s in idle + trickle + stalled:
        s.close()
    status, _, body = get(base + "/vod/page.json")
    assert status == "HTTP/1.1 200 OK" and body == b"{}", status
    out = v.output()
    for reason in ("idle time-out", "request head time-out", "request body stalled"):
        assert "closed(%s)" % reason in out, reason


def closed(s):
    s.setblocking(False)
    try:
        data = s.recv(65536)
        return data == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = "<config><rtmp><port>%d</port></rtmp><http><enable>true</enable></http></config>" % rtmp_port
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        vod = os.path.join(v.dir, "vod")
        html = os.path.join(v.dir, "html")
        os.makedirs(vod, exist_ok=True)
        os.makedirs(html, exist_ok=True)
        data = os.urandom(500 * 1024 + 11)
        with open(os.path.join(vod, "clip.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(vod, "page.json"), "wb") as f:
            f.write(b"{}")
        with open(os.path.join(html, "index.html"), "wb") as f:
            f.write(b"<html>hi</html>\n")
        v.start()
        v.wait_port(v.http_port)
        base = "http://127.0.0.1:%d" % v.http_port
        checks = [
            ("range table", lambda: range_table(base, data)),
            ("resumed download", lambda: resumed_download(base, data, tmp)),
            ("moov at the end", lambda: moov_at_end(base, vod)),
            ("heads, types and refusals", lambda: heads_types_and_refusals(v.http_port, base, data)),
            ("websocket close", lambda: asyncio.run(websocket_close(v.http_port))),
            ("time-outs", lambda: time_outs(v, base)),
        ]
        passed = failed = 0
        for name, check in checks:
            try:
                check()
                passed += 1
            except Exception as error:  # report every check, then fail
                failed += 1
                print("FAILED %s: %r" % (name, error))
        if failed:
            print(v.output()[-3000:])
        assert v.stop() == 0, v.output()[-3000:]
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
