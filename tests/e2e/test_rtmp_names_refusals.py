"""Names and refusals with real clients: a 600-character stream name logged
with the standard-error sink on does not bring the server down; refused
publishers and players (a second publisher, an application that is not
configured, an application that only contains the configured name, a name
with "/") are told why before the connection ends, so ffmpeg prints the
reason; an application with a path ("live/sub" + "cam3") is published and
played under the same stream key; GStreamer's rtmp2sink, which names the
stream in deleteStream, ends its publish without an error."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h


def ffmpeg_publish(clip, url, seconds=None, log=None):
    cmd = ["ffmpeg", "-loglevel", "error", "-re", "-i", clip]
    if seconds:
        cmd += ["-t", str(seconds)]
    cmd += ["-c", "copy", "-f", "flv", url]
    return subprocess.Popen(cmd, stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)


def refused(cmd, reason):
    """Runs a client that must fail, and checks it printed the reason."""
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    assert out.returncode != 0, "%s went on" % cmd
    assert reason in out.stderr, "%r not in %s" % (reason, out.stderr[-1500:])


def check_long_name(v, port):
    """A name that fills the log line: the refusal is logged, the server runs."""
    c = r.RtmpConn(port)
    c.handshake()
    c.connect(port)
    c.command("createStream", 2, None)
    c.command("play", 0, None, "n" * 300 + "/" + "n" * 299, stream_id=1)
    assert c.closed_by_server(5), "not closed"
    c.close()
    c = r.RtmpConn(port)
    c.handshake()
    c.connect(port)
    c.command("publish", 3, None, "p" * 600, "live", stream_id=1)
    time.sleep(0.5)
    c.close()
    assert v.proc.poll() is None, "server died: " + v.output()[-3000:]
    assert "play bad stream name( nnnn" in v.output()


def main():
    args = h.parse_args()
    port = h.free_port()
    base = "rtmp://127.0.0.1:%d/" % port
    publishers = []
    with h.Velmora(args.velmora, r.config(port)) as v, tempfile.TemporaryDirectory() as tmp:
        try:
            clip = r.make_clip(tmp, seconds=12)
            v.start()
            v.wait_port(port)

            check_long_name(v, port)

            # A second publisher of a live name is told it is taken.
            publishers.append(ffmpeg_publish(clip, base + "live/cam1"))
            assert r.wait_for(lambda: re.search(r"add publisher\(obj: \S+, url: \S+/live/cam1\)", v.output()), 10), \
                v.output()[-2000:]
            refused(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "2", "-c", "copy", "-f", "flv",
                     base + "live/cam1"], "already ha")
            # Whole application names only.
            for app in ("vod", "mylive"):
                refused(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "2", "-c", "copy", "-f", "flv",
                         base + app + "/cam2"], "unsupported application: " + app)
            # A name with "/".
            refused(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-t", "2", "-c", "copy", "-f", "flv",
                     "-rtmp_app", "live", "-rtmp_playpath", "a/cam4", base + "live"], "bad stream name( a/cam4 )")

            # Server URL with a path plus a stream key: one stream key for both sides.
            publishers.append(ffmpeg_publish(clip, base + "live/sub/cam3"))
            assert r.wait_for(lambda: "live/subcam3" in v.output(), 10), v.output()[-2000:]
            time.sleep(1.0)
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                    "csv=p=0", base + "live/sub/cam3"], capture_output=True, text=True, timeout=20)
            assert "h264" in probe.stdout and "aac" in probe.stdout, probe.stdout + probe.stderr
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                    "csv=p=0", "-rtmp_app", "live/sub", "-rtmp_playpath", "cam3", base + "live"],
                                   capture_output=True, text=True, timeout=20)
            assert "h264" in probe.stdout, probe.stdout + probe.stderr

            # GStreamer's rtmp2sink names the stream in deleteStream.
            if shutil.which("gst-launch-1.0") is None:
                print("gst-launch-1.0 missing: rtmp2sink check skipped")
            else:
                gst = subprocess.run(
                    ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=75", "!",
                     "video/x-raw,framerate=25/1,width=320,height=240", "!", "x264enc", "tune=zerolatency",
                     "key-int-max=25", "!", "h264parse", "!", "flvmux", "streamable=true", "name=m", "audiotestsrc",
                     "num-buffers=130", "!", "audioconvert", "!", "avenc_aac", "!", "aacparse", "!", "m.", "m.",
                     "!", "rtmp2sink", "location=" + base + "live/gst1"],
                    capture_output=True, text=True, timeout=40)
                assert gst.returncode == 0, gst.stdout + gst.stderr
                assert "handle_deletestream bad streamid" not in v.output()
            assert v.proc.poll() is None
        finally:
            h.kill_all(publishers)
        assert v.stop() == 0, v.output()[-2000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
