"""A stream's life as players see it, with ffmpeg publishing: a player that
joins 20 s before the publisher waits (not cut by the idle rule) and plays
when it starts; it gets each sequence header once; when the publisher ends
it gets NetStream.Play.UnpublishNotify and Stream EOF at once; an ffmpeg
player recording the stream ends by itself then, with the publisher's last
audio frames in its file; no empty "live/<host>/<name>" folder is left; a
player of a stream nobody publishes is told NetStream.Play.StreamNotFound
once rtmp/playwait has passed."""
import os
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import velmora_harness as h


def player(port, name):
    c = r.RtmpConn(port, timeout=40)
    c.handshake(0)
    c.connect(port)
    c.command("createStream", 2, None)
    c.read_until(lambda m: m[0] == 20 and r.command_name(m[3]) == "_result" and r.amf_decode_all(m[3])[1] == 2)
    c.command("play", 0, None, name, stream_id=1)
    return c


def status_code(m):
    if m[0] != 20 or r.command_name(m[3]) != "onStatus":
        return None
    values = r.amf_decode_all(m[3])
    return values[3].get("code") if len(values) > 3 and isinstance(values[3], dict) else None


def last_audio_dts(target):
    audio = [p for p in r.ffprobe_packets(target) if p[0] == "audio"]
    assert audio, "no audio in %s" % target
    return audio[-1][1]


def main():
    args = h.parse_args()
    port = h.free_port()
    with h.Velmora(args.velmora, r.config(port, playwait="40")) as v, tempfile.TemporaryDirectory() as tmp:
        try:
            clip = r.make_clip(tmp, seconds=4)
            v.start()
            v.wait_port(port)
            url = "rtmp://127.0.0.1:%d/live/early" % port

            early = player(port, "early")
            early.read_until(lambda m: status_code(m) == "NetStream.Play.Start")
            time.sleep(20)  # two idle sweeps and more
            assert "had been closed(max idle)" not in v.output(), v.output()[-2000:]

            recorder = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-y", "-i", url, "-c", "copy",
                                         os.path.join(tmp, "got.flv")], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
            time.sleep(1.0)
            publish = subprocess.run(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                                      url], capture_output=True, timeout=30)
            assert publish.returncode == 0, publish.stdout
            ended_at = time.time()

            seen = early.read_until(lambda m: m[0] == 4 and m[3][:2] == b"\x00\x01", limit=100000)
            eof_wait = time.time() - ended_at
            codes = [status_code(m) for m in seen]
            assert "NetStream.Play.UnpublishNotify" in codes, codes
            video_headers = [m for m in seen if m[0] == 9 and len(m[3]) > 1 and m[3][1] == 0]
            audio_headers = [m for m in seen if m[0] == 8 and len(m[3]) > 1 and m[3][1] == 0]
            assert len(video_headers) == 1 and len(audio_headers) == 1, (len(video_headers), len(audio_headers))
            assert any(m[0] == 9 for m in seen if m not in video_headers), "no video"
            print("UnpublishNotify and Stream EOF %.0f ms after the publisher ended" % (eof_wait * 1000))
            early.close()

            # The recorder ends by itself and holds the publisher's last frames.
            _, err = recorder.communicate(timeout=15)
            assert recorder.returncode == 0, err
            got, sent = last_audio_dts(os.path.join(tmp, "got.flv")), last_audio_dts(clip)
            assert got >= sent - 0.03, "last audio at %.3f s of %.3f s" % (got, sent)

            time.sleep(1.0)
            live = os.path.join(v.dir, "live")
            left = [d for d, _, files in os.walk(live) if d != live]
            assert not left, "folders left behind: %s" % left

            # Nobody publishes: the player learns it at the end of its wait.
        finally:
            pass
        assert v.stop() == 0, v.output()[-2000:]

    port = h.free_port()
    with h.Velmora(args.velmora, r.config(port, playwait="1")) as v:
        v.start()
        v.wait_port(port)
        c = player(port, "nobody")
        seen = c.read_until(lambda m: status_code(m) == "NetStream.Play.StreamNotFound", limit=50)
        assert c.closed_by_server(5), "still open"
        c.close()
        assert v.stop() == 0, v.output()[-2000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
