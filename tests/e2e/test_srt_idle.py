"""The SRT listener asleep with nobody connected, against real peers through
`velmora start`: once idle the library's receive thread is gone (the
listener was handed back) while the port stays bound; ffmpeg's first call
then publishes at its first try and ffprobe plays the stream over SRT; after
the publisher leaves the listener sleeps again and the next publisher is
served the same way; SIGTERM stops the sleeping server cleanly."""
import glob
import os
import socket
import subprocess
import sys
import tempfile

import rtmp_e2e_util as r
import velmora_harness as h


def srt_url(port, stream_id, extra=""):
    # timeout: microseconds for the connection and for every read.
    return "srt://127.0.0.1:%d?streamid=%s&timeout=5000000%s" % (port, stream_id, extra)


def thread_names(pid):
    names = []
    for path in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def library_receiving(pid):
    return any(name.startswith("SRT:RcvQ") for name in thread_names(pid))


def port_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def publish_once(v, ts, port, name, log_path):
    """ffmpeg publishes at its first call; the publisher's process."""
    log = open(log_path, "wb")
    before = v.output().count("srt-manager add publisher(")
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", ts, "-c", "copy", "-f", "mpegts",
                             srt_url(port, "live/%s,m=publisher" % name, "&pkt_size=1316")],
                            stdout=log, stderr=subprocess.STDOUT)
    log.close()
    added = r.wait_for(lambda: v.output().count("srt-manager add publisher(") > before, 10, step=0.1)
    assert added, "the first call of a publisher was not served: %s / %s" % (
        open(log_path, "rb").read()[-500:], v.output()[-2000:])
    return proc


def main():
    args = h.parse_args()
    procs = []
    with h.Velmora(args.velmora, "<config><srt><maxidle>5</maxidle></srt></config>") as v, \
            tempfile.TemporaryDirectory() as tmp:
        try:
            ts = r.make_clip(tmp, seconds=20, name="clip.ts")
            v.start()
            v.wait_port(v.rtmp_port)
            port = v.srt_port
            assert r.wait_for(lambda: "the srt server ip: " in v.output(), 20, step=0.1), v.output()[-2000:]
            pid = v.proc.pid

            # Idle: the listener is handed back after its grace and the
            # library's closed listener is collected a few seconds later.
            assert r.wait_for(lambda: not library_receiving(pid), 25, step=0.2), thread_names(pid)
            assert port_bound(port), "the SRT port was let go while asleep"

            for round_name in ("cam1", "cam2"):
                pub = publish_once(v, ts, port, round_name, os.path.join(tmp, round_name + ".txt"))
                procs.append(pub)
                rows, err = r.probe_live_packets(srt_url(port, "live/%s,m=player" % round_name))
                r.check_live_packets(rows, "srt play after the listener slept", key_first=True, err=err)
                left = v.output().count("srt-manager delete publisher(")
                pub.terminate()
                pub.wait(timeout=10)
                assert r.wait_for(lambda: v.output().count("srt-manager delete publisher(") > left, 15, step=0.1)
                assert r.wait_for(lambda: not library_receiving(pid), 25, step=0.2), thread_names(pid)
                assert port_bound(port), "the SRT port was let go while asleep"

            r.assert_clean_stop(v)
        finally:
            h.kill_all(procs)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
