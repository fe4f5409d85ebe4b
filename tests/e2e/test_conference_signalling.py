"""The conferencing signalling channel over wss "/webrtc/socket" with a
self-signed certificate: exact replies to bad input, registration, login with
the MD5 proof and its three pushes, a second login of an online user, the
logoff of a dropped connection as its friend sees it, guest logins through a
local authorisation server (the password arrives as one query value), and the
database and rooms a restart finds."""
import asyncio
import http.server
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import velmora_harness as h

try:
    from conference_e2e_util import Session, md5hex, styled, wait_started, make_certificate, https_config
except ImportError:
    print("SKIP: python3-websockets is not installed")
    sys.exit(0)

AUTH_QUERIES = []


class AuthServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        AUTH_QUERIES.append((url.path, query))
        ok = query.get("passwd") == ["pa&ss=1 +x/%"]
        self.send_response(200 if ok else 401)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


PROOF = "a03d96dc33669d869af965f7420345ca"  # md5(md5("100000") + "abc")


def free_udp_range(width):
    """An even base port whose [base, base + width] is free for UDP."""
    for _ in range(50):
        base = h.free_port(socket.SOCK_DGRAM) & ~1
        if base + width > 65000:
            continue
        if all(udp_free(p) for p in range(base, base + width + 1)):
            return base
    raise RuntimeError("no free UDP range")


def udp_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def login_text(uid, proof):
    return '{"msg":"login","data":{"id":%d,"password":"%s"}}' % (uid, proof)


async def signalling(v, context):
    url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
    async with Session(url, context) as a:
        # The dispatcher's own replies.
        assert await a.ask("{") == [styled({"msg": "error", "code": "bad json"})]
        assert await a.ask("{}") == [styled({"msg": "", "code": "bad command"})]
        assert await a.ask('{"msg":"msg_user","data":{}}') == [styled({"msg": "msg_user", "code": "bad command"})]
        assert await a.ask('{"msg":"login","type":"printer"}') == [styled({"msg": "login", "code": "bad type"})]
        assert await a.ask('{"msg":"login","data":{"id":"100000"}}') == [styled({"msg": "login", "code": "bad type"})]

        # Registration logs the connection in as the first user id.
        reply = await a.ask('{"msg":"register","data":{"name":"ann \\"q\\"","pwd":"abc","sex":1,"mobile":"12"}}')
        assert reply == ['{\n\t"code" : "0",\n\t"data" : \n\t{\n\t\t"face" : "",\n\t\t"file" : "",\n'
                         '\t\t"ice" : [],\n\t\t"id" : 100000,\n\t\t"name" : "ann \\"q\\"",\n\t\t"sex" : 1\n\t},\n'
                         '\t"msg" : "register"\n}\n'], reply
        assert await a.ask('{"msg":"ready_user"}') == [styled({"msg": "ready_user", "code": "0"})]

        # The same user cannot be online twice; the first session is unaffected.
        async with Session(url, context) as b:
            assert await b.ask(login_text(100000, PROOF)) == [styled({"msg": "login", "code": "user exist"})]
            assert await b.ask(login_text(100000, PROOF.upper())) == \
                [styled({"msg": "login", "code": "verify user failed."})]
        assert await a.ask('{"msg":"ready_user"}') == [styled({"msg": "ready_user", "code": "0"})]

    # A friend, with friendship rows in both directions.
    async with Session(url, context) as f:
        reply = await f.ask('{"msg":"register","data":{"name":"finn","pwd":"pw","sex":2,"mobile":""}}')
        assert '"id" : 100001' in reply[0], reply
    subprocess.run(["sqlite3", os.path.join(v.dir, "ims.db"),
                    "insert into user_friend(id, gid, fid) values(100000,0,100001),(100001,0,100000);"
                    "insert into user_offmsg(fid, tid, type, date, msg) values(100001,100000,1,42,'hi');"],
                   check=True, timeout=20)

    # Login after the registering session closed: three pushes, then the reply.
    deadline = time.time() + 10
    while True:
        a = await Session(url, context).__aenter__()
        texts = await a.ask(login_text(100000, PROOF))
        if texts != [styled({"msg": "login", "code": "user exist"})] or time.time() > deadline:
            break
        await a.ws.close()
        await asyncio.sleep(0.1)
    texts += [await asyncio.wait_for(a.ws.recv(), 10) for _ in range(3)]
    assert texts[0] == ('{\n\t"code" : "0",\n\t"data" : \n\t{\n\t\t"rosters" : null,\n\t\t"users" : \n\t\t[\n'
                        '\t\t\t{\n\t\t\t\t"face" : "",\n\t\t\t\t"gid" : 0,\n\t\t\t\t"id" : 100001,\n'
                        '\t\t\t\t"name" : "finn",\n\t\t\t\t"sex" : 2,\n\t\t\t\t"signature" : "",\n'
                        '\t\t\t\t"status" : 0\n\t\t\t}\n\t\t]\n\t},\n\t"msg" : "list_user"\n}\n'), texts
    assert texts[1] == styled({"msg": "list_group_chat", "code": "0"}), texts
    assert texts[2] == ('{\n\t"code" : "0",\n\t"data" : \n\t{\n\t\t"groups" : null,\n\t\t"users" : \n\t\t[\n'
                        '\t\t\t{\n\t\t\t\t"fid" : 100001,\n\t\t\t\t"msg" : "hi",\n\t\t\t\t"time" : 42,\n'
                        '\t\t\t\t"type" : 1\n\t\t\t}\n\t\t]\n\t},\n\t"msg" : "list_offmsg"\n}\n'), texts
    assert texts[3] == ('{\n\t"code" : "0",\n\t"data" : \n\t{\n\t\t"face" : "",\n\t\t"file" : "",\n'
                        '\t\t"ice" : [],\n\t\t"id" : 100000,\n\t\t"name" : "ann \\"q\\"",\n\t\t"sex" : 1\n\t},\n'
                        '\t"msg" : "login"\n}\n'), texts

    # The friend logs in, then ann's TCP connection drops without a close
    # frame: the friend hears of it once per friendship row.
    async with Session(url, context) as f:
        texts = await f.ask(login_text(100001, md5hex(md5hex("100001") + "pw")), 4)
        assert '"status" : 1' in texts[0], texts
        a.ws.transport.abort()
        notices = [await asyncio.wait_for(f.ws.recv(), 10) for _ in range(2)]
        assert notices == [styled({"msg": "user_logoff", "data": 100000})] * 2, notices
        # ann's id is free again.
        async with Session(url, context) as again:
            texts = await again.ask(login_text(100000, PROOF), 4)
            assert '"msg" : "login"' in texts[3] and '"code" : "0"' in texts[3], texts

    # Guest logins through the authorisation server.
    async with Session(url, context) as g:
        refused = await g.ask('{"msg":"login","data":{"name":"guest","room":"room 1","password":"bad",'
                              '"create":true}}')
        assert refused == [styled({"msg": "login", "code": "auth failed"})], refused
        reply = await g.ask('{"msg":"login","data":{"name":"guest","room":"room 1","password":"pa&ss=1 +x/%",'
                            '"create":true}}')
        assert reply == ['{\n\t"code" : "0",\n\t"data" : \n\t{\n\t\t"gid" : 1,\n\t\t"gname" : "room 1",\n'
                         '\t\t"ice" : [],\n\t\t"id" : 1,\n\t\t"name" : "guest",\n\t\t"sex" : 0\n\t},\n'
                         '\t"msg" : "login"\n}\n'], reply
        path, query = AUTH_QUERIES[-1]
        assert path == "/auth/tamberly", AUTH_QUERIES
        assert query == {"type": ["rtc"], "role": ["guest"], "meeting": ["room 1"],
                         "passwd": ["pa&ss=1 +x/%"]}, query
        async with Session(url, context) as g2:
            reply = await g2.ask('{"msg":"login","data":{"name":"g2","room":"room 1","password":"pa&ss=1 +x/%"}}')
            assert '"gid" : 1' in reply[0] and '"id" : 2' in reply[0], reply


def main():
    args = h.parse_args()
    auth = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AuthServer)
    threading.Thread(target=auth.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, context = make_certificate(tmp)
        rtp_base = free_udp_range(40)
        config = https_config(key, cert, "<authurl>http://127.0.0.1:%d/auth</authurl><rtmp><port>%d</port></rtmp>"
                              "<rtp min=\"%d\" max=\"%d\" que=\"0\"/>"
                              % (auth.server_address[1], h.free_port(), rtp_base, rtp_base + 40))
        with h.Velmora(args.velmora, config) as v:
            v.start()
            v.wait_port(v.https_port)
            wait_started(v, 1)
            asyncio.run(asyncio.wait_for(signalling(v, context), 60))
            out = v.output()
            assert "rtc-manager user( 100000 ) register" in out, out[-3000:]
            assert "rtc-manager user( 100000 ) logoff" in out, out[-3000:]
            assert v.stop() == 0
            db = os.path.join(v.dir, "ims.db")
            schema = subprocess.run(["sqlite3", db, ".schema"], capture_output=True, text=True, timeout=20).stdout
            assert schema.count("CREATE ") == 11, schema
            subprocess.run(["sqlite3", db, "insert into group_base(id, name, owner) values(100000,'team',100000);"],
                           check=True, timeout=20)

            # A restart loads the group chat as a room, without a media socket
            # until its first show, and continues the user ids.
            busy_before = [p for p in range(rtp_base, rtp_base + 41) if not udp_free(p)]
            v.start()
            v.wait_port(v.https_port)
            wait_started(v, 1)
            assert "rtc-manager started( rooms: 1 )" in v.output(), v.output()[-3000:]

            async def after_restart():
                url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
                async with Session(url, context) as s:
                    return await s.ask('{"msg":"register","data":{"name":"z","pwd":"z"}}')
            reply = asyncio.run(asyncio.wait_for(after_restart(), 30))
            assert '"id" : 100002' in reply[0], reply
            busy = [p for p in range(rtp_base, rtp_base + 41) if not udp_free(p) and p not in busy_before]
            assert busy == [], (busy_before, busy)
            assert v.stop() == 0
    auth.shutdown()
    print("ok")


if __name__ == "__main__":
    main()
