"""Friends, notes, group chats and searches on the conferencing channel with
three wss clients: friend requests online and offline (a stored request
arrives with the next login), the sender is always the connection, an
answer needs a request, roster and note limits, group chats where only the
owner admits and a destroyed group keeps no members, user search paging at
300, the online list's null padding, and names that try to leave the notes
and repository folders refused with nothing outside touched."""
import asyncio
import json
import os
import subprocess
import sys
import tempfile

import velmora_harness as h

try:
    from conference_e2e_util import Session, make_certificate, https_config, proof, styled, wait_started
except ImportError:
    print("SKIP: python3-websockets is not installed")
    sys.exit(0)


def register(name):
    return json.dumps({"msg": "register", "data": {"name": name, "pwd": "pw", "sex": 1, "mobile": ""}})


def request(word, data):
    return json.dumps({"msg": word, "data": data})


async def scenario(v, context, db):
    url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
    async with Session(url, context) as a, Session(url, context) as b:
        ida = json.loads((await a.ask(register("ann")))[0])["data"]["id"]
        idb = json.loads((await b.ask(register("bob")))[0])["data"]["id"]
        async with Session(url, context) as c:
            idc = json.loads((await c.ask(register("cid")))[0])["data"]["id"]
        assert (ida, idb, idc) == (100000, 100001, 100002)

        # ann asks bob, claiming to be cid: bob sees ann.
        reply = await a.ask(request("ask_user", {"fid": idc, "tid": idb, "time": 9, "msg": "hi"}))
        assert json.loads(reply[0]) == {"msg": "ask_user", "code": "0",
                                        "data": {"fid": ida, "tid": idb, "time": 9}}, reply
        pushed = json.loads((await b.recv())[0])
        assert pushed == {"msg": "ask_user", "data": {"fid": ida, "tid": idb, "time": 9, "msg": "hi"}}, pushed
        # bob answers a request cid never made: refused.
        assert await b.ask(request("ack_user", {"cmd": 1, "tid": idc})) == \
            [styled({"msg": "ack_user", "code": "no friend request!"})]
        reply = json.loads((await b.ask(request("ack_user", {"cmd": 1, "tid": ida, "time": 10})))[0])
        assert reply["code"] == "0" and reply["data"]["user"]["id"] == ida and reply["data"]["user"]["status"] == 1
        told = json.loads((await a.recv())[0])
        assert told == {"msg": "ack_user", "data": {"cmd": 1, "user": {
            "face": "", "gid": 0, "id": idb, "name": "bob", "sex": 1, "signature": "", "status": 1}}}, told

        # A request to cid, offline, waits in the database for its login.
        reply = json.loads((await a.ask(request("ask_user", {"tid": idc, "time": 11, "msg": "it's \"me\""})))[0])
        assert reply["code"] == "0", reply
        async with Session(url, context) as c:
            texts = await c.ask(request("login", {"id": idc, "password": proof(idc, "pw")}), 4)
            offline = json.loads(texts[2])
            assert offline["data"]["users"] == [{"fid": ida, "msg": "it's \"me\"", "time": 11, "type": 0}], texts
            assert json.loads(texts[3])["code"] == "0"
            assert await c.ask(request("ready_user", None)) == [styled({"msg": "ready_user", "code": "0"})]
            reply = json.loads((await c.ask(request("ack_user", {"cmd": 1, "tid": ida})))[0])
            assert reply["code"] == "0", reply
            assert json.loads((await a.recv())[0])["data"]["user"]["id"] == idc

            # Roster and note limits.
            for word, data, code in (
                    ("add_roster", {"id": 5, "name": "x"}, "roster id error."),
                    ("add_roster", {"id": 6, "name": "n" * 128}, "roster name too long."),
                    ("add_roster", {"id": 6, "name": "n" * 127}, "0"),
                    ("add_roster", {"id": 6, "name": "again"}, "write db error!"),
                    ("add_notegroup", {"id": 2, "name": "g"}, "notegroup id error."),
                    ("add_notegroup", {"id": 3, "name": "g" * 128}, "notegroup name too long."),
                    ("add_notegroup", {"id": 3, "name": "g"}, "0"),
                    ("add_notebook", {"id": 3, "time": 8000000000, "name": "book"}, "0"),
                    ("add_notebook", {"id": 3, "time": 1, "name": "../../x"}, "notebook name illegal."),
                    ("del_notebook", {"id": 3, "name": "../../../victim"}, "notebook name illegal."),
                    ("del_notebook", {"id": 3, "name": "/etc/passwd"}, "notebook name illegal."),
                    ("del_notebook", {"id": 0, "name": "book"}, "notebook id error!"),
                    ("get_repo", {"path": "/../.."}, "bad path"),
                    ("get_repo", {"path": "/docs/../../../"}, "bad path"),
            ):
                reply = json.loads((await a.ask(request(word, data)))[0])
                assert reply["code"] == code, (word, data, reply)
            reply = json.loads((await a.ask(request("get_repo", {"path": "/docs"})))[0])
            assert reply == {"msg": "get_repo", "code": "0",
                             "data": {"path": "/docs", "files": ["a.txt"], "dirs": None}}, reply
            reply = json.loads((await a.ask(request("del_notebook", {"id": 3, "name": "book"})))[0])
            assert reply["code"] == "0", reply
            assert not os.path.exists(os.path.join(v.dir, "ims", "note", str(ida), "book"))
            assert os.path.exists(os.path.join(v.dir, "victim"))

            # Group chats.
            made = json.loads((await a.ask(request("add_group_chat", {"name": "team", "bulletin": "b"})))[0])
            assert made == {"msg": "add_group_chat", "code": "0", "data": {"id": 100000, "name": "team"}}, made
            gid = 100000
            reply = json.loads((await b.ask(request("ask_group_chat", {"gid": gid, "fid": idc, "msg": "in?"})))[0])
            assert reply == {"msg": "ask_group_chat", "code": "0", "data": {"gid": gid, "fid": idb}}, reply
            asked = json.loads((await a.recv())[0])
            assert asked["data"]["fid"] == idb, asked
            reply = json.loads((await c.ask(request("ack_group_chat", {"cmd": 1, "gid": gid, "tid": idc})))[0])
            assert reply["code"] == "not group chat owner", reply
            reply = json.loads((await a.ask(request("ack_group_chat", {"cmd": 1, "gid": gid, "tid": idb})))[0])
            assert reply["code"] == "0", reply
            admitted = json.loads((await b.recv())[0])
            assert admitted == {"msg": "ack_group_chat", "data": {"fid": ida, "group": {
                "bulletin": "b", "face": None, "id": gid, "memo": None, "name": "team", "owner": ida}}}, admitted
            reply = json.loads((await a.ask(request("invite_group_chat", {"gid": gid, "tid": idc})))[0])
            assert reply["code"] == "0" and reply["data"]["fid"] == ida, reply
            invited = json.loads((await c.recv())[0])
            assert invited["msg"] == "invite_group_chat" and invited["data"]["fid"] == ida, invited
            reply = json.loads((await c.ask(request("accept_group_chat", {"gid": gid, "tid": ida})))[0])
            assert reply["code"] == "0" and reply["data"]["group"]["name"] == "team", reply
            assert json.loads((await a.recv())[0])["msg"] == "accept_group_chat"
            members = subprocess.run(["sqlite3", db, "select count(*) from group_user"], capture_output=True,
                                     text=True, timeout=20).stdout
            assert members == "3\n", members
            reply = json.loads((await a.ask(request("del_group_chat", {"gid": gid})))[0])
            assert reply == {"msg": "del_group_chat", "code": "0", "data": {"cmd": True, "gid": gid, "fid": ida}}
            left = subprocess.run(["sqlite3", db, "select count(*) from group_user; select count(*) from group_base"],
                                  capture_output=True, text=True, timeout=20).stdout
            assert left == "0\n0\n", left
            assert await b.ask(request("ask_group_chat", {"gid": gid})) == \
                ['{\n\t"code" : "group chat(100000) not exist",\n\t"data" : \n\t{\n\t\t"fid" : 100001,\n'
                 '\t\t"gid" : 100000\n\t},\n\t"msg" : "ask_group_chat"\n}\n']

            # Searches page at 300.
            rows = ",".join("(%d,'Pg%d',2)" % (300000 + i, i) for i in range(650))
            subprocess.run(["sqlite3", db, "insert into user_base(id, name, sex) values%s;" % rows], check=True,
                           timeout=20)
            for idx, expected in ((0, 300), (300, 300), (600, 50)):
                found = json.loads((await a.ask(request("find_user", {"msg": "pg", "idx": idx})))[0])
                assert len(found["data"]) == expected, (idx, len(found["data"]))
            found = json.loads((await a.ask(request("find_user", {"msg": "nobody", "idx": 0})))[0])
            assert found == {"msg": "find_user", "code": "0"}, found

            # The online list pads earlier pages with nulls (ann, bob, cid and
            # two more are online; ann is never listed to herself).
            async with Session(url, context) as d, Session(url, context) as e:
                await d.ask(register("dee"))
                await e.ask(register("eve"))
                page = json.loads((await a.ask(request("list_online", {"idx": 1, "page": 2})))[0])
                assert page["code"] == "0" and len(page["data"]) == 4, page
                assert page["data"][:2] == [None, None] and all(isinstance(x, int) for x in page["data"][2:]), page
                assert await a.ask(request("list_online", {"idx": 0, "page": 1001})) == \
                    [styled({"msg": "list_online", "code": "bad parameter"})]


def main():
    args = h.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, context = make_certificate(tmp)
        config = https_config(key, cert, "<rtmp><port>%d</port></rtmp>" % h.free_port())
        with h.Velmora(args.velmora, config) as v:
            os.makedirs(os.path.join(v.dir, "ims", "repo", "docs"), exist_ok=True)
            os.makedirs(os.path.join(v.dir, "ims", "note", "100000"), exist_ok=True)
            for path in (("ims", "repo", "docs", "a.txt"), ("ims", "note", "100000", "book"), ("victim",)):
                with open(os.path.join(v.dir, *path), "w") as f:
                    f.write("x")
            v.start()
            v.wait_port(v.https_port)
            wait_started(v, 1)
            asyncio.run(asyncio.wait_for(scenario(v, context, os.path.join(v.dir, "ims.db")), 90))
            assert v.stop() == 0
    print("ok")


if __name__ == "__main__":
    main()
