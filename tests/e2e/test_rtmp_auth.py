"""The authorisation callback over RTMP: a local HTTP server configured as
"authurl" admits (200) or refuses (401) ffmpeg publishers and players by the
query they carry, and receives the request path, the stream name with its
query, "type=rtmp" and the role."""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

import rtmp_e2e_util as r
import velmora_harness as h

REQUESTS = []


class Checker(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        REQUESTS.append(self.path)
        status = 200 if "token=good" in self.path else 401
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    args = h.parse_args()
    port = h.free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Checker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    auth_port = server.server_address[1]
    config = ("<config><authurl>http://127.0.0.1:%d/check</authurl><rtmp><port>%d</port></rtmp></config>"
              % (auth_port, port))
    base = "rtmp://127.0.0.1:%d/live/" % port
    publisher = None
    try:
        with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
            clip = r.make_clip(tmp, seconds=8)  # outlasts both players on a loaded machine
            v.start()
            v.wait_port(port)

            refused = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "1", "-c", "copy",
                                      "-f", "flv", base + "cam1?token=bad"], capture_output=True, timeout=20)
            assert refused.returncode != 0, "refused publisher went on"
            assert "/check/live/cam1?token=bad&type=rtmp&role=publisher" in REQUESTS, REQUESTS

            log = open(os.path.join(tmp, "pub.txt"), "wb")
            publisher = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f",
                                          "flv", base + "cam1?token=good"], stdout=log, stderr=subprocess.STDOUT)
            assert r.wait_for(lambda: "/check/live/cam1?token=good&type=rtmp&role=publisher" in REQUESTS, 10), \
                REQUESTS
            time.sleep(0.5)

            player = subprocess.run(["ffmpeg", "-v", "error", "-i", base + "cam1?token=good", "-t", "1", "-f",
                                     "null", "-"], capture_output=True, text=True, timeout=20)
            assert player.returncode == 0, player.stderr
            assert "/check/live/cam1?token=good&type=rtmp&role=player" in REQUESTS, REQUESTS

            bad_player = subprocess.run(["ffmpeg", "-v", "error", "-i", base + "cam1?token=nope", "-t", "1", "-f",
                                         "null", "-"], capture_output=True, text=True, timeout=20)
            assert bad_player.returncode != 0, "refused player played"
            assert "/check/live/cam1?token=nope&type=rtmp&role=player" in REQUESTS, REQUESTS

            assert publisher.wait(timeout=20) == 0, open(log.name, "rb").read()
            log.close()
            text = v.output()
            assert " rtmp publisher auth failed!" in text, text[-3000:]
            assert " rtmp player auth failed!" in text, text[-3000:]
            assert v.stop() == 0, v.output()[-2000:]
    finally:
        if publisher and publisher.poll() is None:
            publisher.kill()
            publisher.wait()
        server.shutdown()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
