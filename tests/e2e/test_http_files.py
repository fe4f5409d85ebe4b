"""Plain files over HTTP with curl and raw sockets: downloads with byte ranges
and cache validators, paths that try to leave their folder, multipart uploads
(in memory and spooled) downloaded back byte for byte, the recording tree's
JSON listings and ranged recorded MP4 files, and the gates whose services are
absent."""
import json
import os
import socket
import sys

import velmora_harness as h
from http_e2e_util import curl, get


def raw_request(port, text):
    """The status line of the answer to one hand-written request."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(text.encode("latin-1"))
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    # A small in-memory limit sends larger uploads through the spool file.
    config = ("<config><rtmp><port>%d</port></rtmp><http><enable>true</enable>"
              "<httpmaxbody>65536</httpmaxbody></http></config>" % rtmp_port)
    passed = 0
    with h.Velmora(args.velmora, config) as v:
        vod = os.path.join(v.dir, "vod")
        os.makedirs(vod, exist_ok=True)
        data = os.urandom(300 * 1024 + 7)
        with open(os.path.join(vod, "clip.mp4"), "wb") as f:
            f.write(data)
        with open(os.path.join(v.dir, "config.xml"), "rb") as f:
            config_bytes = f.read()
        cam1 = os.path.join(v.dir, "rec", "127.0.0.1", "live", "cam1")
        os.makedirs(cam1, exist_ok=True)
        os.makedirs(os.path.join(v.dir, "rec", "127.0.0.1", "live", "cam2"), exist_ok=True)
        recorded = os.urandom(5000)
        for name, content in (("a.mp4", recorded), ("b.m3u8", b"#EXTM3U\n"), ("notes.txt", b"x")):
            with open(os.path.join(cam1, name), "wb") as f:
                f.write(content)

        v.start()
        v.wait_port(v.http_port)
        base = "http://127.0.0.1:%d" % v.http_port

        # Whole download with validators.
        status, headers, body = get(base + "/vod/clip.mp4")
        assert status == "HTTP/1.1 200 OK", status
        assert body == data, len(body)
        assert headers.get("accept-ranges") == "bytes", headers
        assert headers.get("content-length") == str(len(data)), headers
        etag, modified = headers["etag"], headers["last-modified"]
        assert etag.startswith('"') and len(etag) == 34, etag
        passed += 1

        # Ranges: first bytes, an open end, a suffix; refusals.
        for range_text, start, length in (("0-99", 0, 100), ("1000-", 1000, len(data) - 1000),
                                          ("-500", len(data) - 500, 500)):
            status, headers, body = get(base + "/vod/clip.mp4", "-r", range_text)
            assert status == "HTTP/1.1 206 Partial Content", (range_text, status)
            assert headers["content-length"] == str(length), headers
            assert headers["content-range"] == "bytes %d-%d/%d" % (start, start + length - 1, len(data)), headers
            assert body == data[start:start + length], range_text
        for range_header, expected in (("bytes=%d-" % len(data), "416 Requested range not satisfiable"),
                                       ("bytes=99999999999999999999999-", "416 Requested range not satisfiable"),
                                       ("bytes=a-b", "400 Bad Request(number)")):
            status, _, body = get(base + "/vod/clip.mp4", "-H", "Range: " + range_header)
            assert status == "HTTP/1.1 " + expected, (range_header, status)
            assert body == b"", range_header
        passed += 1

        # Conditional requests.
        for header in ("If-None-Match: " + etag, "If-Modified-Since: " + modified):
            status, _, body = get(base + "/vod/clip.mp4", "-H", header)
            assert status == "HTTP/1.1 304 Not Modified", (header, status)
            assert body == b""
        status, _, body = get(base + "/vod/clip.mp4", "-H", 'If-None-Match: "other"')
        assert status == "HTTP/1.1 200 OK" and body == data, status
        # A missing file is never "not modified", whatever tag is guessed.
        status, _, _ = get(base + "/vod/missing.mp4", "-H", 'If-None-Match: "d41d8cd98f00b204e9800998ecf8427e"')
        assert status == "HTTP/1.1 404 Not found", status
        passed += 1

        # Paths that try to leave their folder.
        for path in ("/vod/../config.xml", "/vod/%2e%2e/config.xml", "/vod/..%2fconfig.xml",
                     "/vod/%2E%2E%2Fconfig.xml", "/ims/../../etc/passwd", "/vod/..\\config.xml",
                     "/rec/../config.xml", "/rec/live/..%2f..%2f..%2fconfig.xml", "/vod/%252e%252e/config.xml"):
            status, _, body = get(base + path, "--path-as-is")
            assert not status.startswith("HTTP/1.1 2"), (path, status)
            assert config_bytes not in body and b"root:" not in body, path
        for host in ("..", "a/b", "%2e%2e"):
            status = raw_request(v.http_port, "GET /rec/live/cam1/a.mp4 HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
            assert not status.startswith("HTTP/1.1 2"), (host, status)
        status = raw_request(v.http_port, "GET /vod/../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n")
        assert status == "HTTP/1.1 400 Bad Request", status
        passed += 1

        # Uploads: in memory and spooled, each downloaded back identical.
        small = os.urandom(1000)
        large = os.urandom(200 * 1024 + 3)
        scratch = os.path.join(v.dir, "scratch")
        os.makedirs(scratch)
        for name, content in (("small.bin", small), ("large.bin", large)):
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(content)
        result = curl("-F", "file=@%s" % os.path.join(scratch, "small.bin"),
                      "-F", "second=@%s" % os.path.join(scratch, "large.bin"), base + "/vod")
        assert result.returncode == 0, result.stderr
        assert result.stdout == b"small.bin\r\nlarge.bin\r\n", result.stdout
        for name, content in (("small.bin", small), ("large.bin", large)):
            status, _, body = get(base + "/vod/" + name)
            assert status == "HTTP/1.1 200 OK" and body == content, (name, status, len(body))
        # The same name again; a new sub-folder.
        result = curl("-F", "file=@%s" % os.path.join(scratch, "small.bin"), base + "/vod")
        assert result.stdout == b"small(1).bin\r\n", result.stdout
        result = curl("-F", "file=@%s" % os.path.join(scratch, "small.bin"), base + "/ims/new/sub")
        assert result.stdout == b"small.bin\r\n", result.stdout
        status, _, body = get(base + "/ims/new/sub/small.bin")
        assert body == small, status
        passed += 1

        # Upload refusals: names that leave the folder, a form field without a
        # file, a body that is not multipart.
        for filename in ("../evil.bin", "..", "a/b.bin"):
            result = curl("-D", "-", "-F", "file=@%s;filename=%s" % (os.path.join(scratch, "small.bin"), filename),
                          base + "/vod")
            assert result.stdout.startswith(b"HTTP/1.1 400 Bad file path"), (filename, result.stdout[:200])
        assert not os.path.exists(os.path.join(v.dir, "evil.bin"))
        result = curl("-D", "-", "-F", "field=value", base + "/vod")
        assert result.stdout.startswith(b"HTTP/1.1 400 Bad file path"), result.stdout[:200]
        result = curl("-D", "-", "--data-binary", "abc", "-H", "Content-Type: application/octet-stream",
                      base + "/vod")
        assert result.stdout.startswith(b"HTTP/1.1 501 Not Implemented"), result.stdout[:200]
        # A spooled body whose parts name no usable file stores nothing.
        result = curl("-D", "-", "-F", "file=@%s;filename=../x.bin" % os.path.join(scratch, "large.bin"),
                      base + "/vod")
        assert result.stdout.startswith(b"HTTP/1.1 200 OK"), result.stdout[:200]
        assert result.stdout.endswith(b"\r\n\r\n"), result.stdout[-100:]
        assert not os.path.exists(os.path.join(v.dir, "x.bin"))
        tmp_left = os.listdir(os.path.join(v.dir, "tmp"))
        assert tmp_left == [], tmp_left
        passed += 1

        # The recording tree: listings, a ranged recorded MP4, a recorded
        # playlist, a segment path of the wrong shape.
        status, headers, body = get(base + "/rec/live")
        assert status == "HTTP/1.1 200 OK", status
        assert headers["content-type"] == "application/json", headers
        assert sorted(json.loads(body)["dirs"]) == ["cam1", "cam2"], body
        status, _, body = get(base + "/rec/live/cam1")
        assert sorted(json.loads(body)["files"]) == ["a.mp4", "b.m3u8"], body
        status, _, body = get(base + "/rec/live/cam2")
        assert json.loads(body) == {"files": None}, body
        status, headers, body = get(base + "/rec/live/cam1/a.mp4", "-r", "100-199")
        assert status == "HTTP/1.1 206 Partial Content", status
        assert body == recorded[100:200] and headers["content-range"] == "bytes 100-199/5000", headers
        status, headers, body = get(base + "/rec/live/cam1/b.m3u8")
        assert status == "HTTP/1.1 200 OK" and body == b"#EXTM3U\n", (status, body)
        assert headers["content-type"] == "application/vnd.apple.mpegurl", headers
        status, _, _ = get(base + "/rec/live/cam1/a/b/7.ts")
        assert status == "HTTP/1.1 400 Bad Request", status
        status, _, _ = get(base + "/rec/live/cam1/a/b/c/7.ts")
        assert status == "HTTP/1.1 500 open box file failed", status
        passed += 1

        # Gates answer for themselves where their services take nothing.
        for method, path, expected in (("POST", "/live/cam1.wms", "404 Not found stream"),
                                       ("GET", "/webrtc/socket", "500 only support wss."),
                                       ("GET", "/iptv/channel1", "501 Not Implemented"),
                                       ("GET", "/api/nothing", "501 Not Implemented"),
                                       ("POST", "/whip/v1?app=live&name=cam1", "400 Bad sdp")):
            status, _, _ = get(base + path, "-X", method)
            assert status == "HTTP/1.1 " + expected, (method, path, status)
        passed += 1

        assert v.stop() == 0, v.output()[-3000:]
    print("%d passed, 0 failed" % passed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
