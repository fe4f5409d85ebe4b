"""`velmora start` on the console. With every port free it prints the success
text and stops on SIGTERM. With the RTSP port held by another process, the
start fails there: SRT and HTTP, started before it, are stopped again (their
ports free while the process is still ending), the failure text goes to
standard error, the exit code is not 0, and the log shows the start order."""
import os
import re
import socket
import subprocess
import sys
import time

import velmora_harness as h


def config_text(v, rtmp_port):
    return ("<config><rtmp><port>%d</port></rtmp>"
            "<ims><enable>false</enable><tcpport>%d</tcpport></ims>"
            "<rtc><enable>false</enable><port>%d</port></rtc></config>"
            % (rtmp_port, h.free_port(), h.free_port()))


def can_bind(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def run_started(binary):
    rtmp_port = h.free_port()
    with h.Velmora(binary) as v:
        with open(os.path.join(v.dir, "config.xml"), "w") as f:
            f.write(config_text(v, rtmp_port))
        v.start()
        v.wait_port(rtmp_port)
        v.wait_port(v.http_port)
        deadline = time.time() + 10
        while "服务器启动成功!" not in v.output() and time.time() < deadline:
            time.sleep(0.05)
        out = v.output()
        assert "服务器启动成功! [ 时间:" in out, out
        assert ",  rtmp 端口:%d " % rtmp_port in out, out
        assert ",  http 端口:%d " % v.http_port in out, out
        assert ",  srt 端口:%d " % v.srt_port in out, out
        assert "ims 端口" not in out, out
        code = v.stop()
        assert code == 0, f"exit {code}: {v.output()}"
        out = v.output()
        assert "user stop service." in out and "destroy rtmp service..." in out, out
        for port in (rtmp_port, v.http_port, v.rtsp_port):
            assert can_bind(port, socket.SOCK_STREAM), port


def run_rolled_back(binary):
    rtmp_port = h.free_port()
    with h.Velmora(binary) as v:
        with open(os.path.join(v.dir, "config.xml"), "w") as f:
            f.write(config_text(v, rtmp_port))
        # Another process holds the RTSP port.
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import socket,sys,time\n"
                                   "s=socket.socket(); s.bind(('0.0.0.0', %d)); s.listen(1)\n"
                                   "print('ready', flush=True); time.sleep(60)\n" % v.rtsp_port],
                                  stdout=subprocess.PIPE)
        try:
            assert holder.stdout.readline().strip() == b"ready"
            v.start()
            code = v.proc.wait(timeout=30)
            out = v.output()
            assert code != 0, f"exit {code}: {out}"
            assert re.search(r"Velmora: 启动 RTSP 失败: \S", out), out
            assert "服务器启动成功!" not in out, out
            order = re.findall(r"service-control start (\w+) service\r?$", out, re.M)
            assert order == ["srt", "http", "rtsp"], order
            # The roll-back stops SRT and HTTP before the exit path runs.
            rollback = out.index("start rtsp service failed, roll back")
            assert out.index("the srt server stop", rollback) < out.index("destroy rtmp service..."), out
            assert out.index("the http server stop", rollback) < out.index("destroy rtmp service..."), out
            assert "the rtmp server ip" not in out, out
            assert can_bind(v.http_port, socket.SOCK_STREAM)
            assert can_bind(v.srt_port, socket.SOCK_DGRAM)
            assert can_bind(rtmp_port, socket.SOCK_STREAM)
        finally:
            holder.kill()
            holder.wait()


def main():
    args = h.parse_args()
    run_started(args.velmora)
    run_rolled_back(args.velmora)
    print("2 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
