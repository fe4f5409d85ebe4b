"""GB28181 through `velmora start` with sipp (Debian's sip-tester) as the
device, over UDP and over TCP: REGISTER in domain form, the 401 Digest
challenge, the REGISTER with the answer, a keepalive, a catalog whose body is
GB2312-encoded, the INVITE with its SDP (every address one of the server's),
the 200 with the device's SDP and the ACK. Then MPEG-PS over RTP on the
offered port (H.264 with G.711 A-law over UDP, H.265 with AAC over TCP, both
inside the program stream) becomes a live stream that ffprobe plays with both
tracks, over RTMP (and over RTSP for H.265, which FLV readers here lack)."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import velmora_harness as h

PLATFORM = "34020000002000000001"
REALM = "3402000000"
SECRET = "12345678"
DEVICES = {"udp": ("34020000001320000001", "34020000001320000011"),
           "tcp": ("34020000001320000002", "34020000001320000012")}

GB28181 = f"""<?xml version="1.0" encoding="UTF-8"?>
<gb28181><regtimeout>3600</regtimeout><calltimeout>60</calltimeout><platforms>
<platform name="udp" id="{PLATFORM}" devid="{DEVICES['udp'][0]}" realm="{REALM}" passwd="{SECRET}"/>
<platform name="tcp" id="{PLATFORM}" devid="{DEVICES['tcp'][0]}" realm="{REALM}" passwd="{SECRET}"/>
</platforms></gb28181>
"""

EXPECTED_SDP = ("v=0\r\no={channel} 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=video {port} RTP/AVP 96 97 98\r\na=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\n"
                "a=rtpmap:98 H264/90000\r\na=recvonly\r\ny=0100000001\r\nm=audio {audio_port} RTP/AVP 0 8 102\r\n"
                "a=rtpmap:0 PCMU/8000/1\r\na=rtpmap:8 PCMA/8000/1\r\na=rtpmap:102 mpeg4-generic/44100/2\r\n"
                "a=recvonly\r\ny=0100000002\r\n")


def device_scenario(device, channel):
    """The main scenario: register in domain form, keepalive, catalog (GB2312)."""
    name = "\u5927\u95e8".encode("gb2312")  # the gate
    catalog = (b'<?xml version="1.0" encoding="GB2312"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n'
               b"<DeviceID>" + device.encode() + b"</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n"
               b"<Item>\r\n<DeviceID>" + channel.encode() + b"</DeviceID>\r\n<Name>" + name +
               b"</Name>\r\n<ParentID>" + device.encode() + b"</ParentID>\r\n<Status>ON</Status>\r\n</Item>\r\n"
               b"</DeviceList>\r\n</Response>\r\n")
    keepalive = ("<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>2</SN>\r\n"
                 f"<DeviceID>{device}</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n").encode()

    def request(method, cseq, extra=b"", body=b"", uri=f"sip:{PLATFORM}@{REALM}"):
        text = (f"{method} {uri} SIP/2.0\n"
                "Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]\n"
                f"From: <sip:{device}@{REALM}>;tag=[pid]d\nTo: <sip:{PLATFORM if method == 'MESSAGE' else device}"
                f"@{REALM}>\nCall-ID: [call_id]\nCSeq: {cseq} {method}\n"
                f"Contact: <sip:{device}@[local_ip]:[local_port]>\nMax-Forwards: 70\n").encode() + extra
        if body:
            text += b"Content-Type: Application/MANSCDP+xml\nContent-Length: [len]\n\n" + body
        else:
            text += b"Expires: 3600\nContent-Length: 0\n\n"
        return b'  <send retrans="500"><![CDATA[\n' + text + b"\n]]></send>\n"

    return (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<scenario name="gb28181 device">\n' +
            request("REGISTER", 1) + b'  <recv response="401" auth="true"/>\n' +
            request("REGISTER", 2, f"[authentication username={device} password={SECRET}]\n".encode()) +
            b'  <recv response="200"/>\n' +
            request("MESSAGE", 3, body=keepalive) + b'  <recv response="200"/>\n' +
            request("MESSAGE", 4, body=catalog) + b'  <recv response="200"/>\n' +
            b'  <pause milliseconds="3000"/>\n</scenario>\n')


def answer_scenario(channel):
    """Out-of-call requests from the server: catalog queries get 200, the
    INVITE a 200 with the device's SDP, then the ACK."""
    reply = ("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]a\n[last_Call-ID:]\n[last_CSeq:]\n"
             f"Contact: <sip:{channel}@[local_ip]:[local_port]>\n")
    sdp = (f"v=0\no={channel} 0 0 IN IP4 [local_ip]\ns=Play\nc=IN IP4 [local_ip]\nt=0 0\n"
           "m=video 15060 RTP/AVP 96\na=rtpmap:96 PS/90000\na=sendonly\ny=0100000001\n")
    return f"""<?xml version="1.0" encoding="ISO-8859-1"?>
<scenario name="gb28181 device answers">
  <recv request="MESSAGE" optional="true" next="message"/>
  <recv request="INVITE"/>
  <send><![CDATA[
{reply}Content-Type: APPLICATION/SDP
Content-Length: [len]

{sdp}
]]></send>
  <recv request="ACK" next="done"/>
  <label id="message"/>
  <send><![CDATA[
{reply}Content-Length: 0

]]></send>
  <label id="done"/>
</scenario>
""".encode()


def messages(log_path, start_line):
    """The SIP messages of a sipp message log that begin with start_line."""
    text = open(log_path, "rb").read().decode("utf-8", "replace") if os.path.exists(log_path) else ""
    return [m for m in re.split(r"\n\n(?=-+ )", text) if start_line in m]


# ---- MPEG-PS over RTP ------------------------------------------------------

def time_bytes(marker, t):
    return bytes([marker | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1, (t >> 7) & 0xFF,
                  ((t << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts):
    out = b""
    for at in range(0, len(payload), 60000):
        chunk = payload[at:at + 60000]
        optional = bytes([0x80, 0x80, 5]) + time_bytes(0x20, pts) if at == 0 else bytes([0x80, 0, 0])
        out += b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", len(optional) + len(chunk)) + optional + chunk
    return out


def pack(scr, video_type, audio_type, video, audio_frames):
    header = bytes([0, 0, 1, 0xBA, 0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3), (scr >> 20) & 0xFF,
                    0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 3), (scr >> 5) & 0xFF, 0x04 | ((scr << 3) & 0xF8),
                    1, 0x01, 0x89, 0xC3, 0xF8])
    es_map = bytes([video_type, 0xE0, 0, 0, audio_type, 0xC0, 0, 0])
    body = bytes([0xE0, 0xFF, 0, 0]) + struct.pack(">H", len(es_map)) + es_map + b"\0\0\0\0"
    psm = b"\x00\x00\x01\xBC" + struct.pack(">H", len(body)) + body
    out = header + psm + pes(0xE0, video, scr)
    for frame, pts in audio_frames:
        out += pes(0xC0, frame, pts)
    return out


def split_units(data, h265):
    """Access units of an Annex-B stream, one per access unit delimiter."""
    aud = b"\x00\x00\x00\x01\x46" if h265 else b"\x00\x00\x00\x01\x09"
    starts = [m.start() for m in re.finditer(re.escape(aud), data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def adts_frames(data):
    frames, at = [], 0
    while at + 7 <= len(data) and data[at] == 0xFF:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if length < 7:
            break
        frames.append(data[at:at + length])
        at += length
    return frames


def make_media(folder, h265, seconds=6):
    video = os.path.join(folder, "v.es")
    codec = ["-c:v", "libx265", "-x265-params", "log-level=error:aud=1:keyint=25", "-f", "hevc"] if h265 else \
        ["-c:v", "libx264", "-bsf:v", "h264_metadata=aud=insert", "-g", "25", "-f", "h264"]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=320x240:rate=25:duration={seconds}", "-preset", "ultrafast", "-bf", "0"] + codec +
                   [video], check=True, timeout=120)
    audio = os.path.join(folder, "a.es")
    acodec = ["-c:a", "aac", "-ar", "44100", "-ac", "1", "-f", "adts"] if h265 else \
        ["-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1", "-f", "alaw"]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}"] + acodec + [audio], check=True, timeout=60)
    units = split_units(open(video, "rb").read(), h265)
    raw = open(audio, "rb").read()
    if h265:
        audio_frames = [(f, i * 1024 * 90000 // 44100) for i, f in enumerate(adts_frames(raw))]
    else:
        audio_frames = [(raw[i:i + 320], i // 320 * 3600) for i in range(0, len(raw), 320)]
    return units, audio_frames


def send_ps(sock, port, packet, seq, pts):
    """One pack as RTP (payload type 96) in 1400-byte pieces, the last one
    marked; returns the next sequence number."""
    pieces = [packet[i:i + 1400] for i in range(0, len(packet), 1400)]
    for n, piece in enumerate(pieces):
        marker = 0x80 if n == len(pieces) - 1 else 0
        sock.sendto(struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, pts & 0xFFFFFFFF, 0x1234) + piece,
                    ("127.0.0.1", port))
        seq += 1
    return seq


class PsSender(threading.Thread):
    def __init__(self, port, units, audio, h265, seconds):
        super().__init__(daemon=True)
        self.port, self.units, self.audio, self.h265, self.seconds = port, units, audio, h265, seconds
        self.stop_flag = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seq, frame, audio_at, begin = 1, 0, 0, time.time()
        period = len(self.units) * 3600
        try:
            while not self.stop_flag.is_set() and time.time() - begin < self.seconds:
                loop, index = divmod(frame, len(self.units))
                pts = 3600 * frame + 90000
                batch = []
                while True:
                    a_loop, a_index = divmod(audio_at, len(self.audio))
                    data, a_pts = self.audio[a_index]
                    a_time = a_loop * period + a_pts + 90000
                    if a_time >= pts + 3600:
                        break
                    batch.append((data, a_time))
                    audio_at += 1
                packet = pack(pts, 0x24 if self.h265 else 0x1B, 0x0F if self.h265 else 0x90, self.units[index], batch)
                seq = send_ps(sock, self.port, packet, seq, pts)
                frame += 1
                delay = begin + frame / 25.0 - time.time()
                if delay > 0:
                    time.sleep(delay)
        finally:
            sock.close()


def probe_until(url, want, timeout, options=()):
    deadline, last = time.time() + timeout, ""
    while time.time() < deadline:
        try:
            out = subprocess.run(["ffprobe", "-v", "error"] + list(options) + ["-show_entries",
                                  "stream=codec_name", "-of", "csv=p=0", url], capture_output=True, timeout=20)
            last = out.stdout.decode() + out.stderr.decode()
            if all(w in last.split() for w in want):
                return last
        except subprocess.TimeoutExpired:
            last = "ffprobe timed out"
        time.sleep(0.5)
    raise AssertionError(f"{url} never showed {want}: {last}")


def run_device(v, folder, transport, h265, rtmp_port, devices=DEVICES, media=None):
    """sipp plays the device; once the INVITE names its ports, the media
    starts (before the channel could count as idle): by default the program
    stream with its audio inside on the video port, or what
    media(video_port, audio_port) starts. Returns the channel and the
    running sender (with stop_flag and join)."""
    device, channel = devices[transport]
    if media is None:
        units, audio = make_media(folder, h265)
    main = os.path.join(folder, f"{transport}.xml")
    ooc = os.path.join(folder, f"{transport}_ooc.xml")
    with open(main, "wb") as f:
        f.write(device_scenario(device, channel))
    with open(ooc, "wb") as f:
        f.write(answer_scenario(channel))
    log = os.path.join(folder, f"{transport}_messages.log")
    sipp = subprocess.Popen(["sipp", "-sf", main, "-oocsf", ooc, "-m", "1", "-i", "127.0.0.1", "-t",
                             "u1" if transport == "udp" else "t1", "-timeout", "30s", "-trace_msg", "-message_file",
                             log, f"127.0.0.1:{v.sip_port}"], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    sender = None
    try:
        deadline = time.time() + 30
        while time.time() < deadline and not messages(log, "INVITE sip:") and sipp.poll() is None:
            time.sleep(0.05)
        invites = messages(log, "INVITE sip:")
        assert invites, f"no INVITE over {transport}: " + v.output()[-3000:]
        invite = invites[0][invites[0].index("INVITE sip:"):].replace("\r\n", "\n").replace("\n", "\r\n")
        body = invite.split("\r\n\r\n", 1)[1]
        port = int(re.search(r"m=video (\d+) ", body).group(1))
        audio_port = int(re.search(r"m=audio (\d+) ", body).group(1))
        assert port > 0 and audio_port > 0 and audio_port != port, body
        if media is None:
            sender = PsSender(port, units, audio, h265, 45)
            sender.start()
        else:
            sender = media(port, audio_port)
        output = sipp.communicate(timeout=40)[0].decode(errors="replace")
        assert sipp.returncode == 0, f"sipp over {transport}: {output[-2000:]}\n{v.output()[-2000:]}"
        assert f"SIP/2.0/{transport.upper()} 127.0.0.1:" in invite, invite
        assert f"subject: {device}.{channel}" in invite.lower(), invite
        # The log keeps the message but not its last line end.
        assert body.rstrip("\r\n") + "\r\n" == EXPECTED_SDP.format(channel=channel, port=port,
                                                                     audio_port=audio_port), repr(body)
        head = invite.split("\r\n\r\n", 1)[0]
        assert "@" + REALM not in head and REALM + ":" not in head, head
        assert messages(log, "ACK sip:"), "no ACK over " + transport
        return channel, sender
    except BaseException:
        if sender:
            sender.stop_flag.set()
        if sipp.poll() is None:
            sipp.kill()
            sipp.wait()
        raise


def started(v, rtmp_port):
    """Starts the server and waits until its SIP endpoint listens."""
    v.start()
    v.wait_port(rtmp_port)
    deadline = time.time() + 20
    while "the sip server ip:" not in v.output() and time.time() < deadline:
        time.sleep(0.1)
    time.sleep(0.5)


def stopped_cleanly(v):
    code = v.stop()
    assert code == 0, f"exit {code}: {v.output()[-3000:]}"
    text = v.output()
    assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]


def main():
    args = h.parse_args()
    for tool in ("sipp", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            print(f"{tool} not installed: skipped")
            print("0 passed, 0 failed, 1 skipped")
            return 0
    rtmp_port = h.free_port()
    config = f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>"
    with h.Velmora(args.velmora, config, {"gb28181.xml": GB28181}) as v, tempfile.TemporaryDirectory() as folder:
        started(v, rtmp_port)
        for transport, h265 in (("udp", False), ("tcp", True)):
            channel, sender = run_device(v, folder, transport, h265, rtmp_port)
            try:
                # FLV as this system's ffmpeg reads it has no H.265: that
                # channel is played over RTSP.
                if h265:
                    probe_until(f"rtsp://127.0.0.1:{v.rtsp_port}/live/{channel}", ["hevc", "aac"], 30,
                                ["-rtsp_transport", "tcp"])
                else:
                    probe_until(f"rtmp://127.0.0.1:{rtmp_port}/live/{channel}", ["h264", "pcm_alaw"], 30)
            finally:
                sender.stop_flag.set()
                sender.join(5)
        stopped_cleanly(v)
    print("2 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
