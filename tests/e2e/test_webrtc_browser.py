"""A live RTMP stream (H.264 + AAC from ffmpeg) played over WebRTC by headless
Chromium through the ".wms" signalling: curl gets the offer JSON, a test page
from a local static server negotiates, and within 5 s the video element
advances and getStats shows decoded video frames and received audio; once with
H.264 passed through and once with "webrtc@vcodec" = "vp8". When the publisher
stops, getoffer answers 404 "Not found stream" and the viewers are released."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import rtmp_e2e_util as r
import velmora_harness as h
import webrtc_e2e_util as w

PAGE = """<!doctype html>
<html><body>
<video id="v" autoplay muted playsinline></video>
<script>
window.result = {state: "new"};
async function play(base) {
  const offer = await (await fetch(base + "?type=getoffer")).json();
  const pc = new RTCPeerConnection();
  window.pc = pc;
  const media = new MediaStream();
  const video = document.getElementById("v");
  pc.ontrack = (e) => { media.addTrack(e.track); video.srcObject = media; video.play().catch(() => {}); };
  pc.onconnectionstatechange = () => { window.result.state = pc.connectionState; };
  await pc.setRemoteDescription({type: "offer", sdp: offer.sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  // The answer names this browser's certificate; the server holds it to it.
  const taken = await fetch(base + "?type=setoffer&token=" + offer.token,
                            {method: "POST", body: pc.localDescription.sdp});
  window.result.answer_status = taken.status;
  window.result.token = offer.token;
  window.result.started = performance.now();
}
async function stats() {
  const out = {video_frames: 0, audio_packets: 0, current_time: document.getElementById("v").currentTime,
               state: window.pc ? window.pc.connectionState : "none", codecs: []};
  if (!window.pc) return out;
  const report = await window.pc.getStats();
  report.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") out.video_frames = s.framesDecoded || 0;
    if (s.type === "inbound-rtp" && s.kind === "audio") out.audio_packets = s.packetsReceived || 0;
    if (s.type === "codec") out.codecs.push(s.mimeType + "/" + s.clockRate);
  });
  return out;
}
</script>
</body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def start_static_server(folder):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(QuietHandler, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def start_chromium(profile_dir, extra_flags=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile_dir, "--allow-loopback-in-peer-connection",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
                 *extra_flags]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def skip_reason():
    """Why no browser test can run here, or None."""
    if not os.path.exists("/usr/bin/chromedriver") or shutil.which("chromium") is None:
        return "chromium or chromedriver not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium not installed"
    return None


def page_folders(page):
    """(folder holding index.html with the page, fresh browser profile folder)."""
    page_dir = tempfile.mkdtemp(prefix="velmora-page-")
    profile_dir = tempfile.mkdtemp(prefix="velmora-chromium-")
    with open(os.path.join(page_dir, "index.html"), "w", encoding="utf-8") as f:
        f.write(page)
    return page_dir, profile_dir


def curl_offer(http_port, stream):
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}",
                          "http://127.0.0.1:%d/live/%s.wms?type=getoffer" % (http_port, stream)],
                         capture_output=True, text=True, timeout=20)
    body, _, code = out.stdout.rpartition("\n")
    return code, body


def watch(driver, server, codec_name):
    page = "http://127.0.0.1:%d/index.html" % server.static.server_address[1]
    driver.get(page)
    base = "http://127.0.0.1:%d/live/%s.wms" % (server.http_port, server.stream)
    driver.set_script_timeout(20)
    driver.execute_async_script("play(arguments[0]).then(arguments[1], (e) => arguments[1](String(e)));", base)
    result = driver.execute_script("return window.result;")
    assert result.get("answer_status") == 200, result
    # Within 5 s of the answer: decoded video, a moving clock, received audio.
    deadline = time.time() + 5.0
    first_time, stats = None, {}
    while time.time() < deadline:
        stats = driver.execute_async_script("stats().then(arguments[0]);")
        if first_time is None and stats["current_time"] > 0:
            first_time = stats["current_time"]
        if (first_time is not None and stats["current_time"] > first_time and stats["video_frames"] > 0
                and stats["audio_packets"] > 0):
            break
        time.sleep(0.2)
    assert stats.get("video_frames", 0) > 0, "no decoded video: %r\n%s" % (stats, server.velmora.output()[-3000:])
    assert stats.get("audio_packets", 0) > 0, "no audio: %r" % stats
    assert first_time is not None and stats["current_time"] > first_time, "video clock stands: %r" % stats
    assert any(c.lower().startswith(codec_name) for c in stats["codecs"]), stats["codecs"]
    assert any(c.lower() == "audio/opus/48000" for c in stats["codecs"]), stats["codecs"]
    return result["token"]


def run_case(binary, vcodec, driver, static):
    codec_name = "video/vp8" if vcodec == "vp8" else "video/h264"
    with w.PublishedServer(binary, stream="t1", vcodec=vcodec) as server:
        server.static = static
        code, body = curl_offer(server.http_port, "t1")
        assert code == "200", (code, body)
        reply = json.loads(body)
        assert set(reply) == {"sdp", "token"}, reply
        assert reply["token"].isdigit() and reply["sdp"].startswith("v=0\r\n"), reply
        assert ("VP8/90000" in reply["sdp"]) == (vcodec == "vp8"), reply["sdp"]
        assert "a=rtpmap:111 opus/48000/2" in reply["sdp"], reply["sdp"]
        # An unknown stream has no offer.
        assert curl_offer(server.http_port, "nosuch")[0] == "404"

        watch(driver, server, codec_name)

        server.stop_publisher()
        assert r.wait_for(lambda: w.wms(server.http_port, "t1", "type=getoffer") == (404, "Not found stream"), 10,
                          step=0.2), w.wms(server.http_port, "t1", "type=getoffer")
        text = server.velmora.output()
        assert "delete application" in text and "delete transport" in text, text[-3000:]
        # Nothing reaches the browser once its viewer is gone: packets, not
        # decoded frames, whose count may still rise as the jitter buffer
        # drains on a busy machine.
        time.sleep(0.5)
        before = driver.execute_async_script("stats().then(arguments[0]);")["audio_packets"]
        time.sleep(1.0)
        after = driver.execute_async_script("stats().then(arguments[0]);")["audio_packets"]
        assert after == before, (before, after)
        driver.execute_script("window.pc && window.pc.close();")
        server.check_clean_exit()


def main():
    args = h.parse_args()
    reason = skip_reason()
    if reason:
        print("SKIP: " + reason)
        return 0
    page_dir, profile_dir = page_folders(PAGE)
    static = start_static_server(page_dir)
    driver = None
    try:
        try:
            driver = start_chromium(profile_dir)
        except Exception as error:  # the browser itself cannot start here
            print("SKIP: chromium did not start: %s" % error)
            return 0
        run_case(args.velmora, None, driver, static)
        run_case(args.velmora, "vp8", driver, static)
    finally:
        if driver is not None:
            driver.quit()
        static.shutdown()
        shutil.rmtree(page_dir, ignore_errors=True)
        shutil.rmtree(profile_dir, ignore_errors=True)
    print("2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
