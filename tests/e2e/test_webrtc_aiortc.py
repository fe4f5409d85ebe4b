"""A python3-aiortc viewer of a live RTMP stream (H.264 + AAC from ffmpeg)
through the ".wms" signalling, checking what arrives at the RTP level: the
payload types and SSRCs the offer named, Opus on a 48 kHz clock (960 ticks
per 20 ms packet), H.264 packets whose marker bit is set on exactly the last
packet of each frame, and pictures that decode. The same with "vp8"."""
import asyncio
import collections
import struct
import sys

import velmora_harness as h
import webrtc_e2e_util as w


def offered(sdp):
    """{kind: (payload type, ssrc, rtpmap text)} of the offer's sections."""
    out, kind = {}, None
    for line in sdp.split("\r\n"):
        if line.startswith("m="):
            kind = line[2:].split()[0]
            out[kind] = [int(line.split()[-1]), None, None]
        elif kind and line.startswith("a=ssrc:") and out[kind][1] is None:
            out[kind][1] = int(line[7:].split()[0])
        elif kind and line.startswith("a=rtpmap:"):
            out[kind][2] = line.split(" ", 1)[1]
    return {k: tuple(v) for k, v in out.items()}


def parse_rtp(data):
    first, second, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
    return {"pt": second & 0x7F, "marker": bool(second & 0x80), "seq": seq, "ts": ts, "ssrc": ssrc}


async def view(http_port, stream, seconds=4.0):
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.rtcdtlstransport import RTCDtlsTransport

    packets = []
    original = RTCDtlsTransport._handle_rtp_data

    # Every decrypted RTP packet, before aiortc routes it to a receiver.
    async def recording(self, data, arrival_time_ms):
        packets.append(parse_rtp(data))
        await original(self, data, arrival_time_ms)

    RTCDtlsTransport._handle_rtp_data = recording
    # Loopback only: the server answers from the address a packet went to
    # only when the viewer's own candidate is on the same interface.
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    offer = w.get_offer(http_port, stream)
    assert offer is not None, "no offer"
    pc = RTCPeerConnection()
    frames = collections.Counter()
    tasks = []

    @pc.on("track")
    def on_track(track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                frames[track.kind] += 1
                if track.kind == "audio":
                    frames["audio_rate"] = frame.sample_rate

        tasks.append(asyncio.ensure_future(pull()))

    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        status, text = await asyncio.get_event_loop().run_in_executor(
            None, lambda: w.wms(http_port, stream, "type=setoffer&token=" + offer["token"],
                                body=pc.localDescription.sdp))
        assert status == 200, (status, text)
        deadline = asyncio.get_event_loop().time() + 15
        while asyncio.get_event_loop().time() < deadline and not (frames["video"] > 10 and frames["audio"] > 10):
            await asyncio.sleep(0.1)
        await asyncio.sleep(min(seconds, 1.0))
    finally:
        for task in tasks:
            task.cancel()
        await pc.close()
        RTCDtlsTransport._handle_rtp_data = original
    return offered(offer["sdp"]), packets, frames


def check(sections, packets, frames, video_codec):
    audio_pt, audio_ssrc, audio_map = sections["audio"]
    video_pt, video_ssrc, video_map = sections["video"]
    assert audio_map == "opus/48000/2" and audio_pt == 111, sections
    assert video_map == ("VP8/90000" if video_codec == "vp8" else "H264/90000"), sections
    assert video_pt == (96 if video_codec == "vp8" else 100), sections

    audio = [p for p in packets if p["ssrc"] == audio_ssrc]
    video = [p for p in packets if p["ssrc"] == video_ssrc]
    strangers = [p for p in packets if p["ssrc"] not in (audio_ssrc, video_ssrc)]
    assert not strangers, strangers[:3]
    assert len(audio) > 20 and len(video) > 20, (len(audio), len(video))
    assert all(p["pt"] == audio_pt for p in audio), {p["pt"] for p in audio}
    assert all(p["pt"] == video_pt for p in video), {p["pt"] for p in video}

    # Opus: one 20 ms frame per packet on a 48 kHz clock.
    audio.sort(key=lambda p: p["seq"])
    steps = {(b["ts"] - a["ts"]) & 0xFFFFFFFF for a, b in zip(audio, audio[1:]) if b["seq"] == (a["seq"] + 1) & 0xFFFF}
    assert steps == {960}, steps
    assert frames["audio"] > 0 and frames["audio_rate"] == 48000, frames

    # Marker on the last packet of every frame and only there.
    video.sort(key=lambda p: p["seq"])
    by_frame = collections.OrderedDict()
    for p in video:
        by_frame.setdefault(p["ts"], []).append(p)
    complete = list(by_frame.values())[1:-1]  # the edges may be cut by the capture
    assert len(complete) > 10, len(complete)
    for group in complete:
        markers = [p["marker"] for p in group]
        assert markers[-1] and not any(markers[:-1]), (group[0]["ts"], markers)
    assert frames["video"] > 0, frames


def main():
    args = h.parse_args()
    try:
        import aiortc  # noqa: F401
    except ImportError:
        print("SKIP: python3-aiortc not installed")
        return 0
    for vcodec in (None, "vp8"):
        with w.PublishedServer(args.velmora, stream="a1", vcodec=vcodec) as server:
            sections, packets, frames = asyncio.run(view(server.http_port, "a1"))
            check(sections, packets, frames, vcodec)
            server.stop_publisher()
            server.check_clean_exit()
    print("2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
