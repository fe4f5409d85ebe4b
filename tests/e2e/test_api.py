"""The management API through `velmora start` with ffmpeg publishing: status,
live (list, info, count), whip, vod and rec listings that never leave their
folders, version and statistics checked against what runs; a configuration
POST that changes a port and writes the backup, a re-posted GET document
that changes nothing, 20 concurrent POSTs that always leave a parseable
config.xml; the black list round trip refusing a client from 127.0.0.2; a
fake central server that sees register, heartbeat and streaminfo; and two
instances that forward a stream through streamfind and /api/forward."""
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import xml.dom.minidom

import rtmp_e2e_util as r
import velmora_harness as h


def request(port, method, path, body=None, headers=None, source="127.0.0.1"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.reason, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def get_json(port, path, **kw):
    status, reason, text = request(port, "GET", path, **kw)
    assert status == 200, (path, status, reason, text)
    return json.loads(text)


class Central:
    """A central directory server: answers every verb with an embedded HTTP
    message, remembers what it saw, and tells stream finders which peer has
    the stream."""

    def __init__(self):
        self.seen = []
        self.peers = {}  # stream name -> peer http base
        central = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length) or b"null")
                verb = self.path.strip("/")
                central.seen.append((verb, body))
                inner = b""
                if verb == "streamfind":
                    url = body["stream-on"][0]["url"]
                    name = url.rsplit("/", 1)[-1]
                    peer = central.peers.get(name)
                    if peer:
                        inner = json.dumps({"service": [{"peer": {"http": peer, "url": [url]}}]}).encode()
                embedded = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(inner) + inner
                self.send_response(200)
                self.send_header("Content-Length", str(len(embedded)))
                self.end_headers()
                self.wfile.write(embedded)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def verbs(self, instance_id):
        return [v for v, b in self.seen if isinstance(b, dict) and b.get("id") == instance_id]


def instance_config(rtmp_port, http_port, center_port, ident):
    return ("<config><authurl></authurl><rtp min=\"30000\" max=\"60000\"/>"
            "<rtmp><port>%d</port><maxidle>30</maxidle><chunksize>4096</chunksize></rtmp>"
            "<http><port>%d</port></http>"
            "<center><id>%s</id><url>http://127.0.0.1:%d</url><rtmp>127.0.0.1:%d</rtmp>"
            "<http>http://127.0.0.1:%d</http><reconnect>4</reconnect><heartbeat>4</heartbeat></center>"
            "</config>" % (rtmp_port, http_port, ident, center_port, rtmp_port, http_port))


def main():
    args = h.parse_args()
    central = Central()
    rtmp_a, rtmp_b = h.free_port(), h.free_port()
    procs = []
    checks = 0
    with h.Velmora(args.velmora) as a, h.Velmora(args.velmora) as b:
        try:
            for inst, port, ident in ((a, rtmp_a, "node-a"), (b, rtmp_b, "node-b")):
                with open(os.path.join(inst.dir, "config.xml"), "w") as f:
                    f.write(instance_config(port, inst.http_port, central.port, ident))
                with open(os.path.join(inst.dir, "ipblack.xml"), "w") as f:
                    f.write("<ipblack><tcp><ipv4/><ipv6/></tcp><udp><ipv4/><ipv6/></udp></ipblack>")
                inst.start()
            a.wait_port(a.http_port)
            a.wait_port(rtmp_a)
            b.wait_port(b.http_port)
            os.makedirs(os.path.join(a.dir, "vod", "sub"), exist_ok=True)
            with open(os.path.join(a.dir, "vod", "a.txt"), "w") as f:
                f.write("x")

            clip = r.make_clip(a.dir, seconds=60, name="clip.flv")
            pub = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                                    "rtmp://127.0.0.1:%d/live/cam1" % rtmp_a],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(pub)
            port = a.http_port
            assert r.wait_for(lambda: get_json(port, "/api/live")["stream"], 20, step=0.2), "no stream listed"

            # status: ports and what runs
            status = get_json(port, "/api/status")
            assert status["rtmp"] == {"port": rtmp_a, "ssl": False, "run": True}, status
            assert status["http"] == {"port": port, "run": True}, status
            assert status["srt"]["port"] == a.srt_port and status["srt"]["run"] is True, status
            assert status["sip"]["run"] is True and status["https"]["run"] is False, status
            assert len(status["start_time"]) == 19, status
            checks += 1

            # live: list, information and count forms
            streams = get_json(port, "/api/live")["stream"]
            assert len(streams) == 1 and streams[0].endswith("/live/cam1"), streams
            assert r.wait_for(lambda: get_json(port, "/api/live?name=cam1&vhost=127.0.0.1:%d" % rtmp_a)
                              ["media"]["video"]["width"] == 320, 10, step=0.2)
            info = get_json(port, "/api/live?name=cam1&vhost=127.0.0.1:%d" % rtmp_a)
            assert info["media"]["video"]["codec"].lower().startswith("h264"), info
            assert info["media"]["audio"]["samplerate"] == 44100, info
            assert info["app"]["from"] == "rtmp" and info["app"]["rec"] is False, info
            kinds = {u["type"] for u in info["urls"]}
            assert {"http-flv", "ws-flv"} <= kinds, info["urls"]
            assert any(o["name"] == "rtmp" for o in info["online"]), info
            status_code, _, count = request(port, "GET", "/api/live?name=cam1&cmd=count&vhost=127.0.0.1:%d" % rtmp_a)
            assert status_code == 200 and count.endswith("\r\n") and "rtmp" in count, count
            missing = get_json(port, "/api/live?name=nothing&vhost=127.0.0.1:%d" % rtmp_a)
            assert missing["online"] is None and missing["urls"] == [], missing
            checks += 1

            # whip, version, statistics
            assert get_json(port, "/api/whip") == {"whip": []}
            assert request(port, "GET", "/api/whip?name=x")[0] == 403
            status_code, _, version = request(port, "GET", "/api/version")
            assert status_code == 200 and version.startswith("build time : 20"), version
            status_code, _, stats = request(port, "GET", "/api/statistics")
            assert status_code == 200 and "rtmp-manager" in stats and "the application count: 1" in stats, stats
            checks += 1

            # vod and rec listings stay in their folders
            vod = get_json(port, "/api/vod")
            assert vod["files"] == ["a.txt"] and vod["dirs"] == ["sub"], vod
            assert get_json(port, "/api/vod/sub") == {"dirs": None, "files": None}
            for bad in ("/api/vod/../..", "/api/vod/..", "/api/vod/sub/../../log"):
                assert request(port, "GET", bad)[0] == 400, bad
            os.makedirs(os.path.join(a.dir, "rec", "localhost:%d" % rtmp_a, "live"), exist_ok=True)
            rec = get_json(port, "/api/rec", headers={"Host": "localhost:8080"})
            assert rec == {"dirs": ["live"]}, rec
            assert request(port, "GET", "/api/rec?vhost=..")[0] == 400
            # A Host of ".." gets the RTMP port appended here ("..:port" is a
            # plain name); either way nothing outside "rec" is listed.
            code, _, text = request(port, "GET", "/api/rec", headers={"Host": ".."})
            assert code == 400 or text == "null\n", (code, text)
            assert request(port, "GET", "/api/rec", headers={"Host": "[::1"})[0] == 400
            assert request(port, "GET", "/api/rec/x")[0] == 501
            checks += 1

            # config: GET, re-post unchanged, change a port, backup written
            config_path = os.path.join(a.dir, "config.xml")
            before = open(config_path, "rb").read()
            doc = get_json(port, "/api/config")
            assert doc["rtmp"]["port"] == rtmp_a and doc["http"]["port"] == port, doc
            status_code, reason, text = request(port, "POST", "/api/config", json.dumps(doc))
            assert status_code == 200, (status_code, reason, text)
            assert json.loads(text) == {"bak_config": "apicall.xml", "http_port": port}, text
            assert open(config_path, "rb").read() == before, "re-posting the GET document changed config.xml"
            assert request(port, "POST", "/api/config", "{}")[:2] == (400, "Bad Request")
            assert request(port, "POST", "/api/config", "{x")[:2] == (400, "Parse json failed")
            assert request(port, "POST", "/api/config", json.dumps({"rtmp": {"port": "abc"}}))[0] == 500
            clash = request(port, "POST", "/api/config", json.dumps({"rtmp": {"port": 1234}, "http": {"port": 1234}}))
            assert clash[0] == 500 and clash[1].endswith("(1234) is used"), clash
            new_port = h.free_port()
            status_code, reason, text = request(port, "POST", "/api/config", json.dumps({"rtmp": {"port": new_port}}))
            assert status_code == 200, (status_code, reason)
            after = xml.dom.minidom.parse(config_path)
            assert after.getElementsByTagName("rtmp")[0].getElementsByTagName("port")[0].firstChild.data == \
                str(new_port)
            assert after.getElementsByTagName("maxidle")[0].firstChild.data == "30", "an absent member was written"
            assert open(os.path.join(a.dir, "apicall.xml"), "rb").read() == before
            checks += 1

            # 20 concurrent POSTs: config.xml parses after each
            errors = []

            def poster(i):
                try:
                    code = request(port, "POST", "/api/config", json.dumps({"rtmp": {"chunk_size": 4096 + i}}))[0]
                    if code != 200:
                        errors.append(code)
                    xml.dom.minidom.parse(config_path)
                except Exception as e:  # noqa: BLE001
                    errors.append(repr(e))

            threads = [threading.Thread(target=poster, args=(i,)) for i in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors, errors
            checks += 1

            # ipblack round trip: 127.0.0.2 refused afterwards, 127.0.0.1 served
            empty = {"ipv4": None, "ipv6": None}
            assert get_json(port, "/api/ipblack") == {"tcp": empty, "udp": empty}
            body = {"tcp": {"ipv4": [{"ip": "127.0.0.2"}]}}
            status_code, _, text = request(port, "POST", "/api/ipblack", json.dumps(body))
            assert status_code == 200 and text == "null\n", (status_code, text)
            listed = get_json(port, "/api/ipblack")
            assert listed["tcp"]["ipv4"] == ["127.0.0.2"] and listed["tcp"]["ipv6"] is None, listed
            try:
                refused = request(port, "GET", "/api/version", source="127.0.0.2")
                raise AssertionError("127.0.0.2 was served: %r" % (refused,))
            except (ConnectionError, http.client.HTTPException, OSError):
                pass
            assert request(port, "GET", "/api/version")[0] == 200
            assert request(port, "POST", "/api/ipblack", json.dumps(get_json(port, "/api/ipblack")))[0] == 500
            checks += 1

            # the central server saw register, heartbeat and streaminfo of A
            assert r.wait_for(lambda: {"register", "heartbeat"} <= set(central.verbs("node-a")), 20, step=0.2), \
                central.seen
            regs = [b for v, b in central.seen if v == "register" and b["id"] == "node-a"]
            assert regs[0]["service"]["rtmp"]["url"] == "127.0.0.1:%d" % rtmp_a, regs
            checks += 1

            # forward through streamfind: B's player asks for cam1, the central
            # server names A, A pushes the stream to B.
            central.peers["cam1"] = "http://127.0.0.1:%d" % port
            assert r.wait_for(lambda: "register" in central.verbs("node-b"), 20, step=0.2), central.seen
            forwarded = False
            for _ in range(4):
                rows, err = r.probe_live_packets("rtmp://127.0.0.1:%d/live/cam1" % rtmp_b, seconds=2, timeout=30)
                if any(p[0] == "video" for p in rows):
                    forwarded = True
                    break
            assert forwarded, (err, central.seen[-6:], b.output()[-2000:])
            assert "streamfind" in central.verbs("node-b")
            # A stream published on A after its registration is reported in a
            # streaminfo (a forwarded stream, as on B, is not).
            pub2 = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                                     "rtmp://127.0.0.1:%d/live/cam2" % rtmp_a],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(pub2)

            def reported(name):
                return any(v == "streaminfo" and body["id"] == "node-a" and body["stream-on"] and
                           any(e["url"].endswith("/live/" + name) and e["main"] for e in body["stream-on"])
                           for v, body in central.seen if isinstance(body, dict))
            assert r.wait_for(lambda: reported("cam2"), 15, step=0.2), central.seen[-6:]
            assert not any(v == "streaminfo" and body["id"] == "node-b" and body["stream-on"]
                           for v, body in central.seen if isinstance(body, dict))
            # the forward API itself: loopback id, unknown stream, missing fields
            assert request(port, "POST", "/api/forward", json.dumps({"id": "node-a", "streams": []}))[:2] == \
                (400, "Center id loopback")
            assert request(port, "POST", "/api/forward", "{}")[:2] == (400, "Parse json failed")
            reply = json.loads(request(port, "POST", "/api/forward", json.dumps(
                {"id": "x", "streams": [{"url": "rtmp://127.0.0.1/live/cam1"},
                                        {"url": "rtmp://127.0.0.1/live/none", "forward": "127.0.0.1:1"}]}))[2])
            assert reply["result"][0] is None and reply["result"][1]["ret"] == -1, reply
            checks += 1

            pub.terminate()
            pub.wait(10)
            assert a.stop() == 0, a.output()[-3000:]
            assert b.stop() == 0, b.output()[-3000:]
        except Exception:
            sys.stderr.write("---- a\n" + a.output()[-5000:] + "\n---- b\n" + b.output()[-3000:] + "\n")
            raise
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
            central.server.shutdown()
    print("%d passed, 0 failed" % checks)


if __name__ == "__main__":
    main()
