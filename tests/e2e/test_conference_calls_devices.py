"""One-to-one calls, direct messages, cameras and monitors over wss
"/webrtc/socket" with several WebSocket clients: call words relayed both ways
with the request unchanged, a sender that names another online user heard as
offline, direct messages to online and offline users (the stored one arrives
with the next login), a camera through the salted challenge, a monitor that
finds "cam1" while ffmpeg publishes rtmp live/cam1, "get" relayed monitor to
camera and back, and devices kept to their own role."""
import asyncio
import json
import subprocess
import sys
import tempfile
import time

import velmora_harness as h

try:
    from conference_e2e_util import Session, md5hex, proof, styled, wait_started, make_certificate, https_config
except ImportError:
    print("SKIP: python3-websockets is not installed")
    sys.exit(0)


def nested(obj, depth=0):
    """JsonCpp's styled text of objects whose values are strings, integers,
    null or further objects."""
    pad = "\t" * depth
    lines = []
    for key in sorted(obj):
        value = obj[key]
        if isinstance(value, dict):
            lines.append('%s\t"%s" : \n%s' % (pad, key, nested(value, depth + 1)))
        elif value is None:
            lines.append('%s\t"%s" : null' % (pad, key))
        elif isinstance(value, str):
            lines.append('%s\t"%s" : %s' % (pad, key, json.dumps(value)))
        else:
            lines.append('%s\t"%s" : %d' % (pad, key, value))
    text = "%s{\n%s\n%s}" % (pad, ",\n".join(lines), pad)
    return text + "\n" if depth == 0 else text


def send_text(msg, data=None, **top):
    envelope = dict(top, msg=msg)
    if data is not None:
        envelope["data"] = data
    return json.dumps(envelope)


async def register(session, name):
    reply = await session.ask(send_text("register", {"name": name, "pwd": "pw", "sex": 1, "mobile": ""}))
    value = json.loads(reply[0])
    assert value["code"] == "0", reply
    return value["data"]["id"]


async def calls_and_messages(url, context):
    async with Session(url, context) as a, Session(url, context) as b, Session(url, context) as c:
        ida = await register(a, "ann")
        idb = await register(b, "bob")
        await register(c, "cid")

        # Each call word reaches the other side as it was sent, both ways;
        # the sender hears nothing.
        for sender, receiver, fid, tid in ((a, b, ida, idb), (b, a, idb, ida)):
            for word in ("ask_call", "agree_call", "offer_call", "answer_call", "candidate_call", "refuse_call",
                         "stop_call"):
                data = {"fid": fid, "tid": tid, "sdp": "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "extra": {"k": None}}
                await sender.ws.send(send_text(word, data))
                assert await receiver.recv() == [nested({"msg": word, "data": data})], word
                assert await sender.silent(0.1) is None, word

        # The callee offline; the caller named offline; c speaking as ann.
        assert await a.ask(send_text("offer_call", {"fid": ida, "tid": 199999})) == \
            [styled({"msg": "offer_call", "code": "peer offline"})]
        await a.ws.send(send_text("ask_call", {"fid": 199999, "tid": idb}))
        await c.ws.send(send_text("ask_call", {"fid": ida, "tid": idb}))
        await c.ws.send(send_text("msg_user", {"fid": ida, "tid": idb, "type": 1, "time": 5, "msg": "forged"}))
        assert await b.silent() is None
        assert await a.silent(0.1) is None and await c.silent(0.1) is None

        # A direct message to an online user: pushed to it, then the sender's reply.
        message = {"fid": ida, "tid": idb, "type": 1, "time": 1700000000123, "msg": "hello bob"}
        assert await a.ask(send_text("msg_user", message)) == [styled({"msg": "msg_user", "code": "0"})]
        assert await b.recv() == [nested({"msg": "msg_user", "data": message})]

    # bob is offline now: the message waits for his next login.
    async with Session(url, context) as a:
        await login_again(a, ida)
        # Closes are handled in the background: a call to bob answers
        # "peer offline" once his close went through.
        deadline = time.time() + 10
        while True:
            await a.ws.send(send_text("offer_call", {"fid": ida, "tid": idb}))
            if await a.silent(0.3) == styled({"msg": "offer_call", "code": "peer offline"}):
                break
            assert time.time() < deadline
        stored = {"fid": ida, "tid": idb, "type": 2, "time": -3, "msg": "it's \"late\"'); --"}
        assert await a.ask(send_text("msg_user", stored)) == [styled({"msg": "msg_user", "code": "0"})]
        async with Session(url, context) as b:
            texts = await login_again(b, idb)
            users = json.loads(texts[2])["data"]["users"]
            assert {"fid": ida, "type": 2, "time": -3, "msg": "it's \"late\"'); --"} in users, texts[2]


async def login_again(session, uid):
    """A login of a user whose earlier connection may still be closing."""
    deadline = time.time() + 10
    request = '{"msg":"login","data":{"id":%d,"password":"%s"}}' % (uid, proof(uid, "pw"))
    while True:
        first = await session.ask(request)
        if first != [styled({"msg": "login", "code": "user exist"})]:
            return first + await session.recv(3)
        assert time.time() < deadline, first
        await asyncio.sleep(0.1)


async def devices(v, url, context, rtmp_port):
    async with Session(url, context) as cam, Session(url, context) as mon, Session(url, context) as other:
        # Camera: a challenge, then the response over both salts.
        assert await cam.ask('{"msg":"login","type":"camera","name":"cam1"}') == \
            [styled({"msg": "login", "type": "camera", "code": "bad msg"})]
        challenge = json.loads((await cam.ask(send_text("login", type="camera", name="cam1", salt="c0ffee")))[0])
        server_salt = challenge["salt"]
        assert challenge == {"msg": "login", "type": "camera", "code": "0", "name": "cam1", "salt": server_salt,
                             "digest": md5hex("c0ffee" + server_salt) + md5hex("c0ffeecam1")}, challenge
        assert await cam.ask(send_text("hello", type="camera", name="cam1", salt="s")) == \
            [styled({"msg": "hello", "type": "camera", "code": "no support"})]
        assert await cam.ask(send_text("login", type="camera", name="cam1", digest="0" * 64)) == \
            [styled({"msg": "login", "type": "camera", "name": "cam1", "code": "verify failed"})]
        digest = md5hex(server_salt + "cam1") + md5hex(server_salt + "c0ffee")
        reply = json.loads((await cam.ask(send_text("login", type="camera", name="cam1", digest=digest)))[0])
        camera_id = reply["id"]
        assert reply == {"msg": "login", "type": "camera", "name": "cam1", "code": "0", "id": camera_id}, reply

        # Monitor login.
        assert await mon.ask('{"msg":"login","type":"monitor","name":"m"}') == [styled({"code": "bad msg"})]
        reply = json.loads((await mon.ask(send_text("login", type="monitor", name="m", passwd="x")))[0])
        assert reply["id"].isdigit(), reply
        monitor_id = int(reply["id"])
        assert reply == {"msg": "login", "type": "monitor", "name": "m", "code": "0", "id": str(monitor_id)}, reply
        assert await mon.ask(send_text("query", type="monitor", name="cam1", idx=4)) == \
            [styled({"msg": "query", "type": "monitor", "code": "not found stream"})]
        assert await mon.ask(send_text("query", type="monitor", name="cam1")) == \
            [styled({"msg": "query", "type": "monitor", "code": "bad query parameter"})]
        assert await mon.ask(send_text("zoom", type="monitor")) == \
            [styled({"msg": "zoom", "type": "monitor", "code": "no support"})]

        # ffmpeg publishes live/cam1: the query finds it with the camera's id.
        publisher = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-t", "40", "-f", "flv",
             "rtmp://127.0.0.1:%d/live/cam1" % rtmp_port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 20
            while True:
                found = json.loads((await mon.ask(send_text("query", type="monitor", name="cam1", idx=4)))[0])
                if found["code"] == "0" or time.time() > deadline:
                    break
                await asyncio.sleep(0.2)
            stream_url = "https://127.0.0.1:%d/live/cam1" % v.https_port
            assert found == {"msg": "query", "type": "monitor", "code": "0", "find": True, "idx": 4,
                             "data": [{"url": stream_url, "id": str(camera_id), "name": "cam1"}]}, found
            found = json.loads((await mon.ask(send_text("query", type="monitor", name="/cam1", idx="a")))[0])
            assert found["find"] is True and found["data"][0]["name"] == "/cam1", found
            found = json.loads((await mon.ask(send_text("query", type="monitor", name="live", idx=0)))[0])
            assert found == {"msg": "query", "type": "monitor", "code": "0", "find": False, "idx": 0,
                             "data": [{"url": stream_url, "id": "0", "name": "live"}]}, found
        finally:
            publisher.kill()
            publisher.wait()

        # "get" from the monitor to the camera, and the camera's answer back.
        request = send_text("get", type="monitor", sid=9, to=str(camera_id), **{"from": "m"},
                            data={"name": "zoom", "level": 2})
        assert await mon.ask(request) == [nested({"msg": "get", "type": "monitor", "sid": 9, "to": str(camera_id),
                                                  "from": "m", "data": {"name": "zoom"}, "code": "0"})]
        assert await cam.recv() == [nested({"msg": "get", "sid": 100, "to": camera_id, "from": monitor_id,
                                            "type": "camera", "data": {"name": "zoom", "level": 2}})]
        await cam.ws.send(send_text("get", type="camera", code="0", data={"level": 2}, **{"from": monitor_id}))
        assert await mon.recv() == [nested({"msg": "get", "sid": 100, "to": str(monitor_id),
                                            "from": str(camera_id), "type": "monitor", "data": {"level": 2}})]
        assert await cam.silent(0.1) is None
        # The monitor's acknowledgement gets no reply; a bad id does.
        await mon.ws.send(send_text("get", type="monitor", code="0", to=str(camera_id), data={"name": "zoom"}))
        assert await mon.silent(0.3) is None
        assert await mon.ask(send_text("set", type="monitor", to="cam", data={})) == \
            [styled({"msg": "set", "type": "monitor", "code": "bad to id"})]

        # A second monitor posing as a camera cannot answer in a camera's name;
        # the camera cannot pose as a monitor.
        await other.ask(send_text("login", type="monitor", name="m2", passwd="x"))
        assert await other.ask(send_text("get", type="camera", code="0", data={}, **{"from": monitor_id})) == \
            [styled({"msg": "get", "type": "camera", "code": "no support"})]
        assert await cam.ask(send_text("set", type="monitor", to=str(camera_id), data={})) == \
            [styled({"msg": "set", "type": "monitor", "code": "no support"})]
        assert await mon.silent(0.2) is None and await cam.silent(0.1) is None

    # The camera's close took it out of the registry.
    async with Session(url, context) as mon:
        await mon.ask(send_text("login", type="monitor", name="m3", passwd="x"))
        deadline = time.time() + 10
        while True:
            reply = await mon.ask(send_text("set", type="monitor", to=str(camera_id), data={"name": "n"}))
            if '"code" : "2017"' in reply[0] or time.time() > deadline:
                break
            await asyncio.sleep(0.1)
        assert reply == [nested({"msg": "set", "type": "monitor", "to": str(camera_id), "sid": None,
                                 "from": None, "data": {"name": "n"}, "code": "2017"})], reply


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, context = make_certificate(tmp)
        config = https_config(key, cert, "<rtmp><port>%d</port></rtmp>" % rtmp_port)
        with h.Velmora(args.velmora, config) as v:
            v.start()
            v.wait_port(v.https_port)
            v.wait_port(rtmp_port)
            wait_started(v, 1)
            url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
            asyncio.run(asyncio.wait_for(calls_and_messages(url, context), 40))
            asyncio.run(asyncio.wait_for(devices(v, url, context, rtmp_port), 60))
            out = v.output()
            assert "rtc-manager user( 100000 ) offer call to user( 100001 )" in out, out[-3000:]
            assert "rtc-manager user( 100001 ) stop call to user( 100000 )" in out, out[-3000:]
            assert "candidate call" not in out, out[-3000:]
            assert "name: cam1, ip: 127.0.0.1:" in out and ") login success" in out, out[-3000:]
            assert "the monitor( m ) login failed" not in out, out[-3000:]
            assert v.stop() == 0
            out = v.output()
            assert "ERROR: AddressSanitizer" not in out and "runtime error" not in out, out[-3000:]
    print("ok")


if __name__ == "__main__":
    main()
