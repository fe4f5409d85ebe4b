"""Helpers of the RTSP end-to-end tests: a scripted RTSP client, publishers,
and players (ffmpeg, GStreamer, VLC) that report how many frames they
decoded, whether the first video frame was a key frame and which decoder
errors they logged."""
import os
import re
import signal
import socket
import subprocess
import time


class RtspClient:
    def __init__(self, port, timeout=5.0, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.frames = []  # interleaved frames met while waiting for replies: (channel, payload)

    def close(self):
        self.sock.close()

    def send(self, method, url, headers=None, body=b""):
        lines = ["%s %s RTSP/1.0" % (method, url)]
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if body:
            lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("closed by the server")
        self.buffer += data

    def _take_frames(self):
        while self.buffer[:1] == b"$":
            while len(self.buffer) < 4:
                self._fill()
            length = int.from_bytes(self.buffer[2:4], "big")
            while len(self.buffer) < 4 + length:
                self._fill()
            self.frames.append((self.buffer[1], self.buffer[4:4 + length]))
            self.buffer = self.buffer[4 + length:]

    def reply(self):
        while True:
            self._take_frames()
            if b"\r\n\r\n" in self.buffer and self.buffer[:1] != b"$":
                break
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines[0], headers, body

    def request(self, method, url, cseq, headers=None, body=b""):
        all_headers = {"CSeq": str(cseq)}
        all_headers.update(headers or {})
        self.send(method, url, all_headers, body)
        return self.reply()

    def read_frames(self, seconds):
        """Collects interleaved frames for a while."""
        deadline = time.time() + seconds
        self.sock.settimeout(0.2)
        while time.time() < deadline:
            try:
                self._fill()
            except socket.timeout:
                continue
            self._take_frames()
        self.sock.settimeout(5.0)
        return self.frames

    def closed_by_server(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class Procs:
    """Background clients, each logging to a file, all stopped at the end."""

    def __init__(self, folder):
        self.folder = folder
        self.items = []

    def start(self, name, cmd, env=None):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.items.append((name, proc, log))
        return proc

    def alive(self, name):
        return any(n == name and p.poll() is None for n, p, _ in self.items)

    def log(self, name):
        path = os.path.join(self.folder, name + ".log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        for _, proc, log in self.items:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            log.close()


def make_clip(folder, name, seconds=20, video="libx264", preset="ultrafast", gop=25, rate=25,
              audio=True, sample_rate=44100):
    """A test clip: a moving pattern and a tone. The ultrafast preset has no
    B-frames; preset None keeps the encoder's defaults (x264: three B-frames
    with pyramid)."""
    path = os.path.join(folder, name)
    cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=%d" % rate]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % sample_rate]
    cmd += ["-c:v", video, "-g", str(gop), "-pix_fmt", "yuv420p"]
    if preset:
        cmd += ["-preset", preset]
    if video == "libx265":
        cmd += ["-x265-params", "log-level=error"]
    if audio:
        cmd += ["-c:a", "aac"]
    cmd += ["-t", str(seconds), path]
    subprocess.run(cmd, check=True, timeout=90)
    return path


def ffmpeg_publish(procs, name, clip, url, transport="tcp"):
    return procs.start(name, ["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                              "-f", "rtsp", "-rtsp_transport", transport, url])


def wait_described(port, path, timeout, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            c = RtspClient(port, host=host)
        except OSError:
            time.sleep(0.2)
            continue
        try:
            status, _, body = c.request("DESCRIBE", "rtsp://%s:%d/%s" % (host, port, path), 1)
            if status.startswith("RTSP/1.0 200"):
                return body.decode()
        finally:
            c.close()
        time.sleep(0.2)
    return None


# Decoder complaints of FFmpeg's decoders (in ffmpeg, and inside GStreamer's
# and VLC's libav plug-ins).
DECODER_LINE = re.compile(r"\[(h264|hevc|aac) @ [^\]]*\] (.*)")


class Decoded:
    def __init__(self):
        self.video_frames = 0
        self.audio_frames = 0
        self.first_video_key = None
        self.errors = []
        self.log = ""
        self.video_times = []  # presentation times of the decoded pictures, in order

    def check(self, label, min_video=20, min_audio=0):
        assert self.video_frames >= min_video, "%s: %d video frames\n%s" % (label, self.video_frames,
                                                                           self.log[-3000:])
        assert self.audio_frames >= min_audio, "%s: %d audio frames\n%s" % (label, self.audio_frames,
                                                                           self.log[-3000:])
        assert self.first_video_key, "%s: first decoded video frame is not a key frame\n%s" % (label,
                                                                                             self.log[-3000:])
        assert not self.errors, "%s: decoder errors %s" % (label, self.errors[:5])
        print("%s: %d video frames, %d audio frames, first a key frame, no decoder error" % (
            label, self.video_frames, self.audio_frames))


def ffmpeg_play(url, seconds=5, transport="tcp", extra=None, timeout=60):
    """Decodes a stream with ffmpeg; showinfo reports each decoded frame."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "info", "-nostats"]
    if url.startswith("rtsp"):
        cmd += ["-rtsp_transport", transport]
    cmd += (extra or []) + ["-t", str(seconds), "-i", url, "-map", "0:v", "-vf", "showinfo", "-f", "null", "-",
                            "-map", "0:a?", "-af", "ashowinfo", "-f", "null", "-"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    d = Decoded()
    d.log = out.stderr
    for line in out.stderr.splitlines():
        if "Parsed_showinfo" in line and " n:" in line:
            if d.first_video_key is None:
                d.first_video_key = "iskey:1" in line
            d.video_frames += 1
            m = re.search(r"pts_time:(-?[0-9.]+)", line)
            if m:
                d.video_times.append(float(m.group(1)))
        elif "Parsed_ashowinfo" in line and " n:" in line:
            d.audio_frames += 1
        else:
            m = DECODER_LINE.search(line)
            if m:
                d.errors.append(line.strip())
    return d


def check_rising(decoded, label):
    times = decoded.video_times
    assert len(times) >= 20 and all(b > a for a, b in zip(times, times[1:])), "%s: picture times %s" % (
        label, times[:40])
    print("%s: %d pictures shown in rising time order" % (label, len(times)))


def gst_play(url, seconds=6, protocols="tcp", video="h264", audio=True, timeout=60):
    """Decodes an RTSP stream with GStreamer's rtspsrc. The parsed video is
    watched before the decoder (its first buffer must not be a delta unit)
    and the decoded frames after it."""
    depay, parse, dec = ("rtph264depay", "h264parse", "avdec_h264") if video == "h264" else (
        "rtph265depay", "h265parse", "avdec_h265")
    cmd = ["gst-launch-1.0", "-v", "-e", "rtspsrc", "location=" + url, "protocols=" + protocols, "latency=300",
           "name=src", "src.", "!", "queue", "!", depay, "!", parse, "!",
           "identity", "name=parsed", "silent=false", "!", dec, "!",
           "identity", "name=pictures", "silent=false", "!", "fakesink", "sync=false"]
    if audio:
        cmd += ["src.", "!", "queue", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
                "identity", "name=samples", "silent=false", "!", "fakesink", "sync=false"]
    env = dict(os.environ, GST_DEBUG="libav:2", GST_DEBUG_NO_COLOR="1")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        out, _ = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
    d = Decoded()
    d.log = out
    stopping = False
    for line in out.splitlines():
        # Once interrupted, rtspsrc tears down while media is in flight; what
        # it reports then is about the shutdown, not about decoding.
        if line.startswith("handling interrupt"):
            stopping = True
        if "/GstIdentity:parsed: last-message = chain" in line:
            if d.first_video_key is None:
                d.first_video_key = "delta-unit" not in line
        elif "/GstIdentity:pictures: last-message = chain" in line:
            d.video_frames += 1
        elif "/GstIdentity:samples: last-message = chain" in line:
            d.audio_frames += 1
        elif ("WARN" in line and "libav" in line) or DECODER_LINE.search(line):
            d.errors.append(line.strip())
        elif line.startswith("ERROR:") and not stopping:
            d.errors.append(line.strip())
    return d


def packet_times(url, seconds=4, transport="tcp", timeout=60):
    """{stream type: [(pts, dts)]} of the packets ffprobe reads from a stream in
    its first seconds."""
    cmd = ["ffprobe", "-v", "error"]
    if url.startswith("rtsp"):
        cmd += ["-rtsp_transport", transport]
    cmd += ["-read_intervals", "%%+%d" % seconds, "-show_entries", "packet=codec_type,pts_time,dts_time",
            "-of", "csv=p=0", url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    times = {}
    for line in out.stdout.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and "N/A" not in parts[1:3] and parts[1] and parts[2]:
            times.setdefault(parts[0], []).append((float(parts[1]), float(parts[2])))
    return times


def check_monotonic(times, label, min_video=20):
    video = times.get("video", [])
    assert len(video) >= min_video, "%s: %d video packets" % (label, len(video))
    for kind, rows in times.items():
        dts = [d for _, d in rows]
        assert all(b > a for a, b in zip(dts, dts[1:])) if kind == "video" else all(
            b >= a for a, b in zip(dts, dts[1:])), "%s: %s decode times go back: %s" % (label, kind, dts[:40])
        bad = [(p, d) for p, d in rows if p + 1e-6 < d]
        assert not bad, "%s: %s presentation before decode: %s" % (label, kind, bad[:5])
    reordered = any(b[0] < a[0] for a, b in zip(video, video[1:]))
    print("%s: %d video packets, decode times rising, none shown before decoded%s" % (
        label, len(video), ", B-frames present" if reordered else ""))
    return reordered
