"""Rooms and shows over wss "/webrtc/socket" with several clients: guests
make live rooms, enter and leave their chats, find, list and join rooms,
post room messages and drive shows (announce, offer, watch, answer, end);
every reply and push is compared as the exact styled text the clients get.
A group chat's presence lists its members from the database. A dropped
connection takes its user out of its rooms and ends its empty live room,
but not a room whose owner is still online."""
import asyncio
import json
import sys
import tempfile

import velmora_harness as h

try:
    from conference_e2e_util import Session, styled, wait_started, make_certificate, https_config
except ImportError:
    print("SKIP: python3-websockets is not installed")
    sys.exit(0)

OFFER_ICE = ("a=ice-ufrag:Pub1\r\na=ice-pwd:q8Jz1bR0cN2xW7vYtK5mP3sL\r\n"
             "a=fingerprint:sha-256 3A:1F:9C:00:7B:2E:44:D1:8A:6C:55:E0:19:B3:7D:42:0F:9E:21:C8:6A:3B:D4:70:11:"
             "5F:8E:2C:93:A7:4B:06\r\na=setup:actpass\r\n")
PUBLISHER_OFFER = ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
                   "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n" + OFFER_ICE +
                   "a=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
                   "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" + OFFER_ICE +
                   "a=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n")
WATCHER_ANSWER = OFFER_ICE.replace("Pub1", "Wat1").replace("actpass", "active") + \
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=recvonly\r\n"


def msg(word, data):
    return json.dumps({"msg": word, "data": data})


def styled_nested(value, depth=0):
    """JsonCpp's styled text: members sorted, tab indents, nested values on
    their own line after the key."""
    tab = "\t" * depth
    if isinstance(value, dict):
        if not value:
            return "{}"
        lines = []
        for key in sorted(value):
            item = value[key]
            if (isinstance(item, dict) and item) or (isinstance(item, list) and styled_nested(item).startswith("[\n")):
                lines.append('%s\t"%s" : \n%s\t%s' % (tab, key, tab, styled_nested(item, depth + 1)))
            else:
                lines.append('%s\t"%s" : %s' % (tab, key, styled_nested(item, depth + 1)))
        return "{\n" + ",\n".join(lines) + "\n" + tab + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [styled_nested(item, depth + 1) for item in value]
        nested = any(isinstance(item, (dict, list)) and item for item in value)
        if not nested and len(value) * 3 < 74 and 4 + 2 * (len(value) - 1) + sum(map(len, items)) <= 74:
            return "[ " + ", ".join(items) + " ]"
        return "[\n" + ",\n".join("%s\t%s" % (tab, item) for item in items) + "\n" + tab + "]"
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, str):
        return json.dumps(value)
    return str(value)


def text(value):
    return styled_nested(value) + "\n"


async def guest(url, context, name, room, create):
    s = await Session(url, context).__aenter__()
    reply = json.loads((await s.ask(msg("login", {"name": name, "room": room, "password": "p",
                                                  "create": create})))[0])
    assert reply["code"] == "0", reply
    return s, reply["data"]["id"], reply["data"]["gid"]


async def presence(url, context):
    a, ida, gid = await guest(url, context, "ann", "stage", True)
    b, idb, _ = await guest(url, context, "bob", "stage", False)
    c, idc, _ = await guest(url, context, "cy", "stage", False)
    assert (ida, idb, idc, gid) == (1, 2, 3, 1)

    # login_room_chat: alone, then with others; the others hear it.
    assert await a.ask(msg("login_room_chat", {"gid": 1})) == [
        text({"msg": "login_room_chat", "code": "0", "data": {"gid": 1, "users": None}})]
    assert await b.ask(msg("login_room_chat", {"gid": 1})) == [
        text({"msg": "login_room_chat", "code": "0",
              "data": {"gid": 1, "users": [{"id": 1, "status": 1, "sex": 0, "name": "ann"}]}})]
    assert await a.recv() == [text({"msg": "group_user", "data": {"gid": 1, "id": 2, "status": 1, "sex": 0,
                                                                   "name": "bob"}})]
    assert await b.ask(msg("login_room_chat", {"gid": 1})) == [
        styled({"msg": "login_room_chat", "code": "user is already in group"})]
    assert await b.ask(msg("login_room_chat", {"gid": 7})) == [
        styled({"msg": "login_room_chat", "code": "room not exist."})]
    assert await b.ask(msg("logoff_room_chat", {"gid": 7})) == [
        styled({"msg": "logoff_room_chat", "code": "room not exist"})]
    assert await b.ask(msg("logoff_room_chat", {"gid": 1})) == [styled({"msg": "logoff_room_chat", "code": "0"})]
    assert await a.recv() == [text({"msg": "group_user", "data": {"gid": 1, "id": 2, "status": 0}})]
    assert await a.silent(0.3) is None

    # Live-room commands.
    assert await c.ask(msg("find_room", {"room": 1})) == [text({"msg": "find_room", "code": "0", "data": [1]})]
    assert await c.ask(msg("find_room", {"room": 5})) == [styled({"msg": "find_room", "code": "0"})]
    assert await c.ask(msg("list_room", {"idx": 0, "page": 10})) == [
        text({"msg": "list_room", "code": "0", "data": [1]})]
    assert await c.ask(msg("list_room", {"idx": 1, "page": 10})) == [styled({"msg": "list_room", "code": "0"})]
    assert await c.ask(msg("list_room", {"idx": 536870912, "page": 1000})) == [
        styled({"msg": "list_room", "code": "0"})]
    assert await c.ask(msg("list_room", {"idx": 0, "page": 1001})) == [
        styled({"msg": "list_room", "code": "bad parameter"})]
    assert await c.ask(msg("join_room", {"room": 0})) == [styled({"msg": "join_room", "code": "room id too long."})]
    assert await c.ask(msg("join_room", {"room": 9})) == [styled({"msg": "join_room", "code": "room not exist."})]
    assert await c.ask(msg("join_room", {"room": 1}), 2) == [
        styled({"msg": "join_room", "code": "0"}),
        text({"msg": "users_group", "data": {"group": 1, "users": [1]}})]
    assert await a.recv() == [text({"msg": "user_group", "data": {"state": "on", "peer": 3, "group": 1}})]
    assert await b.ask(msg("join_room", {"room": 1}), 2) == [
        styled({"msg": "join_room", "code": "0"}),
        text({"msg": "users_group", "data": {"group": 1, "users": [1, 3]}})]
    await a.recv()
    await c.recv()
    assert await b.ask(msg("msg_group_chat", {"gid": 1, "msg": "hello", "k": 2})) == [
        text({"msg": "msg_group_chat", "code": "0", "data": {"gid": 1, "k": 2}})]
    for other in (a, c):
        assert await other.recv() == [text({"msg": "msg_group_chat", "data": {"gid": 1, "msg": "hello", "k": 2}})]
    assert await b.ask(msg("msg_group_chat", {"gid": 4, "msg": "x"})) == [
        text({"msg": "msg_group_chat", "code": "room not exist", "data": {"gid": 4}})]

    # Shows: refusals, announce, offer, watch, answer, end.
    assert await a.ask(msg("on_show", {"gid": 1, "type": 3})) == [
        text({"msg": "on_show", "code": "room show reach max screen", "data": {"gid": 1, "type": 3}})]
    assert await a.ask(msg("off_show", {"gid": 1, "type": 1})) == [styled({"msg": "off_show", "code": "user no onshow"})]
    assert await a.ask(msg("on_show", {"gid": 1, "type": 1})) == [
        text({"msg": "on_show", "code": "0", "data": {"gid": 1, "type": 1}})]
    reply = json.loads((await a.ask(msg("whip_show", {"gid": 1, "type": 1, "sdp": PUBLISHER_OFFER})))[0])
    assert reply["code"] == "0" and reply["data"]["sdp"].startswith("v=0\r\n"), reply
    assert "a=recvonly" in reply["data"]["sdp"] and " typ host" in reply["data"]["sdp"], reply
    for other in (b, c):
        assert await other.recv() == [text({"msg": "on_show", "data": {"gid": 1, "type": 1, "fid": 1}})]
    watched = json.loads((await b.ask(msg("watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": True})))[0])
    assert watched["code"] == "0" and "a=setup:actpass" in watched["data"]["sdp"], watched
    assert await b.ask(msg("watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": True})) == [
        text({"msg": "watch_show", "code": "user is watching",
              "data": {"gid": 1, "tid": 1, "type": 1, "watch": True}})]
    assert await b.ask(msg("answer_show", {"gid": 1, "tid": 1, "type": 1, "sdp": WATCHER_ANSWER})) == [
        text({"msg": "answer_show", "code": "0", "data": {"gid": 1}})]
    assert await b.ask(msg("answer_show", {"gid": 1, "tid": 9, "type": 1, "sdp": ""})) == [
        styled({"msg": "answer_show", "code": "peer no in room"})]
    assert await c.ask(msg("watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": True, "mode": 1})) == [
        text({"msg": "watch_show", "code": "0", "data": {"gid": 1, "tid": 1, "type": 1, "watch": True}})]
    whep = json.loads((await c.ask(msg("whep_show", {"gid": 1, "tid": 1, "type": 1,
                                                      "sdp": WATCHER_ANSWER})))[0])
    assert whep["code"] == "0" and "a=sendonly" in whep["data"]["sdp"], whep
    assert await b.ask(msg("whep_show", {"gid": 1, "tid": 3, "type": 1, "sdp": "v=0"})) == [
        text({"msg": "whep_show", "code": "0", "data": {"gid": 1, "tid": 3, "type": 1, "sdp": ""}})]
    assert await b.ask(msg("watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": False})) == [
        text({"msg": "watch_show", "code": "0", "data": {"gid": 1, "tid": 1, "type": 1, "watch": False}})]
    # Entering again lists the shows of others.
    assert await b.ask(msg("login_room_chat", {"gid": 1}), 2) == [
        styled({"msg": "login_room_chat", "code": "user is already in group"}),
        text({"msg": "list_show", "data": {"gid": 1, "show": [{"id": 1, "type": 1}]}})]
    assert await a.ask(msg("off_show", {"gid": 1, "type": 1})) == [
        text({"msg": "off_show", "code": "0", "data": {"gid": 1, "type": 1}})]
    for other in (b, c):
        assert await other.recv() == [text({"msg": "off_show", "data": {"gid": 1, "type": 1, "fid": 1}})]

    # leave_room, then a dropped connection: its room stays while its owner
    # (ann) is online; a new guest's room survives an unrelated close.
    assert await c.ask(msg("leave_room", {"room": 1})) == [styled({"msg": "leave_room", "code": "0"})]
    for other in (a, b):
        assert await other.recv() == [text({"msg": "user_group", "data": {"state": "off", "peer": 3, "group": 1}})]
    d, idd, gd = await guest(url, context, "dee", "fresh", True)
    assert gd == 2
    b.ws.transport.abort()
    assert await a.recv() == [text({"msg": "group_user", "data": {"gid": 1, "id": 2, "status": 0}})]
    assert await d.ask(msg("find_room", {"room": 2})) == [text({"msg": "find_room", "code": "0", "data": [2]})]
    await a.ws.close()
    await asyncio.sleep(0.3)
    assert await d.ask(msg("find_room", {"room": 1})) == [styled({"msg": "find_room", "code": "0"})]
    await c.ws.close()
    await d.ws.close()


async def group_presence(url, context):
    async with Session(url, context) as o, Session(url, context) as m:
        reply = json.loads((await o.ask(msg("register", {"name": "olga", "pwd": "pw", "sex": 2})))[0])
        oid = reply["data"]["id"]
        reply = json.loads((await m.ask(msg("register", {"name": "mike", "pwd": "pw", "sex": 1})))[0])
        mid = reply["data"]["id"]
        made = json.loads((await o.ask(msg("add_group_chat", {"name": "team"})))[0])
        gid = made["data"]["id"]
        assert await o.ask(msg("login_group_chat", {"gid": gid})) == [
            text({"msg": "login_group_chat", "code": "0", "data": {"gid": gid, "users": None}})]
        assert await m.ask(msg("login_group_chat", {"gid": gid})) == [
            text({"msg": "login_group_chat", "code": "0",
                  "data": {"gid": gid, "users": [{"id": oid, "status": 1, "sex": 2, "name": "olga", "face": ""}]}})]
        assert await o.recv() == [text({"msg": "group_user", "data": {"gid": gid}})]
        assert await m.ask(msg("login_group_chat", {"gid": gid})) == [
            styled({"msg": "login_group_chat", "code": "user is already in room"})]
        assert await m.ask(msg("logoff_group_chat", {"gid": 5})) == [
            styled({"msg": "logoff_group_chat", "code": "group not exist"})]
        assert await m.ask(msg("logoff_group_chat", {"gid": gid})) == [
            styled({"msg": "logoff_group_chat", "code": "0"})]
        assert await o.recv() == [text({"msg": "group_user", "data": {"gid": gid, "id": mid, "status": 0}})]


def main():
    args = h.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, context = make_certificate(tmp)
        base = 22000 + (h.free_port() % 300) * 10
        config = https_config(key, cert, '<rtmp><port>%d</port></rtmp><rtp min="%d" max="%d"/>'
                              % (h.free_port(), base, base + 8))
        with h.Velmora(args.velmora, config) as v:
            v.start()
            v.wait_port(v.https_port)
            wait_started(v, 1)
            url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
            asyncio.run(asyncio.wait_for(presence(url, context), 60))
            asyncio.run(asyncio.wait_for(group_presence(url, context), 30))
            out = v.output()
            for line in ("rtc-manager user( 1 ) on show in room( 1 )", "rtc-manager user( 1 ) off show in room( 1 )",
                         "rtc-manager user( 2 ) on watch user( 1 ) in room( 1 )",
                         "rtc-manager user( 3 ) leave room( 1 )", "rtc-manager user( 2 ) leave room ( 1 )"):
                assert line in out, (line, out[-3000:])
            assert v.stop() == 0
            assert "ERROR: AddressSanitizer" not in v.output() and "runtime error" not in v.output()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
