"""The HTTP and HTTPS listeners of the real binary with curl and raw sockets:
home pages over HTTP and HTTPS, the answers for a missing and an empty home
file, refused requests answered 400, 413 or 431 before
the connection ends, and a streamed download
that closes an HTTP/1.0 connection after its last byte while HTTP/1.1 keeps
the connection for the next request."""
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import velmora_harness as h


def curl(*arguments, timeout=30):
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout - 5)] + list(arguments),
                          capture_output=True, timeout=timeout)


def read_answer(sock):
    """One answer: the head, then Content-Length bytes of body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def main():
    args = h.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = h.self_signed(tmp)
        rtmp_port = h.free_port()
        config = ("<config><rtmp><port>%d</port></rtmp><http><enable>true</enable><ssl>true</ssl></http>"
                  "<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl></config>" % (rtmp_port, key, cert))
        with h.Velmora(args.velmora, config) as v:
            html = os.path.join(v.dir, "html")
            vod = os.path.join(v.dir, "vod")
            os.makedirs(html, exist_ok=True)
            os.makedirs(vod, exist_ok=True)
            page = "<html><body>velmora home \u00e9</body></html>\n".encode("utf-8")
            for name, data in (("index.html", page), ("page.html", page * 3), ("empty.html", b"")):
                with open(os.path.join(html, name), "wb") as f:
                    f.write(data)
            big = os.urandom(3 * 1024 * 1024 + 17)
            with open(os.path.join(vod, "big.bin"), "wb") as f:
                f.write(big)

            v.start()
            v.wait_port(v.http_port)
            v.wait_port(v.https_port)
            base = "http://127.0.0.1:%d" % v.http_port
            secure = "https://127.0.0.1:%d" % v.https_port

            # Home pages over both listeners.
            for url, expected in ((base + "/", page), (base + "/page.html", page * 3),
                                  (secure + "/page.html", page * 3)):
                result = curl("-k", "-D", "-", url)
                assert result.returncode == 0, (url, result.stderr)
                head, _, body = result.stdout.partition(b"\r\n\r\n")
                assert head.startswith(b"HTTP/1.1 200 OK"), (url, head)
                assert b"Server: Corvane" in head, head
                assert body == expected, (url, body[:200])

            # A home file that does not exist has no route; an empty one is not found.
            for path, status in (("/missing.html", b"HTTP/1.1 501 Not Implemented"),
                                 ("/empty.html", b"HTTP/1.1 404 Not found")):
                result = curl("-D", "-", "-o", "/dev/null", base + path)
                assert result.returncode == 0, result.stderr
                assert result.stdout.startswith(status), (path, result.stdout)

            # Refused requests are told why, then the connection ends.
            for request, status in ((b"THIS IS NOT HTTP\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
                                    (b"GET / HTTP/2.0\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported"),
                                    (b"POST /vod/x.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n",
                                     b"HTTP/1.1 413 Payload Too Large"),
                                    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
                                     b"HTTP/1.1 431 Request Header Fields Too Large")):
                with socket.create_connection(("127.0.0.1", v.http_port), timeout=10) as s:
                    s.sendall(request)
                    head, body = read_answer(s)
                    assert head.startswith(status + b"\r\n"), (request[:40], head)
                    assert b"Content-Length: 0" in head, head
                    assert body == b"", body
                    assert s.recv(4096) == b"", "connection kept after a refusal"

            # The same over TLS.
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", v.https_port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(b"THIS IS NOT HTTP\r\n\r\n")
                    head, _ = read_answer(s)
                    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head

            # curl uploading a file above the server's bound gets 413 instead
            # of a reset, and nothing is spooled.
            sparse = os.path.join(tmp, "huge.bin")
            with open(sparse, "wb") as f:
                f.truncate(17 << 30)
            result = curl("-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", sparse,
                          base + "/vod/huge.bin")
            assert result.stdout == b"413", (result.stdout, result.stderr)
            os.remove(sparse)

            # HTTP/1.1: two downloads on one connection, which stays open.
            with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
                for _ in range(2):
                    s.sendall(b"GET /vod/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    head, body = read_answer(s)
                    assert head.startswith(b"HTTP/1.1 200 OK"), head
                    assert b"Connection" not in head, head
                    assert hashlib.sha1(body).digest() == hashlib.sha1(big).digest(), len(body)
                s.settimeout(0.5)
                try:
                    extra = s.recv(1)
                    assert False, "connection ended or sent more: %r" % extra
                except socket.timeout:
                    pass

            # HTTP/1.0: the server closes once the whole file has left.
            with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
                s.sendall(b"GET /vod/big.bin HTTP/1.0\r\n\r\n")
                data = b""
                deadline = time.time() + 20
                while time.time() < deadline:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                assert head.startswith(b"HTTP/1.0 200 OK"), head
                assert b"Connection: Close" in head, head
                assert body == big, len(body)

            # curl reuses an HTTP/1.1 connection, and sees the HTTP/1.0 one closed.
            result = curl("-v", "-o", "/dev/null", "-o", "/dev/null", base + "/page.html", base + "/index.html")
            assert b"Re-using existing connection" in result.stderr or b"Reusing existing" in result.stderr, \
                result.stderr.decode("utf-8", "replace")
            result = curl("-0", "-v", "-o", "/dev/null", base + "/page.html")
            assert b"< Connection: Close" in result.stderr, result.stderr.decode("utf-8", "replace")
            assert b"Closing connection" in result.stderr, result.stderr.decode("utf-8", "replace")

            assert v.stop() == 0, v.output()[-3000:]
            out = v.output()
            assert "the http server ip: 0.0.0.0, port is: %d" % v.http_port in out, out[-3000:]
            assert "the https server ip: 0.0.0.0, port is: %d" % v.https_port in out, out[-3000:]
            assert "parse data failed(110)" in out, out[-3000:]
            assert "the http server stop" in out, out[-3000:]
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
