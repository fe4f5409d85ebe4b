// The forward's publish client against ffmpeg listening as an RTMP server:
// a clip made at test time is published tag by tag (with the stream's shared
// encoding attached, as the application hands it over) and the file ffmpeg
// records from it must hold the same streams and packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/rtmp_pusher.h"
#include "support/loopback.h"

namespace {

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

bool have_ffmpeg() { return shell("command -v ffmpeg && command -v ffprobe").find("ffprobe") != std::string::npos; }

using test_support::free_port;

struct flv_tag {
  uint8_t type;
  uint32_t timestamp;
  std::string body;
};

// The tags of an FLV file (header and tag framing checked as read).
bool read_flv(const std::string& path, std::vector<flv_tag>& tags) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return false;
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(file[i])); };
  size_t pos = 13;
  while (pos + 11 <= file.size()) {
    const uint32_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
    const uint32_t ts = (u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6)) | u8(pos + 7) << 24;
    if (pos + 11 + size + 4 > file.size()) return false;
    tags.push_back({static_cast<uint8_t>(u8(pos)), ts, file.substr(pos + 11, size)});
    pos += 11 + size + 4;
  }
  return !tags.empty();
}

SharedBuffer* message_of(const flv_tag& tag) {
  SharedBuffer* b = new_shared_buffer();
  b->reserve(static_cast<uint32_t>(tag.body.size()));
  std::memcpy(b->data, tag.body.data(), tag.body.size());
  b->length = static_cast<uint32_t>(tag.body.size());
  b->type = tag.type;
  b->timestamp = tag.timestamp;
  b->state = kBufferMedia;
  Brennick::tcp_send_data* shared = Brennick::new_tcp_send_data();
  shared->add_ref();
  b->encoded = shared;
  b->encode_chunks(shared);
  return b;
}

size_t queued(RTMPPusher& pusher) {
  CAutoLock guard(pusher.output.lock);
  return pusher.output.active_queue().size();
}

}  // namespace

TEST(PusherFfmpeg, PublishedClipIsRecordedByTheTarget) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  char pattern[] = "/tmp/velmora_fwd_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string clip = dir + "/in.flv";
  const std::string out = dir + "/out.flv";
  shell("timeout 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine -c:v libx264 -g 25 -c:a aac -t 2 " + clip + " 2>&1");
  std::vector<flv_tag> tags;
  ASSERT_TRUE(read_flv(clip, tags));

  const RtmpConfig saved = g_rtmp_config;
  g_rtmp_config.fwdtimeout = 5000;
  g_rtmp_config.chunksize = 4096;  // several chunks per key frame
  const uint16_t port = free_port();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/relay/s";
  std::thread listener([&] {
    shell("timeout 30 ffmpeg -hide_banner -loglevel error -y -listen 1 -i " + url + " -c copy " + out + " 2>&1");
  });

  // ffmpeg needs a moment before it listens: retry the connect until then.
  std::unique_ptr<RTMPPusher> pusher;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pusher = std::make_unique<RTMPPusher>(nullptr, false);
    if (pusher->connect("127.0.0.1:" + std::to_string(port), 1000) == 0) break;
    pusher.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(pusher, nullptr);
  AMFObject connect_object;
  connect_object["app"] = AMFValue("live");
  connect_object["tcUrl"] = AMFValue("rtmp://10.9.9.9/live");
  pusher->set_stream_name("cam");
  pusher->set_connect_props(connect_object);
  pusher->set_publish_url(url);
  for (const flv_tag& tag : tags) {
    if (tag.type != 18) continue;
    AMFReader reader(tag.body, "test");
    amf_read(reader);
    const AMFValue metadata = amf_read(reader);
    if (metadata.object_ptr()) pusher->set_metadata(*metadata.object_ptr());
  }
  ASSERT_EQ(pusher->start_publish(), 0);

  for (const flv_tag& tag : tags) {
    if (tag.type != 8 && tag.type != 9) continue;
    SharedBuffer* b = message_of(tag);
    EXPECT_EQ(pusher->send_message(b), 0);
    delete b;
    // Stay below the drop limit of the forward's queue.
    while (queued(*pusher) > 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the queue drain before the connection ends.
  for (int i = 0; i < 200 && queued(*pusher) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pusher->stop();
  listener.join();
  g_rtmp_config = saved;

  const std::string codecs =
      shell("timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out + " 2>&1");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  // Every audio and video frame arrived: the same packet counts as the clip.
  auto counts = [](const std::string& file) {
    return shell("timeout 20 ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of "
                 "csv=p=0 " + file + " 2>&1");
  };
  EXPECT_EQ(counts(out), counts(clip));
  const std::string decoded = shell("timeout 30 ffmpeg -v error -i " + out + " -f null - 2>&1");
  EXPECT_EQ(decoded, "");
  shell("rm -rf " + dir);
}
