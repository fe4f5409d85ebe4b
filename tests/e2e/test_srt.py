"""SRT with real peers through `velmora start`: ffmpeg publishes MPEG-TS over
SRT; ffprobe plays it over SRT, and over RTMP from the stream hub; an RTMP
publisher's stream plays over SRT starting at a key frame; a caller with an
unknown role and a second publisher of a key are refused; SIGTERM stops the
server cleanly."""
import os
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h


def start(cmd, log_path):
    log = open(log_path, "wb")
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), log


def srt_url(port, stream_id, extra=""):
    # timeout: microseconds for the connection and for every read.
    return "srt://127.0.0.1:%d?streamid=%s&timeout=5000000%s" % (port, stream_id, extra)


def wait_for_log(v, text, timeout):
    assert r.wait_for(lambda: text in v.output(), timeout, step=0.1), "no %r in: %s" % (text, v.output()[-2000:])


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    procs = []
    config = "<config><rtmp><port>%d</port><hassrt>true</hassrt><maxidle>5</maxidle></rtmp>" \
             "<srt><maxidle>5</maxidle></srt></config>" % rtmp_port
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        try:
            flv = r.make_clip(tmp, seconds=30, rate=25, gop=25)
            ts = os.path.join(tmp, "clip.ts")
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", flv, "-c", "copy", "-f", "mpegts", ts],
                           check=True, timeout=60)
            v.start()
            v.wait_port(rtmp_port)
            port = v.srt_port
            wait_for_log(v, "the srt server ip: ", 20)

            # (1) ffmpeg publishes MPEG-TS over SRT; the caller may be early
            # for a listener still starting, so it is retried.
            pub_url = srt_url(port, "live/cam1,m=publisher", "&pkt_size=1316")
            for attempt in range(5):
                pub = start(["ffmpeg", "-loglevel", "error", "-re", "-i", ts, "-c", "copy", "-f", "mpegts",
                             pub_url], os.path.join(tmp, "pub%d.txt" % attempt))
                procs.append(pub)
                if r.wait_for(lambda: "srt-manager add publisher(" in v.output(), 4, step=0.1):
                    break
                pub[0].kill()
                pub[0].wait()
            wait_for_log(v, "srt-manager add publisher(", 5)
            t0 = time.time()

            # (a) plays over SRT: the publisher's datagrams relayed from the
            # tables and a key frame on.
            rows, err = r.probe_live_packets(srt_url(port, "live/cam1,m=player"))
            r.check_live_packets(rows, "srt play", key_first=True)

            # (b) plays over RTMP from the hub: sequence headers built from the
            # stream, the first video frame a key frame.
            rows, err = r.probe_live_packets("rtmp://127.0.0.1:%d/live/cam1" % rtmp_port)
            r.check_live_packets(rows, "rtmp play of the srt stream", key_first=True)

            # A caller with an unknown role is refused, as is a second
            # publisher of the key.
            subprocess.run(["ffprobe", "-v", "error", srt_url(port, "live/cam1,m=viewer")],
                           capture_output=True, timeout=30)
            wait_for_log(v, "role must publisher or player", 5)
            second = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", ts, "-t", "3", "-c", "copy",
                                     "-f", "mpegts", srt_url(port, "live/cam1,m=publisher", "&pkt_size=1316")],
                                    capture_output=True, timeout=40)
            wait_for_log(v, "srt-manager has exist publisher(", 5)
            assert pub[0].poll() is None, "the first publisher stopped: %r" % open(pub[1].name, "rb").read()

            # (2) an RTMP publisher's stream plays over SRT from a key frame.
            rtmp_url = "rtmp://127.0.0.1:%d/live/cam2" % rtmp_port
            pub2 = start(["ffmpeg", "-loglevel", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv", rtmp_url],
                         os.path.join(tmp, "pub_rtmp.txt"))
            procs.append(pub2)
            wait_for_log(v, "add srt(", 15)
            rows, err = r.probe_live_packets(srt_url(port, "/live/cam2,m=player"))
            r.check_live_packets(rows, "srt play of the rtmp stream", key_first=True)
            assert time.time() - t0 < 25, "the checks outlasted the clip"

            for proc, log in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            wait_for_log(v, "srt-manager delete publisher(", 15)
            code = v.stop()
            text = v.output()
            assert code == 0, "exit %s: %s" % (code, text[-2000:])
            assert "the srt server stop" in text, text[-2000:]
            assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]
        finally:
            for proc, log in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                log.close()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
