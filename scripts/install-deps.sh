#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Idempotent: packages already present are not asked for again, so a second
# run costs a dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libssl-dev libsrtp2-dev libsrt-openssl-dev libosip2-dev libjsoncpp-dev
  libavcodec-dev libavutil-dev libswresample-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg srt-tools curl openssl python3 libxml2-utils xxd gdb sqlite3
  # Real clients the end-to-end tests drive.
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp
  vlc-bin vlc-plugin-base chromium chromium-driver python3-selenium
  python3-aiortc python3-websockets sip-tester tshark xvfb xauth nodejs
  # The desktop front end.
  libgtk-3-dev libayatana-appindicator3-dev
  # A font with the Chinese captions of the window.
  fonts-wqy-microhei
  # The tray test: a private session bus with a stand-in status-notifier host.
  dbus-daemon python3-gi
  # Benchmarks against a reference web server.
  wrk nginx-light
)
# Debian's nodejs comes without npm; a packaged node that bundles npm needs none.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
