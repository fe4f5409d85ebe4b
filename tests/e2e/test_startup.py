"""The server starts headless with `velmora start` and stops cleanly on
SIGTERM, logging the stop line."""
import sys
import time

import velmora_harness as h


def main():
    args = h.parse_args()
    with h.Velmora(args.velmora) as v:
        v.start()
        time.sleep(0.5)
        assert v.proc.poll() is None, "exited early: " + v.output()
        code = v.stop()
        assert code == 0, f"exit code {code}: {v.output()}"
        assert "user stop service." in v.output(), v.output()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
