"""RTMPS on the RTMP port when "rtmp"/"ssl" is set: ffmpeg publishes and plays
over rtmps:// with a self-signed RSA-2048 certificate, ffprobe sees H.264 and
AAC with timestamps in order; without a key and certificate the service refuses to start."""
import os
import subprocess
import sys
import tempfile
import time

import rtmp_e2e_util as r
import test_rtmp_publish_play as plain
import velmora_harness as h


def main():
    args = h.parse_args()
    protocols = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True).stdout
    if "rtmps" not in protocols:
        print("ffmpeg has no rtmps: skipped")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = h.self_signed(tmp)
        clip = r.make_clip(tmp, seconds=10)  # outlasts the probe and the player on a loaded machine

        # No certificate: nothing listens and the start fails with the text.
        port = h.free_port()
        with h.Velmora(args.velmora, "<config><rtmp><port>%d</port><ssl>true</ssl></rtmp></config>" % port) as v:
            v.start()
            code = v.proc.wait(timeout=15)
            assert code != 0, "started without a certificate"
            assert "the rtmps server must config key & cert." in v.output(), v.output()[-2000:]

        port = h.free_port()
        config = ("<config><rtmp><port>%d</port><ssl>true</ssl></rtmp><ssl><serverkey>%s</serverkey>"
                  "<servercert>%s</servercert></ssl></config>" % (port, key, cert))
        url = "rtmps://127.0.0.1:%d/live/cam1" % port
        publisher = None
        with h.Velmora(args.velmora, config) as v:
            try:
                v.start()
                v.wait_port(port)
                log = open(os.path.join(tmp, "pub.txt"), "wb")
                publisher = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy",
                                              "-f", "flv", url], stdout=log, stderr=subprocess.STDOUT)
                time.sleep(1.0)
                # Listed while the stream is probed and decoded below.
                packets = plain.packet_probe(url)
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                        "-of", "csv=p=0", url], capture_output=True, text=True, timeout=20)
                assert "h264" in probe.stdout and "aac" in probe.stdout, probe.stdout + probe.stderr
                player = subprocess.run(["ffmpeg", "-v", "error", "-i", url, "-t", "1", "-f", "null", "-"],
                                        capture_output=True, text=True, timeout=20)
                assert player.returncode == 0, player.stderr
                out, _ = packets.communicate(timeout=20)
                plain.check_packet_rows(out)
                assert publisher.wait(timeout=20) == 0, open(log.name, "rb").read()
                log.close()
                assert v.stop() == 0, v.output()[-2000:]
            finally:
                if publisher and publisher.poll() is None:
                    publisher.kill()
                    publisher.wait()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
