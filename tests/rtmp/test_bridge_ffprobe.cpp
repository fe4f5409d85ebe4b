// The bridged-publisher harness: H.264 Annex-B and ADTS AAC made by ffmpeg are
// fed frame by frame through put_video/put_audio into a running RTMP service,
// and ffprobe, reading the stream over RTMP, must see h264 and aac with the
// clip's size, frame rate and sample rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/socket_base.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "session_test_util.h"
#include "support/loopback.h"

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, which the later
// asserts on sps, pps, frame count and asc catch.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns everything the command wrote to standard output. If popen fails, the result is empty and
// the final find checks fail, showing an empty output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

using test_support::free_port;

// NAL units of an Annex-B stream, start codes removed.
std::vector<std::string> split_annexb(const std::string& s) {
  std::vector<std::string> units;
  // start stays npos until the first start code is found, so any bytes before that code belong to
  // no unit.
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        units.push_back(s.substr(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it and runs to the end of the input with nothing
  // trimmed.
  if (start != std::string::npos && start < s.size()) units.push_back(s.substr(start));
  return units;
}

std::string be32(uint32_t v) { return rtmp_test::be(v, 4); }

// One frame in send order. video chooses put_video or put_audio, key marks an IDR slice, and dts
// is milliseconds from the start of one pass.
struct frame {
  bool video;
  bool key;
  int64_t dts;
  std::string data;
};

}  // namespace

TEST(BridgeHarness, FfprobeSeesBridgedStream) {
  // Skips instead of failing, since both the clip and the check need the tools.
  if (system("ffmpeg -version >/dev/null 2>&1") != 0 || system("ffprobe -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // mkdtemp fills in the XXXXXX in place, so folder_template holds the real directory name
  // afterwards.
  char folder_template[] = "/tmp/velmora-bridge-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string h264 = folder + "/v.h264", adts = folder + "/a.aac";
  // The video is three seconds at 352x288 and 25 fps, with no B-frames, so decode order is display
  // order and pts can equal dts. The audio is three seconds of a 44100 Hz sine as ADTS.
  ASSERT_EQ(
      system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 3 -c:v libx264 "
              "-preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -f h264 " +
              h264 + " && ffmpeg -loglevel error -y -f lavfi -i sine=sample_rate=44100 -t 3 -c:a aac -f adts " + adts)
                 .c_str()),
      0);

  // Video: SPS/PPS into a configuration record, each slice one frame of
  // length-prefixed units.
  std::vector<frame> frames;
  std::string sps, pps, access;
  int64_t video_index = 0;
  for (const std::string& nal : split_annexb(read_all(h264))) {
    // The low five bits of the first byte are the H.264 NAL type: 7 SPS, 8 PPS, 9 access unit
    // delimiter, 5 IDR slice, 1 other slice.
    const int type = nal[0] & 0x1F;
    if (type == 7) sps = nal;
    if (type == 8) pps = nal;
    // Parameter sets travel only in the configuration record, and delimiters are dropped. Any
    // other unit, such as SEI, is length-prefixed and held until the next slice closes the frame.
    if (type == 7 || type == 8 || type == 9) continue;
    access += be32(static_cast<uint32_t>(nal.size())) + nal;
    if (type == 1 || type == 5) {
      // Video frames are 40 ms apart for 25 fps, so the fourth frame gets dts 3 * 40 = 120.
      frames.push_back({true, type == 5, video_index++ * 40, access});
      access.clear();
    }
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  ASSERT_GT(frames.size(), 50u);
  // This is the AVCDecoderConfigurationRecord. It holds version 1 and the profile, compatibility
  // and level bytes copied from the SPS. Then 0xff for four-byte NAL lengths, matching be32 above,
  // and 0xe1 for one SPS. Last come the SPS and one PPS, each after a 16-bit length.
  std::string avcc = std::string("\x01", 1) + sps.substr(1, 3) + "\xff\xe1" + rtmp_test::be(sps.size(), 2) + sps +
                     "\x01" + rtmp_test::be(pps.size(), 2) + pps;

  // Audio: ADTS headers give the AudioSpecificConfig; the raw frames follow.
  const std::string aac = read_all(adts);
  std::string asc;
  int64_t audio_index = 0;
  // The 13-bit ADTS length counts the header too. The header is 7 bytes when the protection-absent
  // bit is set and 9 when a CRC follows.
  for (size_t pos = 0; pos + 7 <= aac.size();) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(aac.data()) + pos;
    ASSERT_EQ(p[0], 0xFF);
    const size_t length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    const size_t header = (p[1] & 1) ? 7 : 9;
    // This also stops on a zero or too-short length, which would never advance pos or would
    // underflow length - header.
    ASSERT_GE(length, header);
    if (asc.empty()) {
      // The AudioSpecificConfig packs object type (profile + 1) in 5 bits, then the 4-bit sampling
      // index and the 3-bit channel count. For example, profile 1, index 4 and one channel give
      // 0x12 0x08. Only the first frame's header is used.
      const int profile = p[2] >> 6, index = (p[2] >> 2) & 15, channels = ((p[2] & 1) << 2) | (p[3] >> 6);
      asc.push_back(static_cast<char>((profile + 1) << 3 | index >> 1));
      asc.push_back(static_cast<char>((index & 1) << 7 | channels << 3));
    }
    // Each AAC frame is 1024 samples, so at 44100 Hz frame 3 gets 3 * 1024 * 1000 / 44100 = 69 ms
    // after integer division.
    frames.push_back({false, false, audio_index++ * 1024 * 1000 / 44100, aac.substr(pos + header, length - header)});
    pos += length;
  }
  ASSERT_EQ(asc.size(), 2u);
  // stable_sort keeps video ahead of audio on equal dts, since all video was pushed first. At dts
  // 0, for example, the key frame goes before the first audio frame.
  std::stable_sort(frames.begin(), frames.end(), [](const frame& a, const frame& b) { return a.dts < b.dts; });

  ResetConfig();
  net_startup();
  const uint16_t port = free_port();
  g_rtmp_config.port = port;
  g_rtmp_config.ip = "127.0.0.1";
  // The real service listens on a free loopback port. An empty wide string means it started.
  ASSERT_EQ(start_rtmp_service(), L"");

  RTMPBridgeSession bridge;
  // The RTSP source path live/bridge is the path ffprobe later asks for over RTMP.
  bridge.set_source(stream_source(kSourceRtsp, "rtsp://127.0.0.1/live/bridge"),
                    StreamUrl("rtsp://127.0.0.1/live/bridge"));
  bridge.set_video_codec(0);
  bridge.set_audio_codec(12);
  ASSERT_EQ(bridge.publish(), kAdmitOk);

  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/bridge";
  // ffprobe runs on its own thread, starting 300 ms after launch. timeout caps it at 20 s, and
  // stderr is merged so its errors appear in the failure message.
  auto probe = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run(
        "timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate "
        "-of csv=p=0 " +
        url + " 2>&1");
  });

  // Video sequence header: key frame 1 and codec 7 as in the later frames, packet type 0, and zero
  // timestamps.
  rtmp_video_hdr config{1, 7, 0, 0, 0};
  ASSERT_TRUE(
      bridge.put_video(reinterpret_cast<const uint8_t*>(avcc.data()), static_cast<uint32_t>(avcc.size()), config));
  rtmp_audio_hdr header{10, 3, 1, 0, 0, 0, 0};
  // The two-byte AudioSpecificConfig goes out as packet type 0 before any raw AAC frame.
  ASSERT_TRUE(bridge.put_audio(reinterpret_cast<const uint8_t*>(asc.data()), 2, header));
  // The clip loops until ffprobe has its answer: on a loaded machine ffprobe
  // may start later than the three seconds one pass lasts.
  // A whole number of video frame periods past the last frame of either
  // kind: a loop whose video step is not 40 ms makes ffprobe guess 50 fps.
  const int64_t pass_ms = (frames.back().dts / 40 + 1) * 40;
  // Every frame waits for begin plus its own dts, so lateness in one frame does not add up over
  // later frames.
  const auto begin = std::chrono::steady_clock::now();
  // Passes repeat until ffprobe has returned or eight passes have run. Each pass shifts every dts
  // by a whole pass, so timestamps keep rising.
  for (int64_t offset = 0;
       probe.wait_for(std::chrono::seconds(0)) != std::future_status::ready && offset < 8 * pass_ms;
       offset += pass_ms) {
    for (const frame& f : frames) {
      const int64_t dts = f.dts + offset;
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(dts));
      if (f.video) {
        // Key frames get frame type 1 and others 2. pts equals dts because the clip has no
        // B-frames.
        rtmp_video_hdr hdr{static_cast<uint8_t>(f.key ? 1 : 2), 7, 1, dts, dts};
        EXPECT_TRUE(bridge.put_video(reinterpret_cast<const uint8_t*>(f.data.data()),
                                     static_cast<uint32_t>(f.data.size()), hdr));
      } else {
        rtmp_audio_hdr hdr{10, 3, 1, 0, 1, dts, dts};
        EXPECT_TRUE(bridge.put_audio(reinterpret_cast<const uint8_t*>(f.data.data()),
                                     static_cast<uint32_t>(f.data.size()), hdr));
      }
    }
  }
  // get blocks until ffprobe ends, even when the loop stopped after eight passes, which is bounded
  // by the 20 s timeout.
  const std::string out = probe.get();
  // Teardown reverses setup: the publisher first, then the service, then the network layer.
  bridge.unpublish();
  stop_rtmp_service();
  net_cleanup();
  ResetConfig();
  system(("rm -rf " + folder).c_str());

  // The csv rows hold only the requested entries, so these substrings hold the clip's size and
  // 25/1 frame rate, and its sample rate.
  EXPECT_NE(out.find("h264,352,288,25/1"), std::string::npos) << out;
  EXPECT_NE(out.find("aac,44100"), std::string::npos) << out;
}
