"""A GB28181 device's life against `velmora start`, on the server's own
housekeeping clock (6 s): a call the device ends with BYE is invited again
within one housekeeping period; a device that registers again from a new
port has its old call hung up and gets the next INVITE at the new port; a
device whose keepalives stop is dropped after three call time-outs."""
import os
import re
import sys
import threading
import time

import test_sip as s
import velmora_harness as h

CONFIG = s.GB28181.replace("<calltimeout>60</calltimeout>", "<calltimeout>2</calltimeout>")
HOUSEKEEPING = 6.0


def register(device):
    challenge = device.register()
    assert challenge and challenge[0].startswith("SIP/2.0 401"), challenge
    nonce = re.search(r'nonce="([0-9a-z]{16})"', challenge[1]["www-authenticate"]).group(1)
    ok = device.register(s.digest_authorization(nonce, s.REALM))
    assert ok and ok[0].startswith("SIP/2.0 200"), ok
    query = device.receive_matching(lambda m: m[0].startswith("MESSAGE "))
    assert query, "no catalog query"
    device.answer(query[3], 200, "OK")


def answer_invite(device, timeout):
    invite = device.receive_matching(lambda m: m[0].startswith("INVITE "), timeout)
    if not invite:
        return None
    device.answer(invite[3], 200, "OK", f"Contact: <sip:{s.CHANNEL}@127.0.0.1:{device.port}>\r\n",
                  f"v=0\r\no={s.CHANNEL} 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                  "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=sendonly\r\n")
    assert device.receive_matching(lambda m: m[0].startswith("ACK ")), "no ACK"
    return invite


class Keepalive(threading.Thread):
    def __init__(self, device):
        super().__init__(daemon=True)
        self.device, self.stop_flag = device, threading.Event()

    def run(self):
        while not self.stop_flag.wait(1.0):
            # Fire and forget: the answers are read (and skipped) by the test.
            self.device.send(f"MESSAGE sip:{s.PLATFORM}@127.0.0.1 SIP/2.0\r\n" + self.device.via() +
                             f"From: <sip:{s.DEVICE}@{s.REALM}>;tag=k\r\nTo: <sip:{s.PLATFORM}@{s.REALM}>\r\n"
                             f"Call-ID: ka{os.getpid()}x{self.device.count}\r\nCSeq: 20 MESSAGE\r\n"
                             "Content-Type: Application/MANSCDP+xml\r\n"
                             f"Content-Length: {len(s.keepalive(s.DEVICE))}\r\n\r\n{s.keepalive(s.DEVICE)}")


def main():
    args = h.parse_args()
    rtmp_port = h.free_port()
    with h.Velmora(args.velmora, f"<config><rtmp><port>{rtmp_port}</port></rtmp></config>",
                   {"gb28181.xml": CONFIG}) as v:
        v.start()
        v.wait_port(rtmp_port, timeout=30)
        s.wait_sip_ready(v, v.sip_port)
        first = s.Device(v.sip_port)
        second = s.Device(v.sip_port)
        second.count = 1000  # its own branches
        alive = Keepalive(first)
        try:
            register(first)
            alive.start()
            first.send(f"MESSAGE sip:{s.PLATFORM}@127.0.0.1 SIP/2.0\r\n" + first.via() +
                       f"From: <sip:{s.DEVICE}@{s.REALM}>;tag=c\r\nTo: <sip:{s.PLATFORM}@{s.REALM}>\r\n"
                       f"Call-ID: cat{os.getpid()}\r\nCSeq: 21 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
                       f"Content-Length: {len(s.catalog())}\r\n\r\n{s.catalog()}")
            invite = answer_invite(first, 10)
            assert invite, "no INVITE for the catalog: " + v.output()[-2000:]

            # (1) The device ends the call: a new INVITE within one period.
            call_id = invite[1]["call-id"]
            first.send(f"BYE sip:{s.PLATFORM}@127.0.0.1 SIP/2.0\r\n" + first.via() +
                       f"From: <sip:{s.CHANNEL}@127.0.0.1>;tag=dev1\r\nTo: <sip:{s.PLATFORM}@127.0.0.1>\r\n"
                       f"Call-ID: {call_id}\r\nCSeq: 30 BYE\r\nContent-Length: 0\r\n\r\n")
            ended = time.time()
            again = answer_invite(first, HOUSEKEEPING + 3)
            assert again, "no new INVITE after the BYE: " + v.output()[-2000:]
            assert time.time() - ended <= HOUSEKEEPING + 1.5, "the new INVITE came after %.1f s" % (time.time() - ended)

            # (2) The device registers again from another port: its call
            # there is hung up and the next INVITE goes to the new port.
            alive.device = second
            register(second)
            bye = first.receive_matching(lambda m: m[0].startswith("BYE "), 5)
            assert bye, "the old call was not hung up: " + v.output()[-2000:]
            first.answer(bye[3], 200, "OK")
            moved = time.time()
            third = answer_invite(second, HOUSEKEEPING + 3)
            assert third and third[0].startswith(f"INVITE sip:{s.CHANNEL}@127.0.0.1:{second.port} "), third
            assert time.time() - moved <= HOUSEKEEPING + 1.5

            # (3) Keepalives stop: the device is dropped after 3 x calltimeout
            # (6 s), at the next housekeeping pass.
            alive.stop_flag.set()
            alive.join(3)
            silent = time.time()
            text = f"sip-manager device(url: {s.DEVICE}) timeout!"
            while text not in v.output() and time.time() - silent < 3 * 2 + HOUSEKEEPING + 3:
                time.sleep(0.2)
            assert text in v.output(), "the silent device was not dropped: " + v.output()[-2000:]
            assert f"sip-manager delete device(url: {s.DEVICE})!" in v.output()
        finally:
            alive.stop_flag.set()
            first.close()
            second.close()
        code = v.stop()
        assert code == 0, f"exit {code}: {v.output()[-3000:]}"
        out = v.output()
        assert "ERROR: AddressSanitizer" not in out and "runtime error" not in out, out[-3000:]
    print("3 passed, 0 failed")


if __name__ == "__main__":
    sys.exit(main())
