"""The GTK window under xvfb-run. A test drive inside the window (switched on
by VELMORA_GUI_TEST) presses Start, floods the log, opens the stream tree once
ffmpeg publishes, expands the stream, double-clicks a detail line and writes a
screenshot; this script checks what the widgets showed: the stop caption, a
log list of 500 lines newest first, the application count in the tree, the
copied line on the clipboard. The screenshot stays in e2e-artifacts/."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import rtmp_e2e_util as u
import velmora_harness as h


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_state(path, step, proc, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("velmora ended early")
        state = read_state(path)
        if state and state["step"] == step:
            return state
        time.sleep(0.1)
    raise RuntimeError(f"window never reached step {step}: {read_state(path)}")


def main():
    args = h.parse_args()
    if not shutil.which("xvfb-run"):
        print("SKIP: xvfb-run is not installed")
        return 0
    artefacts = os.path.join(os.getcwd(), "e2e-artifacts")
    os.makedirs(artefacts, exist_ok=True)
    shot = os.path.join(artefacts, "desktop_window.png")
    if os.path.exists(shot):
        os.remove(shot)
    rtmp_port = h.free_port()
    with h.Velmora(args.velmora) as v:
        v.log = None
        config = h.with_service_ports(
            "<config><rtmp><port>%d</port></rtmp><ims><enable>false</enable><tcpport>%d</tcpport></ims>"
            "<rtc><enable>false</enable><port>%d</port></rtc></config>" % (rtmp_port, h.free_port(), h.free_port()),
            v.service_ports())
        with open(os.path.join(v.dir, "config.xml"), "w") as f:
            f.write(config)
        state_path = os.path.join(v.dir, "gui-state.json")
        env = dict(os.environ, VELMORA_LOG_STDERR="1", VELMORA_GUI_TEST=state_path, VELMORA_GUI_SHOT=shot,
                   NO_AT_BRIDGE="1")
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_gtk.supp")
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        log = open(os.path.join(v.dir, "stderr.txt"), "wb")
        # No "start" word: the window comes up and its own drive presses Start.
        proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", v.binary], cwd=v.dir,
                                stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        publisher = None
        try:
            state = wait_state(state_path, "log", proc, 40)
            assert state["start_caption"] == "停止 ( stop )", state["start_caption"]
            assert state["status"].startswith("服务器启动成功! [ 时间:"), state["status"]
            assert state["tray_tip"] == "服务器 Velmora (运行)" and state["tray_animating"], state
            lines = state["log"]
            assert state["log_rows"] == 500 == len(lines), state["log_rows"]
            pos = {int(l.rsplit(" ", 1)[1]): i for i, l in enumerate(lines) if "gui-test line " in l}
            # Newest on top; the oldest of the 600 flooded lines fell off the end.
            assert 599 in pos and 0 not in pos, sorted(pos)[:3]
            assert all(pos[n] < pos[n - 1] for n in pos if n - 1 in pos), "log list not newest first"

            clip = u.make_clip(v.dir, seconds=20)
            publisher = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f",
                                          "flv", "rtmp://127.0.0.1:%d/live/gui" % rtmp_port],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            state = wait_state(state_path, "done", proc, 40)
            tree = state["tree"]
            roots = [r["text"] for r in tree if r["depth"] == 0]
            assert state["tree_visible"] and state["view_caption"] == "流通道 ---> 日志", state
            assert roots[0] == "rtmp application count is : 1", roots
            assert any(r.startswith("rtmp-app(") and "live/gui" in r for r in roots), roots
            details = [r["text"] for r in tree if r["depth"] == 1]
            assert details and details[0].startswith("media-attr("), details
            assert any(d.startswith("rtmp-app(obj: ") for d in details), details
            assert state["clipboard"] == details[0], (state["clipboard"], details[0])
            assert "提示: 内容已复制到剪切板(text copy to clipboard)" in state["messages"], state["messages"]
            with open(shot, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot is not a PNG"

            # SIGTERM ends the window through the exit path.
            os.kill(state["pid"], signal.SIGTERM)
            code = proc.wait(timeout=20)
            out = open(os.path.join(v.dir, "stderr.txt"), "rb").read().decode("utf-8", "replace")
            assert code == 0, f"exit {code}: {out[-3000:]}"
            assert "destroy rtmp service..." in out, out[-3000:]
        finally:
            if publisher:
                publisher.kill()
                publisher.wait()
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            log.close()
    print("1 passed, 0 failed; screenshot:", shot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
