"""Forwarding between servers: a stream published by ffmpeg on one velmora is
forwarded by its policy.xml rules to a second velmora (plain RTMP), to a third
that serves RTMPS, and to ffmpeg listening as a plain RTMP target; the names
follow the rewrites, the loop marker keeps the second server from sending the
stream back, and a target that dies is recycled and retried."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import velmora_harness as h

CHECKS = []


def check(name):
    def wrap(fn):
        CHECKS.append((name, fn))
        return fn
    return wrap


def log_text(v):
    """The instance's daily log file and its stderr copy."""
    text = v.output()
    logdir = os.path.join(v.dir, "log")
    if os.path.isdir(logdir):
        for name in os.listdir(logdir):
            try:
                text += open(os.path.join(logdir, name), "rb").read().decode("utf-16-le", "replace")
            except OSError:
                pass
    return text


def config_xml(rtmp_port, extra_rtmp="", extra=""):
    """A config with every listener on its own free port, so that several
    instances can run side by side; forwards time out quickly."""
    return (
        "<config>"
        f"<rtmp><port>{rtmp_port}</port><fwdtimeout>3000</fwdtimeout>{extra_rtmp}</rtmp>"
        f"<http><port>{h.free_port()}</port><sport>{h.free_port()}</sport></http>"
        f"<rtsp><port>{h.free_port()}</port></rtsp>"
        f"<srt><port>{h.free_port()}</port></srt>"
        f"<rtc><port>{h.free_port()}</port></rtc>"
        f"<ims><tcpport>{h.free_port()}</tcpport><udpport>{h.free_port()}</udpport></ims>"
        f"<sip><port>{h.free_port()}</port></sip>"
        f"{extra}</config>")


def policy_xml(vhosts=(), urls=()):
    """vhosts / urls: (name, [(target, rewrite or None), ...])."""
    def rules(tag, items):
        out = ""
        for name, forwards in items:
            out += f'<{tag} name="{name}">'
            for target, rewrite in forwards:
                attr = f' rewrite="{rewrite}"' if rewrite else ""
                out += f"<forward{attr}>{target}</forward>"
            out += f"</{tag}>"
        return out
    return (f"<policy><vhosts>{rules('vhost', vhosts)}</vhosts>"
            f"<urls>{rules('url', urls)}</urls></policy>")


def publish(url, seconds):
    """ffmpeg publishing a live test clip in real time."""
    return subprocess.Popen(
        ["timeout", str(seconds + 10), "ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t", str(seconds),
         "-f", "flv", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def probe(url, deadline):
    """Probes the URL until it shows a video stream or the deadline passes."""
    last = ""
    while time.time() < deadline:
        try:
            out = subprocess.run(
                ["ffprobe", "-v", "error", "-rw_timeout", "3000000", "-show_entries",
                 "stream=codec_name", "-of", "csv=p=0", url],
                capture_output=True, text=True, timeout=8)
            last = out.stdout + out.stderr
            if "h264" in out.stdout:
                return out.stdout
        except subprocess.TimeoutExpired:
            last = "timeout"
        time.sleep(0.5)
    raise AssertionError(f"{url} not playable in time: {last}")


def wait_log(v, pattern, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        text = log_text(v)
        if re.search(pattern, text):
            return text
        time.sleep(0.2)
    raise AssertionError(f"no log line /{pattern}/ within {timeout}s:\n" + log_text(v)[-4000:])


def make_certificate(folder):
    key, cert = h.self_signed(folder, "localhost")
    return cert, key


@check("forward to a second server, RTMPS target, ffmpeg target, loop marker, recycle")
def forward_chain(args):
    origin_port, second_port, secure_port, listen_port = (h.free_port() for _ in range(4))
    scratch = tempfile.mkdtemp(prefix="velmora-fwd-")
    try:
        cert, key = make_certificate(scratch)
        out_flv = os.path.join(scratch, "out.flv")
        origin_app = f"rtmp://127.0.0.1:{origin_port}/live"
        origin_policy = policy_xml(vhosts=[(origin_app, [
            (f"127.0.0.1:{second_port}", None),                                # no rewrite: live/s
            (f"127.0.0.1:{listen_port}", f"rtmp://127.0.0.1:{listen_port}/relay"),  # vhost rewrite: relay/s
            (f"127.0.0.1:{origin_port}", None),                                # this server: skipped
        ])], urls=[(origin_app + "/s", [
            # url rewrite over TLS: live/renamed
            (f"127.0.0.1:{secure_port}", f"rtmps://127.0.0.1:{secure_port}/live/renamed"),
        ])])
        # The second server would forward the stream back to the origin: the
        # loop marker of the origin's forward must stop it. (Without a rewrite
        # the forward keeps the publisher's tcUrl, so the second server files
        # the stream under the origin's application URL.)
        second_policy = policy_xml(vhosts=[(origin_app, [(f"127.0.0.1:{origin_port}", None)])])
        secure_config = config_xml(secure_port, "<ssl>true</ssl>",
                                   f"<ssl><servercert>{cert}</servercert><serverkey>{key}</serverkey></ssl>")
        with h.Velmora(args.velmora, config_xml(origin_port), {"policy.xml": origin_policy}) as origin, \
                h.Velmora(args.velmora, config_xml(second_port), {"policy.xml": second_policy}) as second, \
                h.Velmora(args.velmora, secure_config) as secure:
            for v, port in ((origin, origin_port), (second, second_port), (secure, secure_port)):
                v.start()
                v.wait_port(port)
            listener = subprocess.Popen(
                ["timeout", "90", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1",
                 "-i", f"rtmp://127.0.0.1:{listen_port}/relay/s", "-c", "copy", out_flv],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            publisher = publish(f"{origin_app}/s", 40)
            try:
                start = time.time()
                # Forwards start at the first build pass after the metadata
                # (the 6 s upkeep), so within about 12 s.
                probe(f"rtmp://127.0.0.1:{second_port}/live/s", start + 14)
                print(f"  second server plays after {time.time() - start:.1f} s")
                # A TLS forward waits for its own handshake and the probe for
                # another: on a loaded two-core runner that took over 13 s once.
                try:
                    probe(f"rtmps://127.0.0.1:{secure_port}/live/renamed", start + 30)
                except AssertionError:
                    print("origin log:\n" + log_text(origin)[-3000:] + "\nsecure log:\n" + log_text(secure)[-3000:])
                    raise
                text = wait_log(origin, r"build forward s success", 5)
                assert f"connect forward(127.0.0.1:{origin_port}" not in text, "forwarded to itself"
                wait_log(second, r"filter loopback forward\(127\.0\.0\.1:%d\)" % origin_port, 10)

                # The target dies: the forward is recycled and its task retried.
                second.proc.kill()
                second.proc.wait()
                wait_log(origin, r"recycle forward", 10)
                wait_log(origin, r"connect forward\(127\.0\.0\.1:%d\) failed\(try: 4\)" % second_port, 10)
                wait_log(origin, r"connect forward\(127\.0\.0\.1:%d\) failed\(try: 3\)" % second_port, 10)
            finally:
                publisher.kill()
                publisher.wait()
            # The publisher left: the origin stops its forwards and the ffmpeg
            # target closes its file.
            try:
                listener.wait(timeout=30)
            except subprocess.TimeoutExpired:
                listener.kill()
                listener.wait()
            probe_out = subprocess.run(
                ["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                 "stream=codec_name,nb_read_packets", "-of", "csv=p=0", out_flv],
                capture_output=True, text=True, timeout=30).stdout
            assert "h264" in probe_out and "aac" in probe_out, probe_out
            frames = int(re.search(r"h264,(\d+)", probe_out).group(1))
            assert frames > 25, probe_out
            decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", out_flv, "-f", "null", "-"],
                                     capture_output=True, text=True, timeout=60)
            assert decoded.returncode == 0 and decoded.stderr.strip() == "", decoded.stderr
            for v in (origin, secure):
                assert v.stop() == 0, v.output()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    args = h.parse_args()
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe") or not shutil.which("openssl"):
        print("skipped: ffmpeg, ffprobe or openssl missing")
        return 0
    passed = failed = 0
    for name, fn in CHECKS:
        try:
            fn(args)
            passed += 1
            print(f"ok   {name}")
        except Exception as error:  # report and go on with the next check
            failed += 1
            print(f"FAIL {name}: {error}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
