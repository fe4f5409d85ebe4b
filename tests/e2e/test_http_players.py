"""The browser players people use, in Debian's headless Chromium: a page
served from another origin plays one live stream as HTTP-FLV and
WebSocket-FLV through mpegts.js, HLS through hls.js and DASH through dash.js
at once. The stream is published to 127.0.0.1 with timestamps starting at
500 s, and the page asks for it under "localhost". Each player must advance
video.currentTime, decode frames and raise no fatal error.

The players come from the npm registry, pinned in tests/package.json; the
set-up installs them into tests/node_modules when they are missing."""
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

PLAYERS = {
    "hls.min.js": "hls.js/dist/hls.min.js",
    "dash.all.min.js": "dashjs/dist/modern/umd/dash.all.min.js",
    "mpegts.js": "mpegts.js/dist/mpegts.js",
}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>players</title>
<script src="hls.min.js"></script>
<script src="dash.all.min.js"></script>
<script src="mpegts.js"></script>
</head><body>
<video id="flv" muted playsinline></video>
<video id="wsflv" muted playsinline></video>
<video id="hls" muted playsinline></video>
<video id="dash" muted playsinline></video>
<script>
window.failures = [];
window.notes = [];
function fail(name, text) { window.failures.push(name + ": " + text); }
function watch(name, video) {
  video.addEventListener("error", () => fail(name, "video error " + (video.error && video.error.message)));
}
window.startPlayers = function (urls) {
  for (const name of ["flv", "wsflv"]) {
    const video = document.getElementById(name);
    watch(name, video);
    const player = mpegts.createPlayer({type: "flv", isLive: true, url: urls[name]},
                                       {enableWorker: false, lazyLoad: false, liveBufferLatencyChasing: false});
    player.on(mpegts.Events.ERROR, (type, detail, info) => fail(name, type + " " + detail + " " + JSON.stringify(info)));
    player.attachMediaElement(video);
    player.load();
    video.play().catch(e => window.notes.push(name + " play: " + e));
  }
  const hlsVideo = document.getElementById("hls");
  watch("hls", hlsVideo);
  const hls = new Hls({});
  hls.on(Hls.Events.ERROR, (event, data) => {
    if (data.fatal) fail("hls", data.type + " " + data.details);
    else window.notes.push("hls (not fatal): " + data.details);
  });
  hls.loadSource(urls.hls);
  hls.attachMedia(hlsVideo);
  hlsVideo.play().catch(e => window.notes.push("hls play: " + e));
  const dashVideo = document.getElementById("dash");
  watch("dash", dashVideo);
  const dash = dashjs.MediaPlayer().create();
  dash.on(dashjs.MediaPlayer.events.ERROR, e => fail("dash", JSON.stringify(e.error || e)));
  dash.initialize(dashVideo, urls.dash, true);
};
window.report = function () {
  const out = {};
  for (const name of ["flv", "wsflv", "hls", "dash"]) {
    const video = document.getElementById(name);
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : {totalVideoFrames: -1};
    out[name] = {time: video.currentTime, frames: quality.totalVideoFrames};
  }
  out.failures = window.failures;
  out.notes = window.notes.slice(0, 20);
  return out;
};
</script></body></html>
"""


def install_players(source):
    """Path of tests/node_modules with the pinned players, or None and why."""
    tests = os.path.join(source, "tests")
    modules = os.path.join(tests, "node_modules")
    if all(os.path.exists(os.path.join(modules, p)) for p in PLAYERS.values()):
        return modules, ""
    npm = shutil.which("npm")
    if npm is None:
        return None, "npm is not installed"
    lock = os.path.exists(os.path.join(tests, "package-lock.json"))
    try:
        out = subprocess.run([npm, "ci" if lock else "install", "--no-audit", "--no-fund", "--ignore-scripts"],
                             cwd=tests, capture_output=True, text=True, timeout=110)
    except subprocess.TimeoutExpired:
        return None, "npm did not finish within 110 s"
    if out.returncode != 0:
        return None, "npm could not install the players: " + out.stderr[-500:]
    return modules, ""


class page_server:
    """Serves the page and the players from a folder on its own origin."""

    def __init__(self, folder):
        handler = functools.partial(quiet_handler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class quiet_handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    args = h.parse_args()
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: python3-selenium is not installed")
        return 0
    if not os.path.exists("/usr/bin/chromium") or not os.path.exists("/usr/bin/chromedriver"):
        print("skipped: chromium or chromedriver is not installed")
        return 0
    modules, why = install_players(args.source)
    if modules is None:
        print("skipped: " + why)
        return 0

    rtmp_port = h.free_port()
    config = ("<config><rtmp><port>%d</port><hasflv>true</hasflv><hashls>true</hashls><hasdash>true</hasdash>"
              "</rtmp><http><hlsduration>1</hlsduration><hlssegment>3</hlssegment><dashduration>1</dashduration>"
              "</http></config>" % rtmp_port)
    with h.Velmora(args.velmora, config) as v, tempfile.TemporaryDirectory() as tmp:
        pub = None
        driver = None
        server = None
        try:
            clip = r.make_clip(tmp, seconds=60, rate=25, gop=25)
            site = os.path.join(tmp, "site")
            os.mkdir(site)
            for name, relative in PLAYERS.items():
                shutil.copy(os.path.join(modules, relative), os.path.join(site, name))
            with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
                f.write(PAGE)
            server = page_server(site)

            v.start()
            v.wait_port(rtmp_port)
            v.wait_port(v.http_port)
            # Timestamps that start at 500 s, as many encoders send them.
            pub = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", clip, "-c", "copy",
                                    "-output_ts_offset", "500", "-f", "flv",
                                    "rtmp://127.0.0.1:%d/live/cam1" % rtmp_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            live = os.path.join(v.dir, "live", "127.0.0.1", "cam1")
            assert r.wait_for(lambda: os.path.exists(os.path.join(live, "live.m3u8")) and
                              os.path.exists(os.path.join(live, "live.mpd")), 30, step=0.2), v.output()[-3000:]

            driver = start_browser(os.path.join(tmp, "profile"))
            driver.set_script_timeout(10)
            driver.get("http://127.0.0.1:%d/index.html" % server.port)
            supported = driver.execute_script(
                "return window.MediaSource && MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.42E01E\"');")
            if not supported:
                print("skipped: this chromium cannot play H.264 through Media Source Extensions")
                return 0
            base = "localhost:%d/live/cam1" % v.http_port
            driver.execute_script("window.startPlayers(arguments[0]);", {
                "flv": "http://" + base + ".flv", "wsflv": "ws://" + base + ".flv",
                "hls": "http://" + base + ".m3u8", "dash": "http://" + base + ".mpd"})

            # Every player has begun once its clock moved.
            started = {}
            deadline = time.time() + 30
            while time.time() < deadline and len(started) < 4:
                state = driver.execute_script("return window.report();")
                assert not state["failures"], json.dumps(state, indent=1)
                for name in ("flv", "wsflv", "hls", "dash"):
                    if name not in started and state[name]["time"] > 0:
                        started[name] = state[name]["time"]
                time.sleep(0.5)
            state = driver.execute_script("return window.report();")
            assert len(started) == 4, "players that never started: %s\n%s\n%s" % (
                sorted(set(("flv", "wsflv", "hls", "dash")) - set(started)), json.dumps(state, indent=1),
                v.output()[-2000:])

            time.sleep(10)
            state = driver.execute_script("return window.report();")
            print(json.dumps(state, indent=1))
            assert not state["failures"], state["failures"]
            for name, first in started.items():
                advanced = state[name]["time"] - first
                assert advanced >= 5, "%s advanced only %.2f s in 10 s" % (name, advanced)
                assert state[name]["frames"] > 0, "%s decoded no frame" % name

            assert pub.poll() is None, "the publisher ended early: %r" % pub.stderr.read()
            driver.quit()
            driver = None
            pub.kill()
            pub.wait()
            r.assert_clean_stop(v)
        finally:
            if driver is not None:
                driver.quit()
            if server is not None:
                server.close()
            if pub is not None and pub.poll() is None:
                pub.kill()
                pub.wait()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
