"""A bare SRT caller (handshake version 5 over a plain UDP socket) for tests
that need to send what no SRT client would: it connects with a stream id and
then sends any control packet on the established connection."""
import os
import socket
import struct
import time

HANDSHAKE = 0x8000
INDUCTION = 1
CONCLUSION = 0xFFFFFFFF
HSV5_MAGIC = 0x4A17
EXT_HSREQ = 1
EXT_SID = 5


class SrtCaller:
    def __init__(self, port, host="127.0.0.1", source="127.0.0.1"):
        self.peer = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(1.0)
        self.own_id = struct.unpack(">I", os.urandom(4))[0] & 0x3FFFFFFF or 1
        self.peer_id = 0
        self.start = time.time()
        self.isn = struct.unpack(">I", os.urandom(4))[0] & 0x7FFFFFFF

    def close(self):
        self.sock.close()

    def timestamp(self):
        return int((time.time() - self.start) * 1e6) & 0xFFFFFFFF

    def control(self, kind, subtype=0, info=0, body=b"", destination=None):
        head = struct.pack(">HHIII", 0x8000 | kind, subtype, info, self.timestamp(),
                           self.peer_id if destination is None else destination)
        self.sock.sendto(head + body, self.peer)

    def handshake_body(self, version, extension, kind, cookie):
        return struct.pack(">IHHIIIIII", version, 0, extension, self.isn, 1500, 8192, kind, self.own_id,
                           cookie) + b"\0" * 16

    def receive_handshake(self, kind, deadline):
        while time.time() < deadline:
            try:
                data, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) < 64 or struct.unpack(">H", data[:2])[0] != HANDSHAKE:
                continue
            fields = struct.unpack(">IHHIIIIII", data[16:48])
            if fields[6] == kind or (kind == CONCLUSION and fields[6] > 0x7FFFFFFF):
                return fields
        return None

    def connect(self, stream_id, timeout=5.0):
        """True when the listener accepted the caller."""
        deadline = time.time() + timeout
        induction = None
        while induction is None and time.time() < deadline:
            self.control(0, body=self.handshake_body(4, 2, INDUCTION, 0), destination=0)
            induction = self.receive_handshake(INDUCTION, min(deadline, time.time() + 0.5))
        if induction is None:
            return False
        cookie = induction[8]
        # Extensions: the SRT handshake request (version 1.5.1, TSBPD both
        # ways, too-late drop, periodic NAK, retransmission flag; 120 ms
        # latency) and the stream id, each 32-bit word byte-swapped as the
        # library sends it.
        hsreq = struct.pack(">HHIII", EXT_HSREQ, 3, 0x010501, 0x3B, (120 << 16) | 120)
        sid = stream_id.encode()
        sid += b"\0" * (-len(sid) % 4)
        swapped = b"".join(sid[i:i + 4][::-1] for i in range(0, len(sid), 4))
        sid_ext = struct.pack(">HH", EXT_SID, len(swapped) // 4) + swapped
        body = self.handshake_body(5, 0x1 | 0x4, CONCLUSION, cookie) + hsreq + sid_ext
        answer = None
        while answer is None and time.time() < deadline:
            self.control(0, body=body, destination=0)
            answer = self.receive_handshake(CONCLUSION, min(deadline, time.time() + 0.5))
        if answer is None or answer[6] != CONCLUSION:
            return False
        self.peer_id = answer[7]
        return True
