"""SRT through `velmora start` with independent peers (ffmpeg, ffprobe and
srt-live-transmit): the stream-id forms (the system's own and the SRT
library's "#!::" form) as each peer writes them, and refusals; an SRT
publisher's TS reaches an SRT player byte for byte from its join point (the
tables, then a key frame); the same stream plays over RTMP and HTTP-FLV with
both tracks and timestamps that never go back; an RTMP publisher plays over
SRT with a decoder that reports nothing; publishers that stop and start
again with players attached leave the server serving and clean at exit."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import rtmp_e2e_util as r
import velmora_harness as h

PACKET = 188


def srt(port, stream_id, extra=""):
    return "srt://127.0.0.1:%d?streamid=%s&timeout=5000000%s" % (port, stream_id, extra)


def slt_url(port, stream_id):
    return "srt://127.0.0.1:%d?streamid=%s" % (port, stream_id)


def wait_log(v, text, timeout=10):
    assert r.wait_for(lambda: text in v.output(), timeout, step=0.1), "no %r in: %s" % (text, v.output()[-2000:])


def make_ts(folder, seconds):
    path = os.path.join(folder, "clip.ts")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25:duration=%d" % seconds, "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=%d" % seconds, "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                    "-bf", "2", "-c:a", "aac", "-ar", "44100", "-f", "mpegts", "-mpegts_flags", "+resend_headers",
                    "-muxrate", "1500000", path], check=True, timeout=120)
    return path


def paced_writer(proc, data, seconds):
    """Writes the TS to a process's stdin at its own rate, in 1316-byte chunks."""
    step = 7 * PACKET
    per_second = len(data) / float(seconds)
    begin = time.time()
    try:
        for at in range(0, len(data), step):
            proc.stdin.write(data[at:at + step])
            proc.stdin.flush()
            delay = begin + (at + step) / per_second - time.time()
            if delay > 0:
                time.sleep(delay)
    except (BrokenPipeError, ValueError):
        pass
    finally:
        try:
            proc.stdin.close()
        except OSError:
            pass


def probe_codecs(url, extra=()):
    out = subprocess.run(["ffprobe", "-v", "error"] + list(extra) + ["-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", url], capture_output=True, text=True, timeout=30)
    return out.stdout.split(), out.stderr


def pid_of(packet):
    return ((packet[1] & 0x1F) << 8) | packet[2]


def check_byte_identity(sent, got):
    """got is the tables (PAT, PMT) and then a stretch of sent from a packet on."""
    assert len(got) > 100 * PACKET, "the player received %d bytes" % len(got)
    assert got[0] == 0x47
    assert pid_of(got[0:PACKET]) == 0, "the player does not start with the PAT"
    tables = got[:2 * PACKET]
    assert sent.find(tables[:PACKET]) >= 0 and sent.find(tables[PACKET:]) >= 0, "the tables are not the publisher's"
    rest = got[2 * PACKET:]
    head = rest[:50 * PACKET]
    start = sent.find(head)
    assert start >= 0 and start % PACKET == 0, "what follows the tables is not the published stream"
    assert sent[start:start + len(rest)] == rest, "the played TS differs from the published TS"


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = ("<config><rtmp><port>%d</port><hassrt>true</hassrt><maxidle>5</maxidle></rtmp>"
              "<srt><maxidle>5</maxidle><hasrtmp>true</hasrtmp></srt></config>" % rtmp_port)
    procs = []

    def spawn(cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        procs.append(p)
        return p

    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as folder:
        try:
            ts_path = make_ts(folder, 30)
            ts = open(ts_path, "rb").read()
            v.start()
            v.wait_port(rtmp_port, timeout=40)
            wait_log(v, "the srt server ip: ", 20)
            port = v.srt_port
            http = v.http_port

            # (1) srt-live-transmit plays "#!::r=live/a" (request by default)
            # before anything is published; srt-live-transmit publishes in the
            # key-value form with a user, fed at the clip's rate.
            out_path = os.path.join(folder, "played.ts")
            player = spawn(["srt-live-transmit", "-q", slt_url(port, "#!::r=live/a"), "file://con"],
                           stdout=open(out_path, "wb"), stderr=subprocess.DEVNULL)
            wait_log(v, "srt-manager add player(", 10)
            publisher = spawn(["srt-live-transmit", "-q", "file://con", slt_url(port, "#!::u=alice,m=publish,r=live/a")],
                              stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
            writer = threading.Thread(target=paced_writer, args=(publisher, ts, 30), daemon=True)
            writer.start()
            wait_log(v, "srt-manager add publisher(", 10)

            # (2) meanwhile the stream plays over RTMP and HTTP-FLV from the
            # hub, and ffprobe plays it over SRT in the system's own forms.
            for url in ("rtmp://127.0.0.1:%d/live/a" % rtmp_port, "http://127.0.0.1:%d/live/a.flv" % http):
                rows, err = r.probe_live_packets(url, seconds=3)
                r.check_live_packets(rows, url, key_first=True, err=err + v.output()[-3000:])
            # (ffmpeg's URLs cannot carry "#": the key-value form is
            # srt-live-transmit's, above.)
            for stream_id in ("/live/a,m=player,token=1", "a.b/live/a,m=Player"):
                codecs, err = probe_codecs(srt(port, stream_id))
                assert "h264" in codecs and "aac" in codecs, "%s: %s %s %s" % (stream_id, codecs, err,
                                                                               v.output()[-1500:])
            # Refusals: an unknown role, no role.
            for stream_id in ("live/a,m=viewer", "live/a"):
                codecs, err = probe_codecs(srt(port, stream_id))
                assert not codecs, "%s was served" % stream_id
            wait_log(v, "role must publisher or player", 5)

            writer.join(40)
            time.sleep(2)
            publisher.terminate()
            publisher.wait(timeout=10)
            player.terminate()
            player.wait(timeout=10)
            check_byte_identity(ts, open(out_path, "rb").read())

            # (3) an RTMP publisher (B-frames, AAC) plays over SRT; ffmpeg's
            # decoders report nothing, so the player started at a key frame
            # with the tables in front.
            flv = r.make_clip(folder, seconds=20, rate=25, gop=25)
            rtmp_pub = spawn(["ffmpeg", "-loglevel", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv",
                              "rtmp://127.0.0.1:%d/live/b" % rtmp_port], stderr=subprocess.DEVNULL)
            wait_log(v, "add srt(", 15)
            time.sleep(1.3)  # join in the middle of a group of pictures
            for attempt in range(2):
                decode = subprocess.run(["ffmpeg", "-v", "error", "-i", srt(port, "live/b,m=player"), "-t", "4", "-f",
                                         "null", "-"], capture_output=True, text=True, timeout=40)
                if decode.returncode == 0:
                    break
            assert decode.returncode == 0 and decode.stderr.strip() == "", "decoder output: %r" % decode.stderr[-2000:]

            # (4) the SRT publisher stops and starts again three times while an
            # SRT player and an RTMP player stay attached.
            attached = [spawn(["srt-live-transmit", "-q", slt_url(port, "live/c,m=player"), "file://con"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                        spawn(["ffmpeg", "-loglevel", "error", "-rw_timeout", "20000000", "-i",
                               "rtmp://127.0.0.1:%d/live/c" % rtmp_port, "-f", "null", "-"],
                              stderr=subprocess.DEVNULL)]
            for cycle in range(3):
                pub = spawn(["ffmpeg", "-loglevel", "error", "-re", "-i", ts_path, "-t", "3", "-c", "copy", "-f",
                             "mpegts", srt(port, "live/c,m=publisher", "&pkt_size=1316")], stderr=subprocess.DEVNULL)
                pub.wait(timeout=30)
                time.sleep(0.5)
            # Still serving: a fresh publisher and player.
            pub = spawn(["ffmpeg", "-loglevel", "error", "-re", "-i", ts_path, "-t", "6", "-c", "copy", "-f", "mpegts",
                         srt(port, "live/d,m=publisher", "&pkt_size=1316")], stderr=subprocess.DEVNULL)
            codecs = []
            for _ in range(4):
                codecs, err = probe_codecs(srt(port, "live/d,m=player"))
                if "h264" in codecs:
                    break
            assert "h264" in codecs, "not serving after the cycles: %s %s" % (codecs, err)

            begin = time.time()
            code = v.stop()
            assert time.time() - begin < 10, "stop took too long"
            text = v.output()
            assert code == 0, "exit %s: %s" % (code, text[-2000:])
            assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]
        finally:
            h.kill_all(procs)
    print("4 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
