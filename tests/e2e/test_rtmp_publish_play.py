"""Real clients through `velmora start`: ffmpeg publishes an H.264+AAC clip,
ffprobe sees both streams, ffmpeg decodes the live stream without errors,
players that join at staggered times each start with a key frame and get
audio, a late joiner starts within one GOP (the GOP cache), a second
publisher of the same key is refused while the first one's players go on,
once every client has left the server is back to the threads and open files
it had at idle before the first publish, and SIGTERM stops the server
cleanly."""
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h


def start(cmd, log_path):
    log = open(log_path, "wb")
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), log


GOP_MS = 3000  # the clip's key frame interval


def late_joiner(port, url_path, published_at):
    """Plays with the scripted client: the first video frame is a key frame
    that comes at once (from the cache, not the next key frame up to a GOP
    later) and is at most one GOP behind the live edge; audio follows."""
    c = r.RtmpConn(port, timeout=5)
    c.handshake(0)
    c.connect(port)
    c.command("createStream", 2, None)
    c.read_until(lambda m: m[0] == 20 and r.command_name(m[3]) == "_result"
                 and r.amf_decode_all(m[3])[1] == 2)
    asked = time.time()
    c.command("play", 0, None, url_path, stream_id=1)
    first = None
    audio = 0
    deadline = time.time() + 3
    while time.time() < deadline:
        t, sid, ts, payload = c.read_message()
        if t == 8:
            audio += 1
        if t != 9 or len(payload) < 2 or payload[1] == 0:
            continue  # not a coded video frame
        if first is None:
            live = (asked - published_at) * 1000
            first = (time.time() - asked, payload[0] >> 4 == 1, ts)
        if audio:
            break
    c.close()
    assert first is not None, "no video"
    wait, key, first_ts = first
    assert key, "the first video frame is not a key frame"
    assert audio, "no audio"
    assert wait < 1.0, "first frame after %.2f s: not served from the cache" % wait
    # The publisher's start-up delay makes the live estimate a little early.
    assert -500 <= live - first_ts <= GOP_MS + 500, "first frame %d ms behind live" % (live - first_ts)


def packet_probe(url, seconds=2):
    """ffprobe listing the first seconds of a live stream's packets."""
    return subprocess.Popen(["ffprobe", "-v", "error", "-read_intervals", "%%+%g" % seconds, "-show_entries",
                             "packet=codec_type,dts_time,flags", "-of", "csv=p=0", url],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def check_packet_rows(out):
    """Both kinds present in the probe's output, each in non-decreasing order."""
    rows = [line.split(",") for line in out.splitlines() if line.count(",") >= 2]
    for kind in ("video", "audio"):
        dts = [float(x[1]) for x in rows if x[0] == kind and x[1] not in ("", "N/A")]
        assert len(dts) > 10, (kind, out[-500:])
        assert all(a <= b for a, b in zip(dts, dts[1:])), kind


def check_recording(path):
    packets = r.ffprobe_packets(path)
    video = [p for p in packets if p[0] == "video"]
    audio = [p for p in packets if p[0] == "audio"]
    assert video and audio, "%s: video %d audio %d" % (path, len(video), len(audio))
    assert "K" in video[0][2], "%s starts with %r" % (path, video[0])
    for kind in (video, audio):
        dts = [p[1] for p in kind]
        assert all(a <= b for a, b in zip(dts, dts[1:])), "%s: timestamps go back" % path
    return video[-1][1] - video[0][1]


def process_snapshot(pid):
    """Thread names and open-file targets (socket and pipe inodes dropped)."""
    threads = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                threads[f.read().strip()] += 1
        except OSError:
            pass  # ended while we looked
    files = collections.Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd)).split(":[")[0]
            # The day's log file changes name at midnight: count it as one.
            if re.search(r"/log/\d{8}\.log$", target):
                target = "<the day's log>.log"
            files[target] += 1
        except OSError:
            pass
    return threads, files


def settled_snapshot(pid, timeout=10.0):
    """A snapshot taken once the day's log file is open (its writer drains
    about once a second, so it opens it a little after start) and that stayed
    the same for one and a half seconds."""
    deadline = time.time() + timeout
    last = process_snapshot(pid)
    stable_since = time.time()
    while time.time() < deadline:
        time.sleep(0.25)
        now = process_snapshot(pid)
        if now != last:
            last, stable_since = now, time.time()
            continue
        log_open = any(name.endswith(".log") for name in now[1])
        if log_open and time.time() - stable_since >= 1.5:
            return now
    raise AssertionError("threads and files never settled at idle: %r" % (last,))


def check_back_to_idle(pid, idle, timeout=20.0):
    """No thread and no open file more than at idle before the clients came.
    Sessions leave as their peers close, idle ones at the latest on the next
    upkeep tick (6 s) after "maxidle"; the wait covers both."""
    deadline = time.time() + timeout
    while True:
        threads, files = process_snapshot(pid)
        grown_threads = threads - idle[0]
        grown_files = files - idle[1]
        if not grown_threads and not grown_files:
            return
        if time.time() >= deadline:
            raise AssertionError("left behind after the clients went: threads %r (%d -> %d), files %r (%d -> %d)"
                                 % (dict(grown_threads), sum(idle[0].values()), sum(threads.values()),
                                    dict(grown_files), sum(idle[1].values()), sum(files.values())))
        time.sleep(0.25)


def main():
    args = h.parse_args()
    port = h.free_port()
    url = "rtmp://127.0.0.1:%d/live/cam1" % port
    procs = []
    with h.Velmora(args.velmora, r.config(port, gopenable="true", gopque=240, maxidle=2)) as v, \
            tempfile.TemporaryDirectory() as tmp:
        try:
            clip = r.make_clip(tmp, seconds=7, rate=10, gop=30, sample_rate=22050)
            v.start()
            v.wait_port(port)
            idle = settled_snapshot(v.proc.pid)
            pub = start(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv", url],
                        os.path.join(tmp, "pub.txt"))
            procs.append(pub)
            # The live edge counts from the moment the server takes the
            # publish, not from the start of ffmpeg, which may be slow.
            assert r.wait_for(lambda: "add publisher(" in v.output(), 15, step=0.02), v.output()[-2000:]
            t0 = time.time()
            time.sleep(0.8)

            probe = subprocess.Popen(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,sample_rate",
                                      "-of", "csv=p=0", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
            decode = start(["ffmpeg", "-v", "error", "-xerror", "-i", url, "-t", "2", "-f", "null", "-"],
                           os.path.join(tmp, "decode.txt"))
            procs.append(decode)
            packets = packet_probe(url)
            players = []
            for i in range(3):
                out = os.path.join(tmp, "player%d.flv" % i)
                players.append((start(["ffmpeg", "-loglevel", "error", "-i", url, "-t", "1.2", "-c", "copy",
                                       "-y", out], os.path.join(tmp, "player%d.txt" % i)), out))
                procs.append(players[-1][0])
                time.sleep(0.6)

            # Between two key frames (0, 3, 6 s): without the cache the next
            # one would be more than two seconds away.
            time.sleep(max(0.0, t0 + 3.7 - time.time()))
            late_joiner(port, "cam1", t0)
            # A second publisher of the key is refused while the first's
            # players go on.
            second = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "1", "-c", "copy",
                                     "-f", "flv", url], capture_output=True, text=True, timeout=20)
            assert second.returncode != 0, "second publisher was accepted"
            print("timeline: second publisher refused at %.1f s" % (time.time() - t0))

            out, _ = probe.communicate(timeout=20)
            assert "h264,320" in out and "aac" in out, out
            for (proc, log), out in players:
                assert proc.wait(timeout=20) == 0, open(log.name, "rb").read()
                assert check_recording(out) >= 0.8, out
            proc, log = decode
            assert proc.wait(timeout=20) == 0, open(log.name, "rb").read()
            assert os.path.getsize(log.name) == 0, open(log.name, "rb").read()
            out, _ = packets.communicate(timeout=20)
            check_packet_rows(out)
            proc, log = pub
            assert proc.wait(timeout=20) == 0, open(log.name, "rb").read()
            assert time.time() - t0 < 50
            check_back_to_idle(v.proc.pid, idle)

            code = v.stop()
            text = v.output()
            assert code == 0, "exit %s: %s" % (code, text[-2000:])
            assert "already has a publisher(" in text, text[-3000:]
            assert "user stop service." in text
            assert "the rtmp server stop" in text, text[-2000:]
        finally:
            for proc, log in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                log.close()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
