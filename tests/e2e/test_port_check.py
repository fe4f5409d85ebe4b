"""`velmora tcp|udp <port>` as a process: the answer on standard output and
the exit code (1 used, 0 idle, 255 for a malformed request or a port out of
range), with no window, no log and no folders made."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import velmora_harness as h


def run(binary, cwd, *args):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    proc = subprocess.run([binary, *args], cwd=cwd, capture_output=True, timeout=30, env=env)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def main():
    args = h.parse_args()
    work = tempfile.mkdtemp(prefix="velmora-portcheck-")
    try:
        binary = os.path.join(work, "velmora")
        shutil.copy(args.velmora, binary)
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("0.0.0.0", 0))
        tcp.listen(1)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", 0))
        busy_tcp, busy_udp = tcp.getsockname()[1], udp.getsockname()[1]
        idle_tcp, idle_udp = h.free_port(), h.free_port(socket.SOCK_DGRAM)
        cases = [
            (["tcp", str(busy_tcp)], 1, f"tcp:{busy_tcp} is used\n"),
            (["TCP", str(busy_tcp)], 1, f"tcp:{busy_tcp} is used\n"),
            (["tcpx", str(busy_tcp)], 1, f"tcp:{busy_tcp} is used\n"),
            (["udp", str(busy_udp)], 1, f"udp:{busy_udp} is used\n"),
            (["tcp", str(idle_tcp)], 0, f"tcp:{idle_tcp} is idle\n"),
            (["udp", str(idle_udp)], 0, f"udp:{idle_udp} is idle\n"),
            (["tcp", "0"], 255, "bad port check range!\r\n"),
            (["tcp", "70000"], 255, "bad port check range!\r\n"),
            (["udp", "-1"], 255, "bad port check range!\r\n"),
            (["tcp"], 255, "bad port check parameter!\r\n"),
            (["tcp", "80", "90"], 255, "bad port check parameter!\r\n"),
            (["tcp", "", "80"], 255, "bad port check parameter!\r\n"),  # two blanks
        ]
        failed = 0
        for argv, code, output in cases:
            got_code, got_output = run(binary, work, *argv)
            if (got_code, got_output) != (code, output):
                failed += 1
                print(f"FAIL {argv}: exit {got_code} {got_output!r}, want {code} {output!r}")
        made = [n for n in os.listdir(work) if n != "velmora"]
        if made:
            failed += 1
            print(f"FAIL port check made files or folders: {made}")
        tcp.close()
        udp.close()
        print(f"{len(cases) + 1 - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
