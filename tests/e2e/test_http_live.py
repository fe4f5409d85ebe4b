"""Live HTTP delivery of an RTMP-published stream through `velmora start`,
played by ffprobe/ffmpeg: HTTP-FLV from a key frame with audio, the HLS
playlist and its segments, and the DASH manifest with its fragments."""
import os
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h


def decodes(url, seconds=2, timeout=60):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", url, "-t", str(seconds), "-f", "null", "-"],
                         capture_output=True, text=True, timeout=timeout)
    return out.returncode == 0 and not out.stderr.strip(), out.stderr


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    # Two-second GOPs and segments keep the HLS and DASH start-up short.
    config = "<config><rtmp><port>%d</port><hasflv>true</hasflv><hashls>true</hashls><hasdash>true</hasdash>" \
             "</rtmp></config>" % rtmp_port
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        pub = None
        try:
            flv = r.make_clip(tmp, seconds=40, rate=25, gop=25)
            v.start()
            v.wait_port(rtmp_port)
            v.wait_port(v.http_port)
            pub = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv",
                                    "rtmp://127.0.0.1:%d/live/cam1" % rtmp_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            assert r.wait_for(lambda: "add publisher" in v.output(), 15, step=0.1), v.output()[-2000:]
            base = "http://127.0.0.1:%d/live/cam1" % v.http_port

            # Until the stream's codecs are known the server answers 500 "bad
            # rtmp source.", so the first request may come too early.
            assert r.wait_for(lambda: r.probe_live_packets(base + ".flv", seconds=1)[0], 15, step=0.5), v.output()[-2000:]
            rows, err = r.probe_live_packets(base + ".flv")
            r.check_live_packets(rows, "http-flv", key_first=True, err=err)

            # Segments appear as the stream goes: give the writers a few GOPs.
            hls_ok = r.wait_for(lambda: decodes(base + ".m3u8")[0], 30, step=1.0)
            assert hls_ok, "hls: %s" % decodes(base + ".m3u8")[1]
            rows, err = r.probe_live_packets(base + ".m3u8", seconds=2)
            r.check_live_packets(rows, "hls", key_first=True, err=err)

            dash_ok = r.wait_for(lambda: decodes(base + ".mpd")[0], 30, step=1.0)
            assert dash_ok, "dash: %s" % decodes(base + ".mpd")[1]

            assert pub.poll() is None, "the publisher ended early: %r" % pub.stderr.read()
            pub.kill()
            pub.wait()
            code = v.stop()
            text = v.output()
            assert code == 0, "exit %s: %s" % (code, text[-2000:])
            assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]
        finally:
            if pub is not None and pub.poll() is None:
                pub.kill()
                pub.wait()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
