"""Independent RTSP players against `velmora start`: ffmpeg publishes H.264 +
AAC over RTSP (interleaved), and ffmpeg and GStreamer (rtspsrc) play it over
TCP and over UDP, each decoding frames with no decoder error and starting at
a key frame; ffmpeg plays a token URL ("?token=x", resolved through
Content-Base); VLC plays a stream published over RTMP (skipped only when
this VLC has no RTSP client module)."""
import os
import subprocess
import sys
import tempfile

import rtsp_e2e_util as u
import velmora_harness as h


def vlc_has_rtsp_client(home):
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "vlc", "--list"],
                         capture_output=True, text=True, timeout=30, env=dict(os.environ, HOME=home))
    return "live555" in out.stdout


def vlc_play(url, home, seconds=6):
    """VLC refuses to run as root: it runs as nobody, decoding into a file
    (transcoding needs decoded pictures) and logging its decoder's notes."""
    target = os.path.join(home, "vlc.ts")
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cvlc", "-vv",
                          "--intf", "dummy", "--run-time", str(seconds), "--play-and-exit", "--rtsp-tcp", url,
                          "--sout", "#transcode{vcodec=mp2v,acodec=none}:std{access=file,mux=ts,dst=%s}" % target],
                         capture_output=True, text=True, timeout=seconds + 30, env=dict(os.environ, HOME=home))
    return target, out.stdout + out.stderr


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = "<config><rtmp><port>%d</port></rtmp><rtsp><maxidle>10</maxidle></rtsp></config>" % rtmp_port
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        procs = u.Procs(tmp)
        try:
            port = v.rtsp_port
            clip = u.make_clip(tmp, "clip.mp4", seconds=10, gop=25)
            v.start()
            v.wait_port(port)
            v.wait_port(rtmp_port)
            url = "rtsp://127.0.0.1:%d/live/cam1" % port
            u.ffmpeg_publish(procs, "publisher", clip, url, "tcp")
            assert u.wait_described(port, "live/cam1", 20), "not described: " + v.output()[-3000:]

            for transport in ("tcp", "udp"):
                u.ffmpeg_play(url, 4, transport).check("ffmpeg over %s" % transport.upper(), 50, 100)
                u.gst_play(url, 8, transport).check("GStreamer rtspsrc over %s" % transport.upper(), 50, 100)

            # A token in the query: the track URLs follow Content-Base.
            token = u.ffmpeg_play(url + "?token=x", 4, "tcp")
            token.check("ffmpeg with ?token=x", 50, 100)

            procs.start("rtmp", ["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c",
                                 "copy", "-f", "flv", "rtmp://127.0.0.1:%d/live/fromrtmp" % rtmp_port])
            assert u.wait_described(port, "live/fromrtmp", 20), "rtmp stream not offered over RTSP"
            rtmp_url = "rtsp://127.0.0.1:%d/live/fromrtmp" % port
            u.ffmpeg_play(rtmp_url, 4, "tcp").check("ffmpeg, RTMP-published stream over RTSP", 50, 100)
            u.gst_play(rtmp_url, 8, "udp").check("GStreamer over UDP, RTMP-published stream", 50, 100)

            home = os.path.join(tmp, "vlc")
            os.mkdir(home)
            os.chmod(home, 0o777)
            os.chmod(tmp, 0o755)
            if not vlc_has_rtsp_client(home):
                print("SKIP VLC: this VLC has no RTSP client module (live555), so cvlc cannot open rtsp:// at all")
            else:
                target, log = vlc_play(rtmp_url, home)
                frames = u.packet_times(target, 60)
                errors = [line for line in log.splitlines() if u.DECODER_LINE.search(line)]
                assert len(frames.get("video", [])) >= 50, "VLC decoded too little: " + log[-3000:]
                assert not errors, "VLC decoder errors: %s" % errors[:5]
                print("VLC: %d video frames, no decoder error" % len(frames["video"]))

            assert procs.alive("publisher"), "the publisher ended early: " + procs.log("publisher")[-1000:]
        finally:
            procs.stop()
        code = v.stop()
        assert code == 0, "exit code %s: %s" % (code, v.output()[-3000:])
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
