"""GB28181 load against `velmora start` with DEVICES simulated devices on
loopback UDP: registration throughput (REGISTER transactions per second, the
challenged and the authenticated REGISTER each counted), then sipp as every
device sending keepalives until TRANSACTIONS transactions were made, with
the server's resident memory sampled throughout.

The registrations come from this script: sipp 3.6 answers a Digest challenge
only with one user name per process, and every device registers under its
own id. WINDOW registrations are in flight at once.

Usage: python3 bench/sip_load.py BUILD_DIR
Environment: DEVICES (1000), TRANSACTIONS (100000), KEEPALIVE_MS (500),
ROUNDS (3)."""
import hashlib
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import velmora_harness as h  # noqa: E402

PLATFORM = "34020000002000000001"
REALM = "3402000000"
SECRET = "12345678"


def request(method, cseq, extra="", body=""):
    text = (f"{method} sip:{PLATFORM}@{REALM} SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]\n"
            f"From: <sip:[field0]@{REALM}>;tag=[pid]x[call_number]\nTo: <sip:"
            f"{PLATFORM if method == 'MESSAGE' else '[field0]'}@{REALM}>\nCall-ID: [call_id]\n"
            f"CSeq: {cseq} {method}\nContact: <sip:[field0]@[local_ip]:[local_port]>\nMax-Forwards: 70\n{extra}")
    if body:
        text += f"Content-Type: Application/MANSCDP+xml\nContent-Length: [len]\n\n{body}"
    else:
        text += "Expires: 3600\nContent-Length: 0\n\n"
    return f'  <send retrans="500"><![CDATA[\n{text}\n]]></send>\n'


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def register_all(port, ids, window):
    """Registers every id (challenge, then the Digest answer); answers the
    catalog queries that follow. Returns seconds taken and failures."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    own = sock.getsockname()[1]
    target = ("127.0.0.1", port)
    round_tag = os.urandom(4).hex()

    def register(device, cseq, auth=""):
        sock.sendto((f"REGISTER sip:{PLATFORM}@{REALM} SIP/2.0\r\n"
                     f"Via: SIP/2.0/UDP 127.0.0.1:{own};rport;branch=z9hG4bK{round_tag}{device}{cseq}\r\n"
                     f"From: <sip:{device}@{REALM}>;tag={device}\r\nTo: <sip:{device}@{REALM}>\r\n"
                     f"Call-ID: {round_tag}{device}\r\nCSeq: {cseq} REGISTER\r\n"
                     f"Contact: <sip:{device}@127.0.0.1:{own}>\r\n{auth}Max-Forwards: 70\r\nExpires: 3600\r\n"
                     "Content-Length: 0\r\n\r\n").encode(), target)

    pending, started, done, failed = list(ids), {}, 0, 0
    begin = time.time()
    while done + failed < len(ids) and time.time() - begin < 120:
        while pending and len(started) < window:
            device = pending.pop()
            started[device] = time.time()
            register(device, 1)
        if not select.select([sock], [], [], 1.0)[0]:
            for device, when in list(started.items()):
                if time.time() - when > 10:
                    del started[device]
                    failed += 1
            continue
        text = sock.recv(65536).decode(errors="replace")
        head = text.split("\r\n", 1)[0]
        if head.startswith("MESSAGE "):
            # The catalog query: 200 with its transaction headers.
            lines = [l for l in text.split("\r\n") if l.split(":", 1)[0].lower() in ("via", "from", "to", "call-id",
                                                                                    "cseq")]
            sock.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n").encode(),
                        target)
            continue
        call = re.search(r"Call-ID: *" + round_tag + r"(\d+)", text, re.I)
        if not call or call.group(1) not in started:
            continue
        device = call.group(1)
        if head.startswith("SIP/2.0 401"):
            nonce = re.search(r'nonce="([^"]+)"', text).group(1)
            uri = f"sip:{PLATFORM}@{REALM}"
            response = md5(f"{md5(f'{device}:{REALM}:{SECRET}')}:{nonce}:{md5(f'REGISTER:{uri}')}")
            register(device, 2, f'Authorization: Digest username="{device}", realm="{REALM}", nonce="{nonce}", '
                                f'uri="{uri}", response="{response}", algorithm=MD5\r\n')
        elif head.startswith("SIP/2.0 200"):
            del started[device]
            done += 1
        else:
            del started[device]
            failed += 1
    sock.close()
    return time.time() - begin, failed + len(started) + len(pending)


def keepalive_scenario(count, pause_ms):
    body = ("<?xml version=\"1.0\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>7</SN>\n"
            "<DeviceID>[field0]</DeviceID>\n<Status>OK</Status>\n</Notify>\n")
    steps = "".join(request("MESSAGE", 10 + i, body=body) + '  <recv response="200"/>\n' +
                    f'  <pause milliseconds="{pause_ms}"/>\n' for i in range(count))
    return f'<?xml version="1.0" encoding="ISO-8859-1"?>\n<scenario name="keepalive">\n{steps}</scenario>\n'


def answer_scenario():
    """The catalog query each registration brings gets its 200."""
    return """<?xml version="1.0" encoding="ISO-8859-1"?>
<scenario name="answers">
  <recv request="MESSAGE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]q
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
"""


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sipp(folder, name, scenario, calls, rate, port, timeout):
    path = os.path.join(folder, name + ".xml")
    with open(path, "w") as f:
        f.write(scenario)
    ooc = os.path.join(folder, "answers.xml")
    start = time.time()
    done = subprocess.run(["sipp", "-sf", path, "-oocsf", ooc, "-inf", os.path.join(folder, "devices.csv"),
                           "-m", str(calls), "-r", str(rate), "-l", str(calls), "-i", "127.0.0.1", "-t", "u1",
                           "-max_socket", "4096", "-timeout", f"{timeout}s", "-nostdin", "-trace_err",
                           "-error_file", os.path.join(folder, name + ".err"), f"127.0.0.1:{port}"],
                          cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=timeout + 30)
    return time.time() - start, done.returncode


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
    binary = os.path.join(build, "desktop", "velmora")
    devices = int(os.environ.get("DEVICES", "1000"))
    transactions = int(os.environ.get("TRANSACTIONS", "100000"))
    pause_ms = int(os.environ.get("KEEPALIVE_MS", "500"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    ids = [f"3402000000132{i:07d}" for i in range(devices)]
    platforms = "".join(f'<platform name="d{i}" id="{PLATFORM}" devid="{d}" realm="{REALM}" passwd="{SECRET}"/>\n'
                        for i, d in enumerate(ids))
    gb28181 = (f'<?xml version="1.0" encoding="UTF-8"?>\n<gb28181><regtimeout>3600</regtimeout>'
               f"<calltimeout>3600</calltimeout><platforms>\n{platforms}</platforms></gb28181>\n")
    rtmp_port = h.free_port()
    config = f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>"
    with h.Velmora(binary, config, {"gb28181.xml": gb28181}) as v, tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "devices.csv"), "w") as f:
            f.write("SEQUENTIAL\n" + "".join(f"{d};\n" for d in ids))
        with open(os.path.join(folder, "answers.xml"), "w") as f:
            f.write(answer_scenario())
        v.start()
        v.wait_port(rtmp_port, 20)
        deadline = time.time() + 20
        while "the sip server ip:" not in v.output() and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        pid = v.proc.pid
        print(f"devices: {devices}; server RSS at start: {rss_kb(pid)} kB")
        window = int(os.environ.get("WINDOW", "100"))
        for round_number in range(rounds):
            elapsed, failed = register_all(v.sip_port, ids, window)
            print(f"registration round {round_number + 1}: {devices} devices in {elapsed:.2f} s "
                  f"({failed} failed, {window} in flight): {2 * devices / elapsed:.0f} REGISTER transactions/s")
        print(f"server RSS with {devices} devices registered: {rss_kb(pid)} kB")
        per_device = max(1, transactions // devices)
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(2.0):
                samples.append(rss_kb(pid))
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        before = rss_kb(pid)
        elapsed, code = sipp(folder, "keepalive", keepalive_scenario(per_device, pause_ms), devices,
                             max(1, devices // 2), v.sip_port, per_device * pause_ms // 1000 + 120)
        stop.set()
        sampler.join()
        after = rss_kb(pid)
        print(f"keepalives: {per_device * devices} MESSAGE transactions in {elapsed:.1f} s (sipp exit {code}): "
              f"{per_device * devices / elapsed:.0f}/s")
        print(f"server RSS before/after: {before} / {after} kB; samples min {min(samples or [0])} "
              f"max {max(samples or [0])} kB; first/last sample {samples[:1]} {samples[-1:]}")
        v.stop()


if __name__ == "__main__":
    main()
