"""A GB28181 device over TCP whose connection has closed is reached again:
sipp registers over a connection of its own (its Via naming the port where
a second sipp listens), reports its catalog, refuses the first INVITE and
exits, closing the connection. The next INVITE comes over a connection the
server opens to the registered address, where the listening sipp answers it
and gets the ACK."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import test_sip_sipp as sp
import velmora_harness as h


def refusing_scenario():
    """Out-of-call requests on the device's own connection: the catalog
    query gets 200, the INVITE 486."""
    reply = "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n"
    return f"""<?xml version="1.0" encoding="ISO-8859-1"?>
<scenario name="gb28181 device refuses">
  <recv request="MESSAGE" optional="true" next="message"/>
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 486 Busy Here
{reply}
]]></send>
  <recv request="ACK" next="done"/>
  <label id="message"/>
  <send><![CDATA[
SIP/2.0 200 OK
{reply}
]]></send>
  <label id="done"/>
</scenario>
""".encode()


def main():
    args = h.parse_args()
    if not shutil.which("sipp"):
        print("sipp not installed: skipped")
        print("0 passed, 0 failed, 1 skipped")
        return 0
    rtmp_port = h.free_port()
    listening = h.free_port()
    device, channel = sp.DEVICES["tcp"]
    config = f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>"
    with h.Velmora(args.velmora, config, {"gb28181.xml": sp.GB28181}) as v, \
            tempfile.TemporaryDirectory() as folder:
        sp.started(v, rtmp_port)
        files = {}
        main_text = sp.device_scenario(device, channel)
        main_text = main_text.replace(b"[local_ip]:[local_port];rport", f"127.0.0.1:{listening}".encode())
        main_text = main_text.replace(b"[local_ip]:[local_port]", f"127.0.0.1:{listening}".encode())
        for name, text in (("main", main_text), ("refuse", refusing_scenario()),
                           ("answer", sp.answer_scenario(channel))):
            files[name] = os.path.join(folder, name + ".xml")
            with open(files[name], "wb") as f:
                f.write(text)
        server_log = os.path.join(folder, "listening.log")
        # The device's listening side, where the server must connect.
        answering = subprocess.Popen(["sipp", "-sf", files["answer"], "-t", "t1", "-i", "127.0.0.1", "-p",
                                      str(listening), "-m", "1", "-timeout", "40s", "-trace_msg", "-message_file",
                                      server_log], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            time.sleep(0.5)
            first_log = os.path.join(folder, "first.log")
            first = subprocess.run(["sipp", "-sf", files["main"], "-oocsf", files["refuse"], "-m", "1", "-i",
                                    "127.0.0.1", "-t", "t1", "-timeout", "20s", "-trace_msg", "-message_file",
                                    first_log, f"127.0.0.1:{v.sip_port}"], cwd=folder, capture_output=True,
                                   timeout=40)
            assert first.returncode == 0, first.stdout.decode(errors="replace")[-2000:] + v.output()[-2000:]
            assert sp.messages(first_log, "INVITE sip:"), "the first INVITE never came: " + v.output()[-2000:]
            # The device's connection is gone; the next pass (6 s) invites again.
            output = answering.communicate(timeout=40)[0].decode(errors="replace")
            assert answering.returncode == 0, output[-2000:] + v.output()[-3000:]
            invites = sp.messages(server_log, "INVITE sip:")
            assert invites, "no INVITE on the new connection"
            assert f"INVITE sip:{channel}@127.0.0.1:{listening} SIP/2.0" in invites[0], invites[0]
            assert "SIP/2.0/TCP 127.0.0.1:" in invites[0], invites[0]
            assert sp.messages(server_log, "ACK sip:"), "no ACK on the new connection"
            assert "opened to reach the device" in v.output(), v.output()[-2000:]
        finally:
            if answering.poll() is None:
                answering.kill()
                answering.wait()
        sp.stopped_cleanly(v)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
