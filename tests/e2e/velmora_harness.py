"""Shared helpers for end-to-end tests: free ports, a scratch run folder with a
generated config.xml, and a velmora process that is always cleaned up."""
import argparse
import os
import random
import re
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


# Ports already handed out in this process: two listeners of one server must
# never share one.
_given_ports = set()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Listeners get ports below the kernel's ephemeral range, which the outgoing
# connections of tests running beside this one (ffmpeg, curl, browsers) take
# their local ports from, and above the source ports test_idle_connections
# binds. Each process starts in a slice picked by its id, so two tests rarely
# try the same port in the moment between the check and the server's bind.
_PORT_FIRST = 22000
_PORT_LAST = min(32000, _ephemeral_low() - 1)
_SLICE = 400


def _candidate_ports():
    if _PORT_LAST - _PORT_FIRST < _SLICE:
        return  # an unusual ephemeral range: let the kernel choose
    slices = (_PORT_LAST - _PORT_FIRST) // _SLICE
    first = (os.getpid() % slices) * _SLICE + random.randrange(_SLICE)
    span = slices * _SLICE
    for i in range(span):
        port = _PORT_FIRST + (first + i) % span
        if port not in _given_ports:
            yield port


def _bindable(port, kind, host):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
        return True


def free_port(kind=socket.SOCK_STREAM):
    for port in _candidate_ports():
        if _bindable(port, kind, "127.0.0.1"):
            _given_ports.add(port)
            return port
    for _ in range(100):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port
    raise RuntimeError("no fresh free port")


def free_port_both():
    """A port free for both TCP and UDP (a listener that takes both)."""
    for port in _candidate_ports():
        if _bindable(port, socket.SOCK_DGRAM, "127.0.0.1") and _bindable(port, socket.SOCK_STREAM, "0.0.0.0"):
            _given_ports.add(port)
            return port
    raise RuntimeError("no port free for both TCP and UDP")


def kill_all(procs):
    """Kills and reaps the client processes a test left running."""
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def self_signed(folder, common_name="127.0.0.1"):
    """A one-day self-signed key and certificate in folder: (key, cert)."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=" + common_name], check=True, capture_output=True, timeout=60)
    return key, cert


def with_service_ports(config_xml, ports):
    """The config text with every listener that is on by default given a port
    from ports (a dict section -> {element: port}) unless the text sets one, so
    parallel tests never meet on a fixed default port."""
    if "<config" not in config_xml:
        config_xml = "<config></config>"
    for section, elements in ports.items():
        match = re.search(r"<%s>(.*?)</%s>" % (section, section), config_xml, re.S)
        if match is None:
            body = "".join("<%s>%d</%s>" % (name, port, name) for name, port in elements.items())
            config_xml = config_xml.replace("</config>", "<%s>%s</%s></config>" % (section, body, section), 1)
            continue
        inner = match.group(1)
        added = "".join("<%s>%d</%s>" % (name, port, name) for name, port in elements.items()
                        if "<%s>" % name not in inner)
        if added:
            start = match.start(1)
            config_xml = config_xml[:start] + added + config_xml[start:]
    return config_xml


class Velmora:
    """Runs `velmora start` in a scratch folder; the executable is copied
    there so that the folders it creates beside itself stay in the scratch."""

    def __init__(self, binary, config_xml=None, extra_files=None):
        self.dir = tempfile.mkdtemp(prefix="velmora-e2e-")
        # The HTTP service is on by default: its ports ("http" port, "https"
        # sport) come from free ports unless the config sets them. A config
        # written later into another working folder gets them at start().
        self.http_port = free_port()
        self.https_port = free_port()
        self.rtsp_port = free_port()
        # SRT is on by default too, on a UDP port.
        self.srt_port = free_port(socket.SOCK_DGRAM)
        # And the GB28181 SIP endpoint (5060 by default), on UDP and TCP.
        self.sip_port = free_port_both()
        # And the IM service (TCP and UDP 6666 by default).
        self.ims_tcp_port = free_port()
        self.ims_udp_port = free_port(socket.SOCK_DGRAM)
        # And the WebRTC-over-TCP listener (8888 by default).
        self.rtc_port = free_port()
        # RTMP (1935 by default), so tests that never publish over RTMP do not
        # meet on its port either.
        self.rtmp_port = free_port()
        self.binary = os.path.join(self.dir, "velmora")
        shutil.copy(binary, self.binary)
        if config_xml is not None:
            with open(os.path.join(self.dir, "config.xml"), "w", encoding="utf-8") as f:
                f.write(config_xml)
        for name, text in (extra_files or {}).items():
            with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.proc = None

    def service_ports(self):
        return {"rtmp": {"port": self.rtmp_port},
                "http": {"port": self.http_port, "sport": self.https_port},
                "rtsp": {"port": self.rtsp_port},
                "srt": {"port": self.srt_port},
                "sip": {"port": self.sip_port},
                "ims": {"tcpport": self.ims_tcp_port, "udpport": self.ims_udp_port},
                "rtc": {"port": self.rtc_port}}

    def start(self, cwd=None):
        config_path = os.path.join(cwd or self.dir, "config.xml")
        text = None
        if os.path.exists(config_path):
            with open(config_path, encoding="utf-8") as f:
                text = f.read()
        if text is None or "<config" in text:
            patched = with_service_ports(text or "", self.service_ports())
            if patched != text:
                with open(config_path, "w", encoding="utf-8") as f:
                    f.write(patched)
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
