"""RTSPS through `velmora start` with a self-signed certificate: ffmpeg
publishes over RTSPS and ffmpeg plays the stream back over rtsps:// (TLS on
the RTSP port, media interleaved inside it), decoding from a key frame with
no decoder error; a stream published over RTMP plays over RTSPS too."""
import sys
import tempfile

import rtsp_e2e_util as u
import velmora_harness as h


def main():
    args = h.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = h.self_signed(tmp)
        rtmp_port = h.free_port()
        config = ("<config><rtmp><port>%d</port></rtmp><rtsp><ssl>true</ssl><maxidle>10</maxidle></rtsp>"
                  "<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl></config>" % (rtmp_port, key, cert))
        with h.Velmora(args.velmora, config) as v:
            procs = u.Procs(tmp)
            try:
                port = v.rtsp_port
                clip = u.make_clip(tmp, "clip.mp4", seconds=10, gop=25)
                v.start()
                v.wait_port(port)
                v.wait_port(rtmp_port)
                url = "rtsps://127.0.0.1:%d/live/secure" % port
                procs.start("publisher", ["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                                          "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", url])
                played = None
                for _ in range(20):
                    played = u.ffmpeg_play(url, 4, "tcp")
                    if played.video_frames > 0 or not procs.alive("publisher"):
                        break
                played.check("ffmpeg over RTSPS, RTSPS publisher", 50, 100)

                procs.start("rtmp", ["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c",
                                     "copy", "-f", "flv", "rtmp://127.0.0.1:%d/live/bridged" % rtmp_port])
                bridged = None
                for _ in range(20):
                    bridged = u.ffmpeg_play("rtsps://127.0.0.1:%d/live/bridged" % port, 4, "tcp")
                    if bridged.video_frames > 0:
                        break
                bridged.check("ffmpeg over RTSPS, RTMP publisher", 50, 100)
                assert procs.alive("publisher"), "the publisher ended early: " + procs.log("publisher")[-1000:]
            finally:
                procs.stop()
            code = v.stop()
            assert code == 0, "exit code %s: %s" % (code, v.output()[-3000:])
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
