"""Shared helpers for end-to-end tests: free ports, a scratch run folder with a
generated config.xml, and a velmora process that is always cleaned up."""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--source", required=True)
    return parser.parse_args()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Velmora:
    """Runs `velmora start` in a scratch folder; the executable is copied
    there so that the folders it creates beside itself stay in the scratch."""

    def __init__(self, binary, config_xml=None, extra_files=None):
        self.dir = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.binary = os.path.join(self.dir, "velmora")
        shutil.copy(binary, self.binary)
        if config_xml is not None:
            with open(os.path.join(self.dir, "config.xml"), "w", encoding="utf-8") as f:
                f.write(config_xml)
        for name, text in (extra_files or {}).items():
            with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.proc = None

    def start(self, cwd=None):
        env = dict(os.environ, VELMORA_LOG_STDERR="1")
        self.log = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.binary, "start"], cwd=cwd or self.dir,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        return self

    def wait_port(self, port, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("velmora exited early: " + self.output())
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"port {port} not open within {timeout}s")

    def stop(self, timeout=15.0):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("velmora did not stop on SIGTERM")
        return self.proc.returncode if self.proc else None

    def output(self):
        try:
            with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def cleanup(self):
        try:
            if self.proc and self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        finally:
            if self.log:
                self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        self.log = None
        return self

    def __exit__(self, *exc):
        self.cleanup()
