"""Shared pieces of the conferencing end-to-end tests: a velmora with HTTPS
on a self-signed certificate, wss sessions on "/webrtc/socket", JsonCpp's
styled text of flat replies, and the login proof."""
import asyncio
import hashlib
import ssl
import time

import websockets

import velmora_harness as h


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def proof(uid, password):
    return md5hex(md5hex(str(uid)) + password)


def styled(pairs, indent="\t"):
    """JsonCpp's styled text of a flat object (string and integer values)."""
    lines = []
    for key in sorted(pairs):
        value = pairs[key]
        text = '"%s"' % value if isinstance(value, str) else str(value)
        lines.append('%s"%s" : %s' % (indent, key, text))
    return "{\n" + ",\n".join(lines) + "\n}\n"


def make_certificate(folder):
    key, cert = h.self_signed(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cert)
    context.check_hostname = False
    return key, cert, context


def https_config(key, cert, extra=""):
    return ("<config>%s<http><enable>true</enable><ssl>true</ssl></http>"
            "<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl></config>" % (extra, key, cert))


def wait_started(v, count):
    """The channel answers from its first message only once the service has
    opened its database: wait for the count-th start line."""
    deadline = time.time() + 30
    while v.output().count("rtc-manager started(") < count:
        if time.time() > deadline or v.proc.poll() is not None:
            raise RuntimeError("conferencing did not start: " + v.output()[-3000:])
        time.sleep(0.05)


class Session:
    def __init__(self, url, context):
        self.url = url
        self.context = context
        self.ws = None

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, ssl=self.context, open_timeout=10, ping_interval=None,
                                           max_size=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def ask(self, text, count=1):
        await self.ws.send(text)
        return [await asyncio.wait_for(self.ws.recv(), 10) for _ in range(count)]

    async def recv(self, count=1):
        return [await asyncio.wait_for(self.ws.recv(), 10) for _ in range(count)]

    async def silent(self, seconds=0.5):
        try:
            return await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return None
