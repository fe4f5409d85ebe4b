"""Live delivery checked over a running stream: the HLS playlist as it slides
(a constant target duration never below a rounded segment, the media
sequence one up per removed segment, every segment opening with PAT and PMT
and decodable by ffprobe, old segments gone from disk), HEAD of a playlist
without a body, HLS and DASH under another host name than the publisher's,
the ends of the FLV bodies when the publisher leaves (the last chunk, the
bare HTTP/1.0 body, a WebSocket Close), and MP4 recordings of publishers
that come back within the same second."""
import asyncio
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import rtmp_e2e_util as r
import velmora_harness as h

WINDOW = 3


def fetch(url, host=None, timeout=5):
    request = urllib.request.Request(url, headers={"Host": host} if host else {})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.status, reply.read()


def parse_playlist(text):
    target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", text).group(1))
    sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
    entries = re.findall(r"#EXTINF:([0-9.]+),\n(\S+)", text)
    return target, sequence, [(float(d), uri) for d, uri in entries]


def raw_request(port, text, timeout=30):
    """Everything the server sends for one request, up to its close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            data += piece
    return data


def check_segment(data, where):
    assert len(data) >= 376 and len(data) % 188 == 0, "%s: %d bytes" % (where, len(data))
    pid = lambda packet: ((data[packet * 188 + 1] & 0x1F) << 8) | data[packet * 188 + 2]
    assert data[0] == 0x47 and pid(0) == 0, "%s does not open with a PAT" % where
    # The PMT's PID is the one the PAT names.
    pmt = ((data[15] & 0x1F) << 8) | data[16]
    assert pid(1) == pmt, "%s: second packet PID %d, PMT is %d" % (where, pid(1), pmt)


def decodable(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=20)
    return out.returncode == 0 and "video" in out.stdout, out.stderr


def dechunk(body):
    """The payload of a chunked body and whether it ended with the last chunk."""
    out = b""
    pos = 0
    while True:
        eol = body.find(b"\r\n", pos)
        if eol < 0:
            return out, False
        size = int(body[pos:eol].split(b";")[0], 16)
        if size == 0:
            return out, body[eol + 2:eol + 4] == b"\r\n"
        if eol + 2 + size + 2 > len(body):
            return out, False
        out += body[eol + 2:eol + 2 + size]
        pos = eol + 2 + size + 2


class flv_reader(threading.Thread):
    def __init__(self, port, version):
        super().__init__(daemon=True)
        self.port, self.version, self.data = port, version, b""

    def run(self):
        self.data = raw_request(self.port, "GET /live/cam1.flv %s\r\nHost: 127.0.0.1\r\n\r\n" % self.version,
                                timeout=40)


class ws_reader(threading.Thread):
    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.frames, self.close_code, self.error = url, [], None, None

    def run(self):
        import websockets

        async def read():
            async with websockets.connect(self.url, max_size=None) as socket_:
                try:
                    async for message in socket_:
                        self.frames.append(message)
                except websockets.exceptions.ConnectionClosed:
                    pass
                self.close_code = socket_.close_code
        try:
            asyncio.run(asyncio.wait_for(read(), 40))
        except Exception as error:  # reported by the main thread
            self.error = repr(error)


def check_live_window(base_url, live_dir, scratch, seconds):
    seen = {}          # uri -> media sequence number
    fetched = {}       # uri -> bytes
    targets = set()
    removed_checked = 0
    previous = None
    deadline = time.time() + seconds
    while time.time() < deadline:
        status, body = fetch(base_url + ".m3u8")
        assert status == 200
        target, sequence, entries = parse_playlist(body.decode())
        assert len(entries) == WINDOW, body
        targets.add(target)
        for index, (duration, uri) in enumerate(entries):
            assert round(duration) <= target, "EXTINF %s above the target %d" % (duration, target)
            number = sequence + index
            if uri in seen:
                assert seen[uri] == number, "%s moved from %d to %d" % (uri, seen[uri], number)
                continue
            seen[uri] = number
            # Fetched now, decoded after the polling, which must keep up
            # with the playlist.
            _, fetched[uri] = fetch(base_url.rsplit("/", 1)[0] + "/" + uri)
        uris = [u for _, u in entries]
        if previous is not None and any(u in uris for _, u in previous[1]):
            # Judged only while the two playlists overlap: a slow poll may
            # miss segments that came and went in between.
            gone = [uri for _, uri in previous[1] if uri not in uris]
            assert sequence - previous[0] == len(gone), "sequence %d -> %d with %d removed" % (
                previous[0], sequence, len(gone))
            removed_checked += len(gone)
        previous = (sequence, entries)
        time.sleep(0.2)
    # Removed segments linger a while for players, then go.
    on_disk = sorted(int(os.path.basename(p)[:-3]) for p in glob.glob(os.path.join(live_dir, "*.ts")))
    first_listed = previous[0]
    assert on_disk and on_disk[0] > 0, "segment 0 is still on disk: %s" % on_disk
    assert len(on_disk) <= 2 * WINDOW + 6, "segments pile up: %s" % on_disk
    # A playlist's worth of removed segments, and one more, is still there
    # (one segment of slack: the stream went on while this looked).
    assert on_disk[0] <= first_listed - WINDOW, "removed at once: %s, first listed %d" % (on_disk, first_listed)
    for uri, data in sorted(fetched.items()):
        check_segment(data, uri)
        path = os.path.join(scratch, "probe.ts")
        with open(path, "wb") as f:
            f.write(data)
        ok, err = decodable(path)
        assert ok, "%s: %s" % (uri, err)
    # Every segment was written, so each one's number is its file's.
    offsets = {number - int(os.path.basename(uri)[:-3]) for uri, number in seen.items()}
    assert offsets == {0}, "media sequence numbers off their segments: %s" % sorted(offsets)
    assert len(targets) == 1, "the target duration changed: %s" % sorted(targets)
    assert removed_checked >= 4, "too few segments left the window (%d) to judge" % removed_checked


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = ("<config><rtmp><port>%d</port><hasflv>true</hasflv><hashls>true</hashls><hasdash>true</hasdash>"
              "</rtmp><http><hlsduration>1</hlsduration><hlssegment>%d</hlssegment><dashduration>1</dashduration>"
              "<recmode>1</recmode></http></config>" % (rtmp_port, WINDOW))
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        pub = None
        try:
            clip = r.make_clip(tmp, seconds=40, rate=25, gop=25)
            short = r.make_clip(tmp, seconds=2, rate=25, gop=25, name="short.flv")
            v.start()
            v.wait_port(rtmp_port)
            v.wait_port(v.http_port)
            pub = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "30", "-c", "copy",
                                    "-f", "flv", "rtmp://127.0.0.1:%d/live/cam1" % rtmp_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            live_dir = os.path.join(v.dir, "live", "127.0.0.1", "cam1")
            assert r.wait_for(lambda: os.path.exists(os.path.join(live_dir, "live.m3u8")), 20, step=0.2), \
                v.output()[-3000:]
            base = "http://127.0.0.1:%d/live/cam1" % v.http_port

            # The FLV readers stay until the publisher leaves.
            readers = [flv_reader(v.http_port, "HTTP/1.1"), flv_reader(v.http_port, "HTTP/1.0")]
            websocket = ws_reader("ws://127.0.0.1:%d/live/cam1.flv" % v.http_port)
            for reader in readers + [websocket]:
                reader.start()

            # HEAD of a live playlist: the head, with the length of the body
            # a GET would carry, and nothing after it.
            head = raw_request(v.http_port, "HEAD /live/cam1.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n", timeout=5)
            assert head.startswith(b"HTTP/1.1 200"), head
            end = head.find(b"\r\n\r\n")
            assert end > 0 and len(head) == end + 4, "HEAD carried a body: %r" % head
            assert int(re.search(rb"Content-Length: (\d+)", head).group(1)) > 0, head

            # Another host name than the publisher's finds the same stream.
            for suffix in (".m3u8", ".mpd"):
                status, body = fetch(base + suffix, host="localhost:%d" % v.http_port)
                assert status == 200 and body, suffix
            assert r.wait_for(lambda: decodable("http://localhost:%d/live/cam1.m3u8" % v.http_port)[0], 10, 0.5)

            check_live_window(base, live_dir, tmp, seconds=14)

            pub.wait(timeout=30)
            for reader in readers + [websocket]:
                reader.join(timeout=15)
                assert not reader.is_alive(), "a player was not ended with the stream"

            chunked, plain = readers[0].data, readers[1].data
            head_end = chunked.find(b"\r\n\r\n")
            assert b"Transfer-Encoding: chunked" in chunked[:head_end], chunked[:head_end]
            payload, ended = dechunk(chunked[head_end + 4:])
            assert ended, "HTTP-FLV did not end with the last chunk: %r" % chunked[-20:]
            head_end = plain.find(b"\r\n\r\n")
            plain_head = plain[:head_end]
            assert plain.startswith(b"HTTP/1.0 200") and b"Transfer-Encoding" not in plain_head, plain_head
            assert b"Content-Length" not in plain_head, plain_head
            assert plain[head_end + 4:head_end + 8] == b"FLV\x01", plain[head_end:head_end + 20]
            for name, body in (("chunked", payload), ("http10", plain[head_end + 4:])):
                path = os.path.join(tmp, name + ".flv")
                with open(path, "wb") as f:
                    f.write(body)
                ok, err = decodable(path)
                assert ok, "%s body: %s" % (name, err)
            assert websocket.error is None, websocket.error
            assert websocket.frames and websocket.frames[0][:4] == b"FLV\x01", websocket.frames[:1]
            assert websocket.close_code == 1000, "WebSocket-FLV closed with %s" % websocket.close_code

            # Recordings: three publishers in quick succession, each its own
            # file, none replaced by the next. (Twice real time: a burst would
            # overrun the recording queue and leave files without a frame.)
            started = time.time()
            for _ in range(3):
                subprocess.run(["ffmpeg", "-loglevel", "error", "-readrate", "2", "-i", short, "-c", "copy",
                                "-f", "flv", "rtmp://127.0.0.1:%d/rec/cam2" % rtmp_port], timeout=30, check=True)
            took = time.time() - started
            # The last recording is closed once its stream is gone.
            time.sleep(1.0)
            files = sorted(glob.glob(os.path.join(v.dir, "rec", "127.0.0.1", "cam2", "*", "*.mp4")))
            assert len(files) == 3, "recordings (publishes took %.2f s): %s" % (took, files)
            seconds = [os.path.basename(f)[:8] for f in files]
            print("recordings: %s (%d sharing a second)" % (files, len(seconds) - len(set(seconds))))
            for path in files:
                assert os.path.getsize(path) > 0, path
                out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                      "-of", "csv=p=0", path], capture_output=True, text=True, timeout=20)
                assert out.returncode == 0 and "video" in out.stdout, "%s: %s" % (path, out.stderr)

            r.assert_clean_stop(v)
        finally:
            if pub is not None and pub.poll() is None:
                pub.kill()
                pub.wait()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
