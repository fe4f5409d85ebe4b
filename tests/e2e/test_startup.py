"""`velmora start` from a working directory other than its own: it creates its
folders beside the executable, writes the day's UTF-16LE log there, and stops
cleanly on SIGTERM."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import velmora_harness as h


# Under gdb: threads and open files just before and just after the process
# objects are built, then the order in which the thread-pool manager and the
# log object are torn down at exit.
GDB_SCRIPT = r"""
set breakpoint pending on
set pagination off
break ConstructProcessObjects
run
python
import os
pid = gdb.selected_inferior().pid
def snap():
    return (len(os.listdir('/proc/%d/task' % pid)), sorted(os.readlink('/proc/%d/fd/%s' % (pid, f)) for f in os.listdir('/proc/%d/fd' % pid)))
before = snap()
gdb.execute('delete')
gdb.execute('finish', to_string=True)
after = snap()
print('THREADS %d %d' % (before[0], after[0]))
print('NEWFILES %r' % [f for f in after[1] if f not in before[1]])
class Order(gdb.Breakpoint):
    def stop(self):
        print('DESTROY ' + self.location)
        return False
Order('Brennick::CThreadPoolManager::~CThreadPoolManager')
Order('Brennick::CLogFile::~CLogFile')
end
continue
"""


def check_process_objects(velmora):
    gdb = shutil.which("gdb")
    if not gdb:
        print("gdb not found: process-object check skipped")
        return
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as script:
        script.write(GDB_SCRIPT)
        script.flush()
        # A port-check request ends right after the process objects exist.
        out = subprocess.run([gdb, "-q", "-nx", "-batch", "-x", script.name, "--args", velmora, "tcp", "0"],
                             capture_output=True, text=True, timeout=240, env=env).stdout
    threads = [l for l in out.splitlines() if l.startswith("THREADS ")]
    assert threads, out
    _, before, after = threads[0].split()
    assert before == after, f"constructing the process objects started threads: {threads[0]}"
    assert "NEWFILES []" in out, f"constructing the process objects opened files: {out}"
    order = [l.split()[1] for l in out.splitlines() if l.startswith("DESTROY ")]
    assert order and order[-1].endswith("CLogFile::~CLogFile"), f"log object not destroyed last: {order}"
    assert any("CThreadPoolManager" in o for o in order), order


def main():
    args = h.parse_args()
    check_process_objects(args.velmora)
    port = h.free_port()
    with h.Velmora(args.velmora) as v, tempfile.TemporaryDirectory() as elsewhere:
        with open(os.path.join(elsewhere, "config.xml"), "w") as f:
            # The RTMP port comes from this file: a free one proves it is read
            # from the working directory, not from beside the executable.
            f.write(f"<config><rtmp><port>{port}</port></rtmp></config>")
        v.start(cwd=elsewhere)
        v.wait_port(port)
        code = v.stop()
        assert code == 0, f"exit code {code}: {v.output()}"
        assert "user stop service." in v.output(), v.output()

        for name in ("log", "ims", "vod", "tmp", "rec", "live", "html"):
            assert os.path.isdir(os.path.join(v.dir, name)), name
            assert not os.path.exists(os.path.join(elsewhere, name)), name
        logs = glob.glob(os.path.join(v.dir, "log", "*.log"))
        assert len(logs) == 1, logs
        raw = open(logs[0], "rb").read()
        assert not raw.startswith(b"\xff\xfe"), "log file must carry no byte-order mark"
        text = raw.decode("utf-16-le")
        assert "I: user stop service.\r\n" in text, text
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
