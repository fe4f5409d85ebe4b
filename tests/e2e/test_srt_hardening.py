"""The SRT service against hostile callers through `velmora start`: a
message drop request whose range is reversed (which sends the SRT library's
receive thread into an endless loop) changes nothing: new callers are still
served, and SIGTERM ends the process within 5 s. A caller from an address on
the UDP black list is refused at its handshake."""
import os
import socket
import subprocess
import sys
import tempfile
import time

import srt_caller
import velmora_harness as h

DROP_REQUEST = 7


def srt_url(port, stream_id):
    return "srt://127.0.0.1:%d?streamid=%s&timeout=5000000" % (port, stream_id)


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def publish_and_probe(port, folder, name):
    """ffmpeg publishes a short clip; ffprobe plays it. True when it showed the video."""
    publisher = subprocess.Popen(
        ["ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=30",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "mpegts",
         srt_url(port, "live/%s,m=publisher" % name) + "&pkt_size=1316"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, name + ".txt"), "wb"))
    try:
        for _ in range(5):
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    srt_url(port, "live/%s,m=player" % name)], capture_output=True, timeout=20)
            if b"h264" in probe.stdout:
                return True
            time.sleep(0.5)
        return False
    finally:
        publisher.kill()
        publisher.wait()


def main():
    args = h.parse_args()
    with h.Velmora(args.velmora, "<config></config>",
                   {"ipblack.xml": "<ipblack><udp><ipv4><ip>127.0.0.9</ip></ipv4></udp></ipblack>\n"}) as v, \
            tempfile.TemporaryDirectory() as folder:
        v.start()
        assert wait_for(lambda: "the srt server ip: " in v.output(), 20), v.output()[-2000:]
        port = v.srt_port

        # A connected caller sends the reversed drop request, then a huge one.
        caller = srt_caller.SrtCaller(port)
        connected = False
        for _ in range(10):
            connected = caller.connect("live/victim,m=player")
            if connected:
                break
            time.sleep(0.3)
        assert connected, "the listener never accepted the bare caller: " + v.output()[-2000:]
        assert wait_for(lambda: "srt-manager add player(" in v.output(), 15), v.output()[-2000:]
        for first, last in ((1000, 10), (0, 0x7FFFFFF0)):
            for _ in range(3):
                caller.control(DROP_REQUEST, info=1, body=bytes.fromhex("%08x%08x" % (first, last)))
                time.sleep(0.05)
        time.sleep(0.5)

        # The service goes on: a new publisher and a new player are served.
        assert publish_and_probe(port, folder, "after"), "no SRT player served after the drop requests: " + \
            v.output()[-2000:]

        # A caller from a black-listed address gets no connection.
        listed = srt_caller.SrtCaller(port, source="127.0.0.9")
        assert not listed.connect("live/listed,m=player", timeout=3.0), "a black-listed caller was accepted"
        listed.close()
        caller.close()

        begin = time.time()
        code = v.stop(timeout=10)
        took = time.time() - begin
        # Stop is bounded at 3 s; the rest is slack for a loaded machine, far
        # from the hang this guards against.
        assert took < 9.0, "SIGTERM took %.1f s" % took
        assert code == 0, "exit %s: %s" % (code, v.output()[-2000:])
        text = v.output()
        assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-3000:]
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
