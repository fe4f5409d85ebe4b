"""A room show between two headless Chromium tabs: the signalling runs over
wss "/webrtc/socket" from this script, the tabs only hold the peer
connections. Tab A publishes its fake camera and microphone (on_show,
whip_show); tab B watches through the server's relay (watch_show with the
server's offer, answer_show) and its received packets and decoded frames
grow; off_show tells B and its media stops."""
import asyncio
import json
import shutil
import sys
import tempfile

import velmora_harness as h
import test_webrtc_browser as browser
import test_whip_whep_browser as whip

try:
    from conference_e2e_util import Session, wait_started, make_certificate, https_config
except ImportError:
    print("SKIP: python3-websockets is not installed")
    sys.exit(0)

PAGE = """<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline></video>
<script>
window.pc = null;
async function publish() {
  const media = await navigator.mediaDevices.getUserMedia({audio: true, video: {width: 320, height: 240}});
  const pc = new RTCPeerConnection();
  window.pc = pc;
  media.getTracks().forEach((t) => pc.addTransceiver(t, {direction: "sendonly", streams: [media]}));
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
}
async function answer(sdp) { await window.pc.setRemoteDescription({type: "answer", sdp: sdp}); return "ok"; }
async function watch(offer) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const media = new MediaStream();
  pc.ontrack = (e) => { media.addTrack(e.track); const v = document.getElementById("v");
                        v.srcObject = media; v.play().catch(() => {}); };
  await pc.setRemoteDescription({type: "offer", sdp: offer});
  await pc.setLocalDescription(await pc.createAnswer());
  return pc.localDescription.sdp;
}
async function stats() {
  const out = {state: window.pc ? window.pc.connectionState : "none", video_frames: 0, video_packets: 0,
               audio_packets: 0, sent_packets: 0};
  if (!window.pc) return out;
  const report = await window.pc.getStats();
  report.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.video_frames = s.framesDecoded || 0;
      out.video_packets = s.packetsReceived || 0;
    }
    if (s.type === "inbound-rtp" && s.kind === "audio") out.audio_packets = s.packetsReceived || 0;
    if (s.type === "outbound-rtp") out.sent_packets += s.packetsSent || 0;
  });
  return out;
}
</script>
</body></html>
"""


def msg(word, data):
    return json.dumps({"msg": word, "data": data})


async def one(session, word, data):
    return json.loads((await session.ask(msg(word, data)))[0])


async def show(v, tabs, url, context):
    async with Session(url, context) as a, Session(url, context) as b:
        login = {"password": "p", "room": "stage"}
        assert (await one(a, "login", dict(login, name="pub", create=True)))["data"]["id"] == 1
        assert (await one(b, "login", dict(login, name="viewer")))["data"]["id"] == 2
        for s in (a, b):
            await s.ask(msg("join_room", {"room": 1}), 2)
        await a.recv()  # bob joined

        assert (await one(a, "on_show", {"gid": 1, "type": 1}))["code"] == "0"
        offer = tabs.run("pub", "publish")
        assert offer.startswith("v=0"), offer
        reply = await one(a, "whip_show", {"gid": 1, "type": 1, "sdp": offer})
        assert reply["code"] == "0" and "sdp" in reply["data"], reply
        assert tabs.run("pub", "answer", reply["data"]["sdp"]) == "ok"
        assert json.loads((await b.recv())[0]) == {"msg": "on_show", "data": {"gid": 1, "type": 1, "fid": 1}}
        tabs.wait_stats("pub", lambda x: x["sent_packets"] > 20, 25)

        watched = await one(b, "watch_show", {"gid": 1, "tid": 1, "type": 1, "watch": True})
        assert watched["code"] == "0" and watched["data"]["sdp"].startswith("v=0"), watched
        answer = tabs.run("view", "watch", watched["data"]["sdp"])
        assert answer.startswith("v=0"), answer
        reply = await one(b, "answer_show", {"gid": 1, "tid": 1, "type": 1, "sdp": answer})
        assert reply == {"msg": "answer_show", "code": "0", "data": {"gid": 1}}, reply
        first = tabs.wait_stats("view", lambda x: x["video_frames"] > 0 and x["audio_packets"] > 20, 30)
        # Media keeps flowing through the relay.
        later = tabs.wait_stats("view", lambda x: x["video_frames"] > first["video_frames"] + 10 and
                                x["video_packets"] > first["video_packets"], 25)
        assert later["audio_packets"] > first["audio_packets"], (first, later)

        reply = await one(a, "off_show", {"gid": 1, "type": 1})
        assert reply == {"msg": "off_show", "code": "0", "data": {"gid": 1, "type": 1}}, reply
        assert json.loads((await b.recv())[0]) == {"msg": "off_show", "data": {"gid": 1, "type": 1, "fid": 1}}
        # Packets already in the jitter buffer may still be decoded.
        await asyncio.sleep(1.5)
        before = tabs.run("view", "stats")
        await asyncio.sleep(1.5)
        after = tabs.run("view", "stats")
        assert after["video_packets"] == before["video_packets"], (before, after)
        assert after["audio_packets"] == before["audio_packets"], (before, after)
        for tab in ("pub", "view"):
            tabs.run(tab, "(async () => { window.pc.close(); return 'ok'; })")


def main():
    args = h.parse_args()
    reason = browser.skip_reason()
    if reason:
        print("SKIP: " + reason)
        return 0
    page_dir, profile_dir = browser.page_folders(PAGE)
    static = browser.start_static_server(page_dir)
    driver = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            key, cert, context = make_certificate(tmp)
            base = 23000 + (h.free_port() % 300) * 10
            config = https_config(key, cert, '<rtp min="%d" max="%d"/>' % (base, base + 8))
            with h.Velmora(args.velmora, config) as v:
                v.start()
                v.wait_port(v.https_port)
                wait_started(v, 1)
                try:
                    driver = browser.start_chromium(profile_dir, ("--use-fake-device-for-media-stream",
                                                                  "--use-fake-ui-for-media-stream"))
                except Exception as error:  # the browser itself cannot start here
                    print("SKIP: chromium did not start: %s" % error)
                    return 0
                tabs = whip.Session(driver, v, "http://127.0.0.1:%d/index.html" % static.server_address[1])
                url = "wss://127.0.0.1:%d/webrtc/socket" % v.https_port
                try:
                    asyncio.run(asyncio.wait_for(show(v, tabs, url, context), 100))
                except Exception:
                    print("velmora (running: %s):\n%s" % (v.proc.poll() is None, v.output()[-4000:]))
                    raise
                out = v.output()
                assert "rtc-transport user( 2 ) handshake completed(" in out, out[-3000:]
                assert v.stop() == 0, v.output()[-3000:]
                text = v.output()
                assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-4000:]
    finally:
        if driver is not None:
            driver.quit()
        static.shutdown()
        shutil.rmtree(page_dir, ignore_errors=True)
        shutil.rmtree(profile_dir, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
