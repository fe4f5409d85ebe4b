// Stand-ins for the connections around the stream hub: a session that
// captures every message queued on it (decoded back from its chunk bytes),
// a forward and output stand-in, message builders, and the harness that
// reads an ffmpeg-made FLV file tag by tag into SharedBuffers.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "rtmp/hub_session.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp_test_util.h"

namespace hub_test {

struct captured {
  uint8_t state = 0;
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t csid = 0;
  const void* encoding = nullptr;  // the shared send buffer, for media
  std::string payload;
};

// Decodes one message's chunk bytes (fmt 0 + fmt 3 continuations).
inline bool decode_chunks(const std::string& bytes, uint32_t chunk_size, captured& out) {
  if (bytes.empty()) return false;
  rtmp_test::recording_decoder decoder;
  decoder.in_chunk_size = chunk_size;
  if (decoder.feed(bytes) < 0 || decoder.messages.size() != 1) return false;
  out.csid = static_cast<uint8_t>(bytes[0]) & 0x3F;
  out.payload = decoder.messages[0].payload;
  out.timestamp = decoder.messages[0].timestamp;
  out.type = decoder.messages[0].type;
  return true;
}

class fake_session : public RTMPSession {
 public:
  explicit fake_session(std::string name = "fake", bool socket = true) : name_(std::move(name)), socket_(socket) {
    app_url = "rtmp://127.0.0.1/live";
    stream_name = "cam";
  }

  bool handle_message() override { return false; }  // never receives bytes
  int send_message(SharedBuffer* buffer) override {
    captured c;
    c.state = buffer->state;
    const uint32_t chunk = buffer->state == kBufferMedia ? std::max<uint32_t>(128, g_rtmp_config.chunksize)
                                                         : out_chunk_size;
    std::string bytes;
    if (buffer->encoded && buffer->encoded->len > 0)
      bytes.assign(reinterpret_cast<const char*>(buffer->encoded->data), buffer->encoded->len);
    EXPECT_TRUE(decode_chunks(bytes, chunk, c)) << name_;
    if (buffer->state == kBufferMedia) c.encoding = buffer->encoded;
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(c);
    return 0;
  }
  std::string describe(std::string& text, bool) override {
    text = "rtmp-player(obj: " + name_ + ")";
    return text;
  }
  bool has_socket() const override { return socket_; }
  void close_session() override { ++closes; }
  void check_max_idle() override { ++idle_checks; }
  std::string peer_address_text() const override { return "127.0.0.1:50000"; }
  std::string uptime_text() const override { return "00:00:01"; }

  std::vector<captured> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return messages;
  }
  size_t media_count() {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (auto& m : messages) n += m.state == kBufferMedia;
    return n;
  }

  std::mutex lock;
  std::vector<captured> messages;
  int closes = 0;
  int idle_checks = 0;

 private:
  std::string name_;
  bool socket_;
};

// A forward that is connected and publishing; captures like a session.
class fake_forward : public RTMPForwardBase {
 public:
  bool handle_message() override { return false; }
  int send_message(SharedBuffer* buffer) override {
    captured c;
    c.state = buffer->state;
    const uint32_t chunk = buffer->state == kBufferMedia ? std::max<uint32_t>(128, g_rtmp_config.chunksize)
                                                         : out_chunk_size;
    std::string bytes(reinterpret_cast<const char*>(buffer->encoded->data), buffer->encoded->len);
    EXPECT_TRUE(decode_chunks(bytes, chunk, c));
    messages.push_back(c);
    return 0;
  }
  std::string describe(std::string& text, bool) override { return text = "rtmp-forward(obj: fake)"; }
  bool is_closed() override { return closed_flag; }
  bool is_publishing() override { return publishing; }
  void stop() override { ++stops; }
  bool matches(const forward_task& task) override { return task.target == target; }
  forward_task make_task() override {
    forward_task task;
    task.target = target;
    return task;
  }
  std::vector<captured> messages;
  bool closed_flag = false;
  bool publishing = true;
  int stops = 0;
  std::string target = "10.0.0.1";
};

// ---- message builders ----

using rtmp_test::make_message;

inline std::string avc_header(char variant = 0x42) {
  // FLV AVC sequence header: tag header, then an avcC with one SPS and PPS.
  std::string s = std::string("\x17\x00\x00\x00\x00", 5);
  s += std::string("\x01", 1) + variant + std::string("\x00\x1e\xff\xe1\x00\x04\x67", 7) + variant +
       std::string("\x00\x1e\x01\x00\x02\x68\xce", 7);
  return s;
}
inline std::string aac_header(char second = 0x10) { return std::string("\xaf\x00\x12", 3) + second; }
inline std::string aac_frame(char tag) { return std::string("\xaf\x01\x21", 3) + tag; }
inline std::string key_frame(char tag) { return std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x01", 9) + tag; }
inline std::string inter_frame(char tag) { return std::string("\x27\x01\x00\x00\x00\x00\x00\x00\x01", 9) + tag; }

// ---- the FLV harness ----

struct flv_tag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::string body;
};

// A small FLV clip made by ffmpeg (H.264 with a key frame every 25 frames,
// AAC); empty when ffmpeg is missing or fails.
inline std::string make_flv_clip(const std::string& name, int seconds = 2) {
  // One file per process: CTest runs test cases as parallel processes.
  const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + name;
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100 -c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -t " +
      std::to_string(seconds) + " -f flv '" + path + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::string();
  return path;
}

inline std::vector<flv_tag> read_flv(const std::string& path) {
  std::vector<flv_tag> tags;
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) return tags;
  auto u = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  };
  size_t pos = u(5, 4) + 4;
  while (pos + 11 <= data.size()) {
    flv_tag tag;
    tag.type = static_cast<uint8_t>(data[pos]) & 0x1F;
    const uint32_t size = u(pos + 1, 3);
    tag.timestamp = u(pos + 4, 3) | static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 7])) << 24;
    if (pos + 11 + size + 4 > data.size()) break;
    tag.body = data.substr(pos + 11, size);
    tags.push_back(std::move(tag));
    pos += 11 + size + 4;
  }
  return tags;
}

// Reads the "onMetaData" object of a script tag into an AMF object.
inline AMFObject flv_metadata(const flv_tag& tag) {
  AMFReader reader(tag.body, "test");
  AMFValue name = amf_read(reader);
  AMFValue value = amf_read(reader);
  const AMFObject* object = value.object_ptr();
  return object ? *object : AMFObject();
}

}  // namespace hub_test
