"""GB28181 SIP endpoint of `velmora start` against a scripted device over
UDP: REGISTER is challenged (401 with a Digest nonce), the Digest answer
registers the device (200 with the configured Expires) and brings a catalog
query, a keepalive is answered 200 and one from an unknown device 403; a
catalog brings the INVITE of its channel, which is answered and acknowledged.
When sipp is installed it registers against the same endpoint too."""
import hashlib
import os
import struct
import threading
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import velmora_harness as h

PLATFORM = "34020000002000000001"
DEVICE = "34020000001320000001"
CHANNEL = "34020000001320000011"
REALM = "3402000000"
SECRET = "12345678"

GB28181 = f"""<?xml version="1.0" encoding="UTF-8"?>
<gb28181>
<regtimeout>77</regtimeout>
<calltimeout>60</calltimeout>
<platforms>
<platform name="e2e" id="{PLATFORM}" devid="{DEVICE}" realm="{REALM}" passwd="{SECRET}"/>
</platforms>
</gb28181>
"""


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Device:
    def __init__(self, server_port):
        self.server = ("127.0.0.1", server_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.count = 0

    def close(self):
        self.sock.close()

    def via(self):
        self.count += 1
        return f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};rport;branch=z9hG4bK{os.getpid()}x{self.count}\r\n"

    def send(self, text):
        self.sock.sendto(text.encode(), self.server)

    def receive(self, timeout=5.0):
        """Next datagram as (first line, headers dict lower-case, body, raw) or None."""
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65535)
        except socket.timeout:
            return None
        text = data.decode("utf-8", "replace")
        head, _, body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        return lines[0], headers, body, text

    def receive_matching(self, predicate, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.receive(max(0.05, deadline - time.time()))
            if got is None:
                return None
            if predicate(got):
                return got
        return None

    def register(self, authorization="", expires="3600"):
        self.send(f"REGISTER sip:{PLATFORM}@127.0.0.1:{self.server[1]} SIP/2.0\r\n" + self.via() +
                  f"From: <sip:{DEVICE}@{REALM}>;tag=e2e\r\nTo: <sip:{DEVICE}@{REALM}>\r\n"
                  f"Call-ID: reg{os.getpid()}\r\nCSeq: {self.count} REGISTER\r\n"
                  f"Contact: <sip:{DEVICE}@127.0.0.1:{self.port}>\r\n{authorization}"
                  f"Max-Forwards: 70\r\nExpires: {expires}\r\nContent-Length: 0\r\n\r\n")
        return self.receive_matching(lambda m: m[0].startswith("SIP/2.0") and "REGISTER" in m[1].get("cseq", ""))

    def message(self, from_user, body):
        self.send(f"MESSAGE sip:{PLATFORM}@127.0.0.1 SIP/2.0\r\n" + self.via() +
                  f"From: <sip:{from_user}@{REALM}>;tag=m{self.count}\r\nTo: <sip:{PLATFORM}@{REALM}>\r\n"
                  f"Call-ID: msg{os.getpid()}x{self.count}\r\nCSeq: 20 MESSAGE\r\n"
                  f"Content-Type: Application/MANSCDP+xml\r\nContent-Length: {len(body.encode())}\r\n\r\n{body}")
        return self.receive_matching(lambda m: m[0].startswith("SIP/2.0") and "MESSAGE" in m[1].get("cseq", ""))

    def answer(self, request_text, code, reason, extra="", body=""):
        head = request_text.partition("\r\n\r\n")[0].split("\r\n")
        keep = [l for l in head[1:] if l.split(":")[0].strip().lower() in ("via", "from", "to", "call-id", "cseq")]
        lines = []
        for l in keep:
            if l.lower().startswith("to:") and "tag=" not in l:
                l += ";tag=dev1"
            lines.append(l)
        text = f"SIP/2.0 {code} {reason}\r\n" + "\r\n".join(lines) + "\r\n" + extra
        if body:
            text += "Content-Type: APPLICATION/SDP\r\n"
        text += f"Content-Length: {len(body)}\r\n\r\n{body}"
        self.send(text)


def keepalive(device_id):
    return ("<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>7</SN>\r\n"
            f"<DeviceID>{device_id}</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n")


def catalog():
    return ("<?xml version=\"1.0\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n"
            f"<DeviceID>{DEVICE}</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n"
            f"<DeviceID>{CHANNEL}</DeviceID>\r\n<Name>gate</Name>\r\n<ParentID>{DEVICE}</ParentID>\r\n"
            "<Status>ON</Status>\r\n</Item>\r\n</DeviceList>\r\n</Response>\r\n")


def wait_sip_ready(v, port, timeout=20.0):
    probe = Device(port)
    try:
        deadline = time.time() + timeout
        while time.time() < deadline:
            if v.proc.poll() is not None:
                raise RuntimeError("velmora exited early: " + v.output())
            probe.send(f"OPTIONS sip:{PLATFORM}@127.0.0.1 SIP/2.0\r\n" + probe.via() +
                       "From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:x@127.0.0.1>\r\n"
                       f"Call-ID: probe{probe.count}\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
            got = probe.receive(0.5)
            if got and got[0].startswith("SIP/2.0 200"):
                return
        raise RuntimeError("sip endpoint did not answer OPTIONS: " + v.output())
    finally:
        probe.close()


def digest_authorization(nonce, realm):
    uri = f"sip:{PLATFORM}@{REALM}"
    response = md5(f"{md5(f'{DEVICE}:{realm}:{SECRET}')}:{nonce}:{md5(f'REGISTER:{uri}')}")
    return (f"Authorization: Digest username=\"{DEVICE}\", realm=\"{realm}\", nonce=\"{nonce}\", "
            f"uri=\"{uri}\", response=\"{response}\", algorithm=MD5\r\n")


def test_register_keepalive_catalog_invite(v, sip_port, rtmp_port):
    d = Device(sip_port)
    try:
        challenge = d.register()
        assert challenge and challenge[0].startswith("SIP/2.0 401"), challenge
        www = challenge[1].get("www-authenticate", "")
        nonce = re.search(r'nonce="([0-9a-z]{16})"', www)
        realm = re.search(r'realm="([^"]*)"', www)
        assert nonce and realm and realm.group(1) == REALM, www

        ok = d.register(digest_authorization(nonce.group(1), realm.group(1)))
        assert ok and ok[0].startswith("SIP/2.0 200"), ok
        assert ok[1].get("expires") == "77", ok[3]
        assert f"127.0.0.1:{d.port}" in ok[1].get("contact", ""), ok[3]
        assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$", ok[1].get("date", "")), ok[3]

        query = d.receive_matching(lambda m: m[0].startswith("MESSAGE "))
        assert query, "no catalog query after the registration"
        assert "<CmdType>Catalog</CmdType>" in query[2] and "<SN>1</SN>" in query[2], query[3]
        d.answer(query[3], 200, "OK")

        alive = d.message(DEVICE, keepalive(DEVICE))
        assert alive and alive[0].startswith("SIP/2.0 200"), alive
        stranger = d.message("34020000001320000999", keepalive("34020000001320000999"))
        assert stranger and stranger[0].startswith("SIP/2.0 403"), stranger

        d.send(f"MESSAGE sip:{PLATFORM}@127.0.0.1 SIP/2.0\r\n" + d.via() +
               f"From: <sip:{DEVICE}@{REALM}>;tag=c\r\nTo: <sip:{PLATFORM}@{REALM}>\r\n"
               f"Call-ID: cat{os.getpid()}\r\nCSeq: 21 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
               f"Content-Length: {len(catalog())}\r\n\r\n{catalog()}")
        invite = d.receive_matching(lambda m: m[0].startswith("INVITE "), 10.0)
        assert invite, "no INVITE for the catalog channel: " + v.output()[-2000:]
        assert invite[0].startswith(f"INVITE sip:{CHANNEL}@127.0.0.1:{d.port} "), invite[0]
        assert invite[1].get("subject") == f"{DEVICE}.{CHANNEL}", invite[3]
        video = re.search(r"m=video (\d+) RTP/AVP 96 97 98\r\n", invite[2])
        audio = re.search(r"m=audio (\d+) RTP/AVP 0 8 102\r\n", invite[2])
        assert video and audio and video.group(1) != audio.group(1), invite[2]
        assert int(video.group(1)) > 0, invite[2]
        d.answer(invite[3], 200, "OK", f"Contact: <sip:{CHANNEL}@127.0.0.1:{d.port}>\r\n",
                 f"v=0\r\no={CHANNEL} 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                 "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=sendonly\r\n")
        ack = d.receive_matching(lambda m: m[0].startswith("ACK "))
        assert ack, "no ACK for the answered INVITE"
        assert f"<sip:127.0.0.1:{d.port};lr>" in ack[1].get("route", ""), ack[3]
        out = v.output()
        assert f"sip-manager add device(url: {DEVICE}, host: 127.0.0.1:{d.port})!" in out, out[-2000:]
        assert f"sip-manager add channel(url: {DEVICE}.{CHANNEL})!" in out, out[-2000:]
        return test_media_reaches_hub(v, rtmp_port, int(video.group(1)))
    finally:
        d.close()


def make_clip(folder, seconds=4):
    """An H.264 elementary stream, one access unit per AUD, 25 fps."""
    path = os.path.join(folder, "clip.h264")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc=size=320x240:rate=25:duration={seconds}", "-c:v", "libx264", "-preset", "ultrafast",
                    "-bf", "0", "-g", "25", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path],
                   check=True, timeout=120)
    data = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x00\x01\x09", data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def ps_pack(access_unit, pts):
    """One MPEG-PS pack: pack header, then video PES packets carrying the unit."""
    scr = pts
    header = bytes([0x00, 0x00, 0x01, 0xBA,
                    0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03),
                    (scr >> 20) & 0xFF,
                    0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03),
                    (scr >> 5) & 0xFF,
                    0x04 | ((scr << 3) & 0xF8), 0x01,
                    0x01, 0x89, 0xC3, 0xF8])
    out = bytearray(header)
    first = True
    for at in range(0, len(access_unit), 60000):
        chunk = access_unit[at:at + 60000]
        if first:
            stamp = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE),
                           (pts >> 7) & 0xFF, 0x01 | ((pts << 1) & 0xFE)])
            optional = bytes([0x80, 0x80, 0x05]) + stamp
        else:
            optional = bytes([0x80, 0x00, 0x00])
        out += b"\x00\x00\x01\xE0" + struct.pack(">H", len(optional) + len(chunk)) + optional + chunk
        first = False
    return bytes(out)


class RtpSender(threading.Thread):
    """Sends the clip as MPEG-PS over RTP (payload type 96) in real time, looping."""

    def __init__(self, units, port, seconds):
        super().__init__(daemon=True)
        self.units, self.port, self.seconds = units, port, seconds
        self.stop_flag = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seq, ssrc, frame = 1, 0x1234ABCD, 0
        begin = time.time()
        try:
            while not self.stop_flag.is_set() and time.time() - begin < self.seconds:
                unit = self.units[frame % len(self.units)]
                stamp = (frame * 3600) & 0xFFFFFFFF
                pack = ps_pack(unit, frame * 3600)
                pieces = [pack[i:i + 1400] for i in range(0, len(pack), 1400)]
                for index, piece in enumerate(pieces):
                    marker = 0x80 if index == len(pieces) - 1 else 0
                    header = struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, stamp, ssrc)
                    sock.sendto(header + piece, ("127.0.0.1", self.port))
                    seq += 1
                frame += 1
                delay = begin + frame / 25.0 - time.time()
                if delay > 0:
                    time.sleep(delay)
        finally:
            sock.close()


def test_media_reaches_hub(v, rtmp_port, rtp_port):
    """MPEG-PS over RTP on the offered port becomes the live stream of the channel."""
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("ffmpeg/ffprobe not installed: media skipped")
        return False
    with tempfile.TemporaryDirectory() as folder:
        units = make_clip(folder)
        sender = RtpSender(units, rtp_port, 60)
        sender.start()
        try:
            url = f"rtmp://127.0.0.1:{rtmp_port}/live/{CHANNEL}"
            deadline = time.time() + 45
            last = None
            while time.time() < deadline:
                try:
                    probe = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                            "stream=codec_name,width,height", "-of", "csv=p=0", url],
                                           capture_output=True, timeout=30)
                    last = probe.stdout.decode(errors="replace") + probe.stderr.decode(errors="replace")
                    if "h264,320,240" in last:
                        return True
                except subprocess.TimeoutExpired:
                    last = "ffprobe timed out"
                time.sleep(0.5)
            raise AssertionError("the channel's stream never played: " + str(last) + v.output()[-2000:])
        finally:
            sender.stop_flag.set()
            sender.join(5)


def test_sipp_register(sip_port):
    sipp = shutil.which("sipp")
    if not sipp:
        print("sipp not installed: skipped")
        return False
    # sipp's scenario answers the challenge with [authentication].
    scenario = f"""<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="gb28181 register">
  <send retrans="500"><![CDATA[
REGISTER sip:{PLATFORM}@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:{DEVICE}@{REALM}>;tag=[call_number]
To: <sip:{DEVICE}@{REALM}>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:{DEVICE}@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="401" auth="true"/>
  <send retrans="500"><![CDATA[
REGISTER sip:{PLATFORM}@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:{DEVICE}@{REALM}>;tag=[call_number]
To: <sip:{DEVICE}@{REALM}>
Call-ID: [call_id]
CSeq: 2 REGISTER
Contact: <sip:{DEVICE}@[local_ip]:[local_port]>
[authentication username={DEVICE} password={SECRET}]
Max-Forwards: 70
Expires: 3600
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
"""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "register.xml")
        with open(path, "w") as f:
            f.write(scenario)
        result = subprocess.run([sipp, "-sf", path, "-m", "1", "-i", "127.0.0.1", "-timeout", "20s",
                                 "-trace_err", f"127.0.0.1:{sip_port}"],
                                cwd=folder, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return True


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>"
    tests = 0
    with h.Velmora(args.velmora, config, {"gb28181.xml": GB28181}) as v:
        v.start()
        v.wait_port(rtmp_port)
        wait_sip_ready(v, v.sip_port)
        if test_register_keepalive_catalog_invite(v, v.sip_port, rtmp_port):
            tests += 1
        tests += 1
        if test_sipp_register(v.sip_port):
            tests += 1
        code = v.stop()
        assert code == 0, f"exit code {code}: {v.output()[-3000:]}"
        assert "the sip server stop" in v.output()
    print(f"{tests} passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
