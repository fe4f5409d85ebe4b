#!/usr/bin/env bash
# IM service load against `velmora start` (part of `make bench`): echo round
# trips over 64 TCP connections, then a file download over TCP and UDP, by
# bench/im_load.py. Environment: CONNECTIONS (64), DURATION (10), SIZE (64 MB).
set -euo pipefail
build=${1:?usage: bench/load_im.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
free_port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
tcp=$(free_port 1); udp=$(free_port 2); rtmp=$(free_port 1); http=$(free_port 1)
cat > "$work/config.xml" <<XML
<config><rtmp><port>$rtmp</port></rtmp><http><port>$http</port><sport>$(free_port 1)</sport></http>
<rtsp><enable>false</enable></rtsp><srt><enable>false</enable></srt><sip><enable>false</enable></sip>
<ims><tcpport>$tcp</tcpport><udpport>$udp</udpport></ims></config>
XML
cp "$build/desktop/velmora" "$work/velmora"
mkdir -p "$work/ims"
size=${SIZE:-67108864}
head -c "$size" /dev/urandom > "$work/ims/load.bin"
(cd "$work" && exec ./velmora start > "$work/log.txt" 2>&1) &
pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$tcp") 2>/dev/null && break; sleep 0.1; done
/usr/bin/python3 "$here/im_load.py" --tcp "$tcp" --udp "$udp" --pid "$pid" \
  --file load.bin --size "$size" --connections "${CONNECTIONS:-64}" --duration "${DURATION:-10}"
