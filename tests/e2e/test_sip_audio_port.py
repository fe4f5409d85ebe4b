"""GB28181 devices that send their audio apart from the program stream, with
sipp as the device: the INVITE offers audio on a port of its own, the device
sends MPEG-PS with H.264 only on the video port and its audio as plain RTP
on the audio port (G.711 A-law over UDP signalling, AAC as RFC 3640 AU
packets over TCP signalling), and ffprobe over RTMP finds one stream with
both tracks."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import test_sip_sipp as sp
import velmora_harness as h


def aac_units(folder, seconds):
    path = os.path.join(folder, "a.aac")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-f", "adts",
                    path], check=True, timeout=60)
    units = []
    for frame in sp.adts_frames(open(path, "rb").read()):
        header = 7 if frame[1] & 1 else 9
        units.append(frame[header:])
    return units


class SplitSender(threading.Thread):
    """Video as MPEG-PS (no audio inside) on one port, audio as its own RTP
    on the other, both paced in real time."""

    def __init__(self, video_port, audio_port, units, audio, seconds):
        super().__init__(daemon=True)
        self.video_port, self.audio_port = video_port, audio_port
        # audio: (payload type, RTP clock step per packet, clock rate, payloads)
        self.units, self.audio = units, audio
        self.seconds = seconds
        self.stop_flag = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        video_seq, audio_seq, frame, audio_at, begin = 1, 1, 0, 0, time.time()
        try:
            while not self.stop_flag.is_set() and time.time() - begin < self.seconds:
                now = time.time() - begin
                if frame / 25.0 <= now:
                    pts = 3600 * frame + 90000
                    packet = sp.pack(pts, 0x1B, 0x90, self.units[frame % len(self.units)], [])
                    video_seq = sp.send_ps(sock, self.video_port, packet, video_seq, pts)
                    frame += 1
                payload_type, step, rate, payloads = self.audio
                while audio_at * step / rate <= now:
                    payload = payloads[audio_at % len(payloads)]
                    sock.sendto(struct.pack(">BBHII", 0x80, 0x80 | payload_type, audio_seq & 0xFFFF,
                                            (audio_at * step + 5000) & 0xFFFFFFFF, 0x5678) + payload,
                                ("127.0.0.1", self.audio_port))
                    audio_seq += 1
                    audio_at += 1
                time.sleep(0.005)
        finally:
            sock.close()


def main():
    args = h.parse_args()
    for tool in ("sipp", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            print(f"{tool} not installed: skipped")
            print("0 passed, 0 failed, 1 skipped")
            return 0
    rtmp_port = h.free_port()
    config = f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>"
    with h.Velmora(args.velmora, config, {"gb28181.xml": sp.GB28181}) as v, \
            tempfile.TemporaryDirectory() as folder:
        sp.started(v, rtmp_port)
        units, alaw = sp.make_media(folder, False)
        # A-law as it comes in 20 ms packets: 160 samples each at 8 kHz.
        raw = b"".join(frame for frame, _ in alaw)
        g711 = (8, 160, 8000, [raw[i:i + 160] for i in range(0, len(raw) - 159, 160)])
        # RFC 3640: 16 bits of AU headers, one header of 13-bit size and 3-bit index.
        aac = (102, 1024, 44100, [struct.pack(">HH", 16, len(unit) << 3) + unit for unit in aac_units(folder, 6)])
        cases = (("udp", g711, ["h264", "pcm_alaw"]), ("tcp", aac, ["h264", "aac"]))
        for transport, audio, want in cases:
            def media(video_port, audio_port, audio=audio):
                sender = SplitSender(video_port, audio_port, units, audio, 45)
                sender.start()
                return sender
            channel, sender = sp.run_device(v, folder, transport, False, rtmp_port, media=media)
            try:
                sp.probe_until(f"rtmp://127.0.0.1:{rtmp_port}/live/{channel}", want, 30)
            finally:
                sender.stop_flag.set()
                sender.join(5)
        sp.stopped_cleanly(v)
    print("2 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
