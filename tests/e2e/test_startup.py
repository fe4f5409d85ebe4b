"""`velmora start` from a working directory other than its own: it creates its
folders beside the executable, writes the day's UTF-16LE log there, and stops
cleanly on SIGTERM."""
import glob
import os
import sys
import tempfile

import velmora_harness as h


def main():
    args = h.parse_args()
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
