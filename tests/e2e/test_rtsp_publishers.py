"""Independent RTSP publishers against `velmora start`:
- GStreamer's rtspclientsink publishes over UDP with its audio (G.711) as
  its first stream, set up before its video; ffmpeg and GStreamer play it over RTSP/TCP;
- ffmpeg publishes libx264 with its default B-frames; the stream plays back
  over RTSP, RTMP and HTTP-FLV with decode times rising and never after the
  presentation times;
- ffmpeg publishes H.265 over RTSP and ffmpeg and GStreamer play it back.
Every player decodes from a key frame with no decoder error."""
import os
import sys
import tempfile

import rtsp_e2e_util as u
import velmora_harness as h


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    config = "<config><rtmp><port>%d</port></rtmp><rtsp><maxidle>10</maxidle></rtsp></config>" % rtmp_port
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        procs = u.Procs(tmp)
        try:
            port = v.rtsp_port
            bframes = u.make_clip(tmp, "bframes.mp4", seconds=10, preset=None, gop=50)
            hevc = u.make_clip(tmp, "hevc.mp4", seconds=10, video="libx265", preset="ultrafast", gop=25)
            v.start()
            v.wait_port(port)
            v.wait_port(rtmp_port)
            v.wait_port(v.http_port)

            # GStreamer over UDP, audio listed first.
            gst_url = "rtsp://127.0.0.1:%d/live/gstcam" % port
            procs.start("gst", ["gst-launch-1.0", "-e", "rtspclientsink", "name=s", "location=" + gst_url,
                                "protocols=udp", "audiotestsrc", "is-live=true", "!", "audioconvert", "!",
                                "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "s.",
                                "videotestsrc", "is-live=true", "!",
                                "video/x-raw,width=320,height=240,framerate=25/1", "!", "x264enc",
                                "tune=zerolatency", "key-int-max=25", "speed-preset=ultrafast", "!",
                                "video/x-h264,profile=baseline", "!", "s."])
            sdp = u.wait_described(port, "live/gstcam", 20)
            assert sdp, "GStreamer publisher not described: " + procs.log("gst")[-2000:] + v.output()[-2000:]
            # Its first stream (stream=0, set up first) is the audio.
            assert "a=control:stream=0" in sdp[sdp.index("m=audio"):], sdp
            u.ffmpeg_play(gst_url, 4, "tcp").check("ffmpeg over TCP, GStreamer UDP publisher", 50, 20)
            u.gst_play(gst_url, 8, "tcp", audio=False).check("GStreamer over TCP, GStreamer UDP publisher", 50)

            # B-frames over RTSP, then out over RTSP, RTMP and HTTP-FLV.
            b_url = "rtsp://127.0.0.1:%d/live/bframes" % port
            u.ffmpeg_publish(procs, "bframes", bframes, b_url, "tcp")
            assert u.wait_described(port, "live/bframes", 20), "B-frame publisher not described"
            played = u.ffmpeg_play(b_url, 4, "tcp")
            played.check("ffmpeg over RTSP, B-frame publisher", 50, 100)
            u.check_rising(played, "RTSP, B-frame publisher")
            reordered = u.check_monotonic(u.packet_times("rtmp://127.0.0.1:%d/live/bframes" % rtmp_port, 4),
                                          "RTMP, B-frame publisher")
            assert reordered, "the B-frames did not reach RTMP as B-frames"
            u.check_monotonic(u.packet_times("http://127.0.0.1:%d/live/bframes.flv" % v.http_port, 4),
                              "HTTP-FLV, B-frame publisher")

            # H.265 over RTSP.
            hevc_url = "rtsp://127.0.0.1:%d/live/hevc" % port
            u.ffmpeg_publish(procs, "hevc", hevc, hevc_url, "tcp")
            sdp = u.wait_described(port, "live/hevc", 20)
            assert sdp and "H265/90000" in sdp, "H.265 publisher not described: %r" % sdp
            u.ffmpeg_play(hevc_url, 4, "tcp").check("ffmpeg over RTSP/TCP, H.265 publisher", 50, 100)
            u.gst_play(hevc_url, 8, "tcp", video="h265").check("GStreamer over TCP, H.265 publisher", 50, 100)

            for name in ("gst", "bframes", "hevc"):
                assert procs.alive(name), "%s publisher ended early: %s" % (name, procs.log(name)[-1000:])
        finally:
            procs.stop()
        code = v.stop()
        assert code == 0, "exit code %s: %s" % (code, v.output()[-3000:])
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
