"""WHIP publish and WHEP play between headless Chromium tabs: tab A sends
its fake camera and microphone to /whip/v1 (201, Location), tab B plays it
through /whep/v1 and shows decoded frames and received Opus packets; DELETE
on the Location ends both. The refusals of both resources over curl. The same
relay with the browsers held to the server's TCP candidates (media over the
WebRTC-over-TCP port). A publisher that falls silent is swept with its viewer
within 18 s."""
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

import rtmp_e2e_util as r
import velmora_harness as h
import test_webrtc_browser as browser

PAGE = """<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline></video>
<script>
window.pc = null;
async function offer_publish() {
  const media = await navigator.mediaDevices.getUserMedia({audio: true, video: {width: 320, height: 240}});
  const pc = new RTCPeerConnection();
  window.pc = pc;
  media.getTracks().forEach((t) => pc.addTransceiver(t, {direction: "sendonly", streams: [media]}));
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
}
async function offer_play() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const media = new MediaStream();
  pc.ontrack = (e) => { media.addTrack(e.track); const v = document.getElementById("v");
                        v.srcObject = media; v.play().catch(() => {}); };
  pc.addTransceiver("audio", {direction: "recvonly"});
  pc.addTransceiver("video", {direction: "recvonly"});
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
}
async function answer(sdp) { await window.pc.setRemoteDescription({type: "answer", sdp: sdp}); return "ok"; }
async function stats() {
  const out = {state: window.pc ? window.pc.connectionState : "none", video_frames: 0, audio_packets: 0,
               sent_packets: 0, codecs: [], protocol: ""};
  if (!window.pc) return out;
  const report = await window.pc.getStats();
  let pair = null;
  report.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") out.video_frames = s.framesDecoded || 0;
    if (s.type === "inbound-rtp" && s.kind === "audio") out.audio_packets = s.packetsReceived || 0;
    if (s.type === "outbound-rtp") out.sent_packets += s.packetsSent || 0;
    if (s.type === "codec") out.codecs.push(s.mimeType);
    if (s.type === "transport" && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
  });
  if (pair) { const remote = report.get(pair.remoteCandidateId); if (remote) out.protocol = remote.protocol; }
  return out;
}
</script>
</body></html>
"""


def request(method, url, body=None):
    """(status, reason, headers, body) with Host as the URL names it."""
    data = body.encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/sdp"})
    try:
        with urllib.request.urlopen(req, timeout=15) as reply:
            return reply.status, reply.reason, dict(reply.headers), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.reason, dict(error.headers), error.read().decode()


def curl(method, url, body="x"):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                          "--data-binary", body, url], capture_output=True, text=True, timeout=20)
    return out.stdout


def only_tcp(sdp):
    return "".join(line + "\r\n" for line in sdp.split("\r\n") if line and not
                   (line.startswith("a=candidate:") and " udp " in line))


class Session:
    def __init__(self, driver, velmora, page_url):
        self.driver, self.velmora, self.page_url = driver, velmora, page_url
        self.base = "http://127.0.0.1:%d" % velmora.http_port
        self.tabs = {}

    def tab(self, name):
        if name not in self.tabs:
            if self.tabs:
                self.driver.switch_to.new_window("tab")
            self.driver.get(self.page_url)
            self.tabs[name] = self.driver.current_window_handle
        self.driver.switch_to.window(self.tabs[name])
        return self.driver

    def run(self, name, script, *args):
        d = self.tab(name)
        d.set_script_timeout(20)
        call = "%s(...Array.from(arguments).slice(0, -1)).then(arguments[arguments.length - 1], " \
               "(e) => arguments[arguments.length - 1]('error: ' + e));" % script
        return d.execute_async_script(call, *args)

    def negotiate(self, tab, kind, query, tcp=False):
        offer = self.run(tab, "offer_publish" if kind == "whip" else "offer_play")
        assert offer.startswith("v=0"), offer
        status, reason, headers, body = request("POST", "%s/%s/v1?%s" % (self.base, kind, query), offer)
        assert status == 201, (status, reason, body, self.velmora.output()[-2000:])
        assert headers.get("Content-Type") == "application/sdp", headers
        location = headers.get("Location", "")
        expected = "http://127.0.0.1:%d/%s/v1?%s&id=" % (self.velmora.http_port, kind, query)
        assert location.startswith(expected) and location[len(expected):].isdigit(), location
        assert self.run(tab, "answer", only_tcp(body) if tcp else body) == "ok"
        return location

    def stats(self, tab):
        return self.run(tab, "stats")

    def wait_stats(self, tab, predicate, seconds):
        deadline = time.time() + seconds
        s = {}
        while time.time() < deadline:
            s = self.stats(tab)
            if predicate(s):
                return s
            time.sleep(0.3)
        raise AssertionError("%s: %r\n%s" % (tab, s, self.velmora.output()[-3000:]))


def relay_case(s, name, tcp):
    query = "app=live&name=" + name
    whip = s.negotiate("pub-" + name, "whip", query, tcp)
    s.wait_stats("pub-" + name, lambda x: x["sent_packets"] > 20, 15)
    whep = s.negotiate("view-" + name, "whep", query, tcp)
    st = s.wait_stats("view-" + name, lambda x: x["video_frames"] > 0 and x["audio_packets"] > 20, 20)
    assert any(c.lower() == "audio/opus" for c in st["codecs"]), st
    assert st["protocol"] == ("tcp" if tcp else "udp"), st
    if tcp:
        assert "stun completed( tcp:" in s.velmora.output(), s.velmora.output()[-3000:]
    # DELETE on the Location ends the publisher, its application and viewer.
    status, _, _, body = request("DELETE", whip)
    assert (status, body) == (200, "OK"), (status, body)
    assert request("DELETE", whep)[0] == 400  # already gone with the application
    text = s.velmora.output()
    assert "http-manager delete player(obj: " in text and "http-manager delete application(obj: " in text
    # Frames already queued (TCP send queue, jitter buffer) may still land.
    time.sleep(1.5)
    before = s.stats("view-" + name)["video_frames"]
    time.sleep(1.5)
    assert s.stats("view-" + name)["video_frames"] == before
    s.run("pub-" + name, "(async () => { window.pc.close(); return 'ok'; })")
    s.run("view-" + name, "(async () => { window.pc.close(); return 'ok'; })")


def error_table(s):
    base = s.base
    assert curl("POST", base + "/whip/v1?app=live") == "400"
    assert curl("POST", base + "/whep/v1?name=cam") == "400"
    assert curl("POST", base + "/whip/v1?app=live&name=bad", "not an sdp") == "400"
    assert curl("POST", base + "/whep/v1?app=live&name=nobody", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                "a=rtpmap:111 opus/48000/2\r\na=mid:0\r\n") == "500"
    assert curl("DELETE", base + "/whip/v1?app=live&name=cam&id=abc") == "403"
    assert curl("DELETE", base + "/whep/v1?app=live&name=cam&id=abc") == "400"
    assert curl("DELETE", base + "/whip/v1?app=live&name=cam&id=12345") == "403"
    text = s.velmora.output()
    assert "delete webrtc whip ( webrtc://127.0.0.1:%d/live/cam ) failed( abc )" % s.velmora.http_port in text
    assert "delete webrtc whep ( " in text
    # A second publisher of a live stream.
    offer = s.run("pub-dup", "offer_publish")
    first = request("POST", base + "/whip/v1?app=live&name=dup", offer)
    assert first[0] == 201, first
    second = request("POST", base + "/whip/v1?app=live&name=dup", offer)
    assert (second[0], second[1]) == (500, "publisher has exist"), second[:2]
    assert request("DELETE", first[2]["Location"])[0] == 200
    s.run("pub-dup", "(async () => { window.pc.close(); return 'ok'; })")


def sweep_case(s):
    query = "app=live&name=quiet"
    s.negotiate("pub-quiet", "whip", query)
    s.wait_stats("pub-quiet", lambda x: x["sent_packets"] > 20, 15)
    whep = s.negotiate("view-quiet", "whep", query)
    s.wait_stats("view-quiet", lambda x: x["video_frames"] > 0, 20)
    s.run("pub-quiet", "(async () => { window.pc.close(); return 'ok'; })")
    stopped = time.time()
    pattern = re.compile(r"http-manager delete application\(obj: \S+, url: webrtc://[^/]+/live/quiet\)")
    assert r.wait_for(lambda: pattern.search(s.velmora.output()), 19, step=0.3), s.velmora.output()[-3000:]
    assert time.time() - stopped <= 19
    assert request("DELETE", whep)[0] == 400  # the viewer went with it


def main():
    args = h.parse_args()
    reason = browser.skip_reason()
    if reason:
        print("SKIP: " + reason)
        return 0
    page_dir, profile_dir = browser.page_folders(PAGE)
    static = browser.start_static_server(page_dir)
    base = 21000 + (os.getpid() % 300) * 20
    config = '<config><rtp min="%d" max="%d"></rtp></config>' % (base, base + 18)
    driver = None
    try:
        with h.Velmora(args.velmora, config) as velmora:
            velmora.start()
            velmora.wait_port(velmora.http_port)
            velmora.wait_port(velmora.rtc_port)
            assert r.wait_for(lambda: "webrtc-manager" in velmora.output(), 30, step=0.1), velmora.output()[-3000:]
            try:
                driver = browser.start_chromium(profile_dir, ("--use-fake-device-for-media-stream",
                                                              "--use-fake-ui-for-media-stream"))
            except Exception as error:  # the browser itself cannot start here
                print("SKIP: chromium did not start: %s" % error)
                return 0
            s = Session(driver, velmora, "http://127.0.0.1:%d/index.html" % static.server_address[1])
            relay_case(s, "cam", tcp=False)
            error_table(s)
            relay_case(s, "cam2", tcp=True)
            sweep_case(s)
            # The service stops with a relay still running: its peers end first.
            s.negotiate("pub-last", "whip", "app=live&name=last")
            s.negotiate("view-last", "whep", "app=live&name=last")
            s.wait_stats("view-last", lambda x: x["video_frames"] > 0, 20)
            code = velmora.stop()
            text = velmora.output()
            assert code == 0, text[-3000:]
            assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text[-4000:]
    finally:
        if driver is not None:
            driver.quit()
        static.shutdown()
        shutil.rmtree(page_dir, ignore_errors=True)
        shutil.rmtree(profile_dir, ignore_errors=True)
    print("4 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
