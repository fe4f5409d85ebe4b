// The forward's publish client against a scripted server (handshake bytes,
// the command exchange, refusals, peer control messages, per-connection
// encoding) and against ffmpeg listening as a real RTMP server.
#include "rtmp/rtmp_pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <fstream>

#include "foundation/config.h"
#include "net/tls_context.h"
#include "test_pusher_server.h"

using pusher_test::received;
using pusher_test::script_server;

namespace {

// Restores the configuration values a test changes.
class config_guard {
 public:
  // Both configuration structs are copied when the guard is built and written back when it is
  // destroyed, so a test may change g_rtmp_config and g_center_config freely.
  config_guard() : rtmp_(g_rtmp_config), center_(g_center_config) {}
  ~config_guard() {
    g_rtmp_config = rtmp_;
    g_center_config = center_;
  }

 private:
  RtmpConfig rtmp_;
  CenterConfig center_;
};

// Builds a buffer the way the stream hands media to its outputs: the payload is copied and the
// type, timestamp and media state are set. With shared_encoding, chunks encoded for message stream
// 1 are attached as well, so the tests can check that the pusher still delivers on the stream id
// its own target assigned.
SharedBuffer* media_message(uint8_t type, uint32_t timestamp, const std::string& payload, bool shared_encoding) {
  SharedBuffer* b = new_shared_buffer();
  b->reserve(static_cast<uint32_t>(payload.size()));
  std::memcpy(b->data, payload.data(), payload.size());
  b->length = static_cast<uint32_t>(payload.size());
  b->type = type;
  b->timestamp = timestamp;
  b->state = kBufferMedia;
  if (shared_encoding) {
    // What the stream application attaches for its players: message stream 1.
    Brennick::tcp_send_data* encoded = Brennick::new_tcp_send_data();
    encoded->add_ref();
    b->encoded = encoded;
    b->encode_chunks(encoded);
  }
  return b;
}

// An FLV video body: 0x17 is a key frame with the AVC codec and 0x01 an AVC NALU packet. These are
// followed by a three-byte zero composition time and n filler bytes.
std::string key_frame(size_t n) {
  std::string p = "\x17\x01";
  p += std::string(3, '\0');
  p += std::string(n, '\x5a');
  return p;
}

std::string inter_frame(size_t n) {
  // The same layout as key_frame, but 0x27 marks an inter frame.
  std::string p = "\x27\x01";
  p += std::string(3, '\0');
  p += std::string(n, '\x33');
  return p;
}

// The publisher's connect properties that the pusher starts from. A later test shows app and tcUrl
// being replaced while flashVer passes through.
AMFObject publisher_connect_object() {
  AMFObject object;
  object["app"] = AMFValue("live");
  object["tcUrl"] = AMFValue("rtmp://10.1.1.1/live");
  object["flashVer"] = AMFValue("FMLE/3.0");
  return object;
}

// A pusher connected and publishing to the server, fwdtimeout kept short.
struct publishing {
  // Connects with a 2000 ms limit and starts publishing only if connect returned 0. The results
  // start at -1, so a test can tell which step failed. A non-empty url sets the publish URL that
  // rewrites the application and stream name.
  explicit publishing(script_server& server, const std::string& url = "") : pusher(nullptr, false) {
    pusher.set_stream_name("cam");
    pusher.set_connect_props(publisher_connect_object());
    AMFObject metadata;
    metadata["width"] = AMFValue::number(320);
    pusher.set_metadata(metadata);
    if (!url.empty()) pusher.set_publish_url(url);
    connect_result = pusher.connect(server.target(), 2000);
    if (connect_result == 0) publish_result = pusher.start_publish();
  }
  RTMPPusher pusher;
  int connect_result = -1;
  int publish_result = -1;
};

// Polls every 2 ms until the deadline, then checks once more, so a condition that turns true right
// at the deadline still counts.
bool rtmp_test_wait(const std::function<bool()>& condition, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace


// A plain handshake: C1 must be 1536 bytes with the expected leading bytes, and C2 must echo S1.
// Afterwards the pusher is in the message state and reports the target it was given.
TEST(Pusher, HandshakeBlocks) {
  config_guard config;
  script_server server;
  server.start();
  RTMPPusher pusher(nullptr, false);
  ASSERT_EQ(pusher.connect(server.target(), 2000), 0);
  ASSERT_TRUE(server.wait_for([&] { return server.handshake_seen.load(); }));
  ASSERT_EQ(server.c1.size(), 1536u);
  EXPECT_EQ(server.c1.substr(0, 8), std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(server.c2, server.s1);  // C2 echoes S1
  EXPECT_EQ(pusher.state(), RTMPPusher::kStateMessages);
  EXPECT_EQ(pusher.target(), server.target());
  pusher.stop();
}

// The server answers with a version byte other than the plain one. connect fails with 102 and the
// error text, and the pusher does not publish.
TEST(Pusher, EncryptedHandshakeIsRefused) {
  config_guard config;
  g_rtmp_config.fwdtimeout = 400;
  script_server server;
  server.s0 = 6;
  server.start();
  RTMPPusher pusher(nullptr, false);
  EXPECT_EQ(pusher.connect(server.target(), 2000), 102);
  EXPECT_EQ(pusher.error_text, "only plaintext handshake supported");
  EXPECT_FALSE(pusher.is_publishing());
}

// A socket bound to port 0 gets a port chosen by the kernel, which getsockname reads back. Because
// nothing listens on it, the connection is refused at once, and connect must return 102 well
// before its 2000 ms limit.
TEST(Pusher, UnreachableTargetFailsAtOnce) {
  config_guard config;
  // Bound, never listening: refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  RTMPPusher pusher(nullptr, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pusher.connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 2000), 102);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  close(fd);
}

// A target without a port is stored as host:1935. describe fills text and also returns text that
// starts with "rtmp-forward(obj: ".
TEST(Pusher, TargetWithoutPortGetsTheDefault) {
  config_guard config;
  // Whether or not something answers on 1935 here, only the stored target
  // counts; the short step wait bounds the try.
  g_rtmp_config.fwdtimeout = 50;
  RTMPPusher pusher(nullptr, false);
  pusher.connect("127.0.0.1", 200);
  EXPECT_EQ(pusher.target(), "127.0.0.1:1935");
  std::string text;
  EXPECT_EQ(pusher.describe(text, false).find("rtmp-forward(obj: "), 0u);
  EXPECT_NE(text.find(", ip: 127.0.0.1:1935)"), std::string::npos);
}

// The server assigns message stream 3, and the publish URL rewrites the application to "relay" and
// the stream name to "out1". The server waits until the metadata has arrived, so every earlier
// command has been recorded before the checks run.
TEST(Pusher, PublishExchangeWithAssignedStreamId) {
  config_guard config;
  g_rtmp_config.port = 1937;
  g_rtmp_config.chunksize = 4096;
  g_center_config.id = "edge-7";
  script_server server;
  server.assigned_stream = 3;
  server.start();
  publishing p(server, "rtmp://example.org:1935/relay/out1");
  ASSERT_EQ(p.connect_result, 0);
  ASSERT_EQ(p.publish_result, 0);
  EXPECT_TRUE(p.pusher.is_publishing());
  EXPECT_EQ(p.pusher.stream_id, 3u);
  ASSERT_TRUE(server.wait_for([&] { return server.find_command(server.messages(), "@setDataFrame") != std::nullopt; }));

  const std::vector<received> all = server.messages();
  std::vector<std::string> order;
  // Type 20 is the AMF0 command message, so this lists the commands in the order they were sent.
  for (const received& m : all)
    if (m.type == 20) order.push_back(m.command);
  const std::vector<std::string> expected = {"connect", "releaseStream", "FCPublish", "createStream", "_checkbw",
                                             "publish"};
  EXPECT_EQ(order, expected);

  // Set Chunk Size right after the connect answer, then used.
  std::vector<received> sizes = server.of_type(1);
  ASSERT_EQ(sizes.size(), 1u);
  // 4096 written as four big-endian bytes; the pusher also keeps it as its outgoing chunk size.
  EXPECT_EQ(sizes[0].payload, std::string("\x00\x00\x10\x00", 4));
  EXPECT_EQ(p.pusher.out_chunk_size, 4096u);

  // connect on stream 0 with the rewritten application and the loop marker.
  std::optional<received> connect = server.find_command(all, "connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->stream_id, 0u);
  // A connect payload holds the command name, the transaction id and then the properties object;
  // the first two reads skip the name and the id.
  AMFReader reader(connect->payload, "test");
  amf_read(reader);
  amf_read(reader);
  const AMFValue props = amf_read(reader);
  ASSERT_NE(props.object_ptr(), nullptr);
  EXPECT_EQ(amf_get(*props.object_ptr(), "app").as_string(), "relay");
  EXPECT_EQ(amf_get(*props.object_ptr(), "tcUrl").as_string(), "rtmp://example.org:1935/relay");
  // corvane carries the configured listen port as text, and center_id carries the configured id.
  EXPECT_EQ(amf_get(*props.object_ptr(), "corvane").as_string(), "1937");
  EXPECT_EQ(amf_get(*props.object_ptr(), "center_id").as_string(), "edge-7");
  EXPECT_EQ(amf_get(*props.object_ptr(), "flashVer").as_string(), "FMLE/3.0");

  // publish and metadata on the stream the server assigned.
  std::optional<received> publish = server.find_command(all, "publish");
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->stream_id, 3u);
  AMFReader publish_reader(publish->payload, "test");
  // The three reads skip the command name, the transaction id and the null, leaving the stream
  // name and then the publish type.
  for (int i = 0; i < 3; ++i) amf_read(publish_reader);
  EXPECT_EQ(amf_read(publish_reader).as_string(), "out1");
  EXPECT_EQ(amf_read(publish_reader).as_string(), "live");
  std::optional<received> metadata = server.find_command(all, "@setDataFrame");
  ASSERT_TRUE(metadata);
  // Type 18 is the AMF0 data message that carries @setDataFrame.
  EXPECT_EQ(metadata->type, 18);
  EXPECT_EQ(metadata->stream_id, 3u);
  p.pusher.stop();
}

TEST(Pusher, TcUrlSchemeFollowsTheConnection) {
  config_guard config;
  script_server server;
  server.start();
  RTMPPusher pusher(nullptr, false);
  AMFObject object = publisher_connect_object();
  object["tcUrl"] = AMFValue("rtmps://10.1.1.1/live");
  pusher.set_connect_props(object);
  pusher.set_stream_name("cam");
  ASSERT_EQ(pusher.connect(server.target(), 2000), 0);
  ASSERT_EQ(pusher.start_publish(), 0);
  std::optional<received> connect = server.find_command(server.messages(), "connect");
  ASSERT_TRUE(connect);
  AMFReader reader(connect->payload, "test");
  amf_read(reader);
  amf_read(reader);
  EXPECT_EQ(amf_get(*amf_read(reader).object_ptr(), "tcUrl").as_string(), "rtmp://10.1.1.1/live");
  pusher.stop();
}

// Only "NetStream.Publish.Start" means published: every other status is a
// refusal that closes the connection, so that the task is retried.
TEST(Pusher, OnlyPublishStartCountsAsPublished) {
  // The empty code with level "status" shows that the level alone is not enough to count as
  // published.
  const struct {
    const char* code;
    const char* level;
    bool published;
  } cases[] = {
      {"NetStream.Publish.Start", "status", true},
      {"NetStream.Publish.BadName", "error", false},
      {"NetStream.Publish.Failed", "error", false},
      {"NetStream.Publish.Denied", "error", false},
      {"", "status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    config_guard config;
    g_rtmp_config.fwdtimeout = 3000;
    script_server server;
    server.status_code = c.code;
    server.status_level = c.level;
    server.start();
    publishing p(server);
    ASSERT_EQ(p.connect_result, 0);
    // 112 is the publish failure result, the same one the time-out gives below.
    EXPECT_EQ(p.publish_result, c.published ? 0 : 112);
    EXPECT_EQ(p.pusher.is_publishing(), c.published);
    EXPECT_EQ(p.pusher.is_closed(), !c.published);
    if (!c.published) {
      // Refused at once, not after the time-out; nothing media-like went out.
      EXPECT_NE(p.pusher.error_text.find("publish refused"), std::string::npos);
      // After a refusal, send_message returns a negative value.
      SharedBuffer* b = media_message(9, 40, key_frame(10), false);
      EXPECT_LT(p.pusher.send_message(b), 0);
      delete b;
      EXPECT_FALSE(server.find_command(server.messages(), "@setDataFrame"));
    }
    p.pusher.stop();
  }
}

// The server never answers publish. With fwdtimeout at 150 ms, start_publish gives up with the
// same 112 as a refusal.
TEST(Pusher, UnansweredPublishTimesOut) {
  config_guard config;
  g_rtmp_config.fwdtimeout = 150;
  script_server server;
  server.answer_publish = false;
  server.start();
  publishing p(server);
  ASSERT_EQ(p.connect_result, 0);
  EXPECT_EQ(p.publish_result, 112);
  EXPECT_FALSE(p.pusher.is_publishing());
}

// The server never answers connect, so the pusher never reaches publishing. send_message returns
// -2 for audio and for video, and the output queue stays empty.
TEST(Pusher, MediaBeforePublishIsRefused) {
  config_guard config;
  script_server server;
  server.answer_connect = false;
  server.start();
  RTMPPusher pusher(nullptr, false);
  ASSERT_EQ(pusher.connect(server.target(), 2000), 0);
  for (uint8_t type : {uint8_t(8), uint8_t(9)}) {
    SharedBuffer* b = media_message(type, 0, type == 9 ? key_frame(8) : std::string("\xaf\x01\x01\x02", 4), true);
    EXPECT_EQ(pusher.send_message(b), -2);
    delete b;
  }
  EXPECT_TRUE(pusher.output.active_queue().empty());
  pusher.stop();
}

// The peer's Set Chunk Size must be usable: 0 would stall the decoder on
// empty chunks, the top bit is reserved.
TEST(Pusher, BadPeerChunkSizeClosesTheConnection) {
  // A size of 0 is refused, and so is any size with the top bit set. Sizes from 1 up to 0x7FFFFFFF
  // are accepted.
  const struct {
    uint32_t size;
    bool accepted;
  } cases[] = {{0, false}, {0x80000000u, false}, {0xFFFFFFFFu, false}, {1, true}, {4096, true},
               {0x7FFFFFFFu, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    config_guard config;
    script_server server;
    server.start();
    publishing p(server);
    ASSERT_EQ(p.publish_result, 0);
    server.send(1, 0, rtmp_test::be(c.size, 4), 2);
    if (c.accepted) {
      // A ping after it, in chunks of the new size, is answered: the size
      // was taken and the link lives.
      server.out_chunk_size = c.size;
      server.send(4, 0, std::string("\x00\x06\x00\x00\x00\x2a", 6), 2);
      ASSERT_TRUE(server.wait_for([&] { return !server.of_type(4).empty(); }, 3000));
      EXPECT_FALSE(p.pusher.is_closed());
      p.pusher.stop();  // the poll thread has ended: its fields can be read
      EXPECT_EQ(p.pusher.in_chunk_size, c.size);
    } else {
      ASSERT_TRUE(server.wait_for([&] { return p.pusher.is_closed(); }, 3000));
      EXPECT_NE(p.pusher.error_text.find("bad chunk size"), std::string::npos);
      // A refused size leaves the incoming chunk size at the default of 128.
      EXPECT_EQ(p.pusher.in_chunk_size, 128u);
    }
    p.pusher.stop();
  }
}

TEST(Pusher, ShortControlMessagesCloseTheConnection) {
  // Each case is a control or data message too short or malformed to parse. Each one closes the
  // connection, and the error text names the message and keeps its leading space. Type 22 is
  // refused outright.
  const struct {
    uint8_t type;
    std::string payload;
    const char* error;
  } cases[] = {
      {1, std::string("\x00\x10", 2), " not enough data(set chunk size)"},
      {3, std::string("\x00", 1), " not enough data(acknowledgement)"},
      {4, std::string("\x00", 1), " not enough data(ucme)"},
      {4, std::string("\x00\x06\x00", 3), " not enough data(ucme)"},
      {5, std::string("\x00\x00", 2), " not enough data(ack size)"},
      {18, std::string(), " bad amf meta"},
      {18, std::string("\x00\x40\x00\x00\x00\x00\x00\x00\x00", 9), " bad amf meta"},
      {22, std::string("\x09", 1), " streaming FLV not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    config_guard config;
    script_server server;
    server.start();
    publishing p(server);
    ASSERT_EQ(p.publish_result, 0);
    server.send(c.type, 3, c.payload, 2);
    ASSERT_TRUE(server.wait_for([&] { return p.pusher.is_closed(); }, 3000));
    EXPECT_EQ(p.pusher.error_text, c.error);
  }
}

// After publishing, the server sends a ping request (event 6), a window acknowledgement size (type
// 5) and a set buffer length (event 3). The pusher must answer the ping with event 7 carrying the
// same four bytes, echo the window size and stay open.
TEST(Pusher, AnswersPingAndWindowSize) {
  config_guard config;
  script_server server;
  server.after_publish = [](script_server& s) {
    s.send(4, 0, std::string("\x00\x06\xde\xad\xbe\xef", 6), 2);
    s.send(5, 0, std::string("\x00\x26\x25\xa0", 4), 2);
    s.send(4, 0, std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x00\x10", 10), 2);  // buffer length: ignored
  };
  server.start();
  publishing p(server);
  ASSERT_EQ(p.publish_result, 0);
  ASSERT_TRUE(server.wait_for([&] { return !server.of_type(4).empty() && !server.of_type(5).empty(); }));
  EXPECT_EQ(server.of_type(4)[0].payload, std::string("\x00\x07\xde\xad\xbe\xef", 6));
  EXPECT_EQ(server.of_type(5)[0].payload, std::string("\x00\x26\x25\xa0", 4));
  EXPECT_FALSE(p.pusher.is_closed());
  p.pusher.stop();
}

// A target that answers connect again while the hub sends through the
// forward: the chunk size is re-announced and set on the poll thread while
// another thread encodes with it; every message still arrives whole.
TEST(Pusher, ConnectAnsweredAgainWhileSendingKeepsMessagesWhole) {
  config_guard config;
  // A 4096-byte chunk size lets each text message of about 600 bytes go out in one chunk, while
  // the repeated connect answers touch that size on the poll thread.
  g_rtmp_config.chunksize = 4096;
  script_server server;
  std::atomic<bool> repeated{false};
  server.after_publish = [&repeated](script_server& s) {
    // exchange makes the burst run once, even if after_publish is called again.
    if (repeated.exchange(true)) return;
    AMFObject props;
    // Spread out, so that the answers meet the sends below.
    for (int i = 0; i < 40; ++i) {
      // 40 connect answers, 2 ms apart, so that they overlap the hub thread's sends.
      s.send(20, 0, pusher_test::amf_command("_result", 1, AMFValue(props), AMFValue::null()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  server.start();
  publishing p(server);
  ASSERT_EQ(p.publish_result, 0);
  const std::string body(600, 'x');
  // A second thread sends 400 data messages while the poll thread handles the repeated answers.
  std::thread hub([&] {
    for (int i = 0; i < 400; ++i) {
      std::string payload;
      amf_write_string(payload, "onTextData");
      amf_write_string(payload, body + std::to_string(i));
      p.pusher.send_packet(18, server.assigned_stream, payload, 0, 5);
    }
  });
  hub.join();
  auto texts = [&] {
    size_t n = 0;
    // Only onTextData messages are counted, since the metadata sent at publish is also type 18.
    for (const received& m : server.of_type(18)) n += m.command == "onTextData";
    return n;
  };
  ASSERT_TRUE(server.wait_for([&] { return texts() == 400; })) << texts();
  for (const received& m : server.of_type(18)) {
    if (m.command != "onTextData") continue;
    AMFReader reader(m.payload, "test");
    amf_read(reader);
    // The first 600 characters must be the intact body; the rest is the message index.
    EXPECT_EQ(amf_read(reader).as_string().substr(0, 600), body);
  }
  EXPECT_FALSE(p.pusher.is_closed());
  p.pusher.stop();
}

// Media reaches the target on the message stream the target assigned, with
// its timestamps intact, although the buffers carry the stream's shared
// encoding (message stream 1); a sequence header the application sends with
// send_packet in between does not upset the header compression.
TEST(Pusher, MediaIsEncodedForThisConnection) {
  config_guard config;
  // A chunk size of 128 splits the 300-byte key frame across several chunks.
  g_rtmp_config.chunksize = 128;
  script_server server;
  server.assigned_stream = 5;
  server.start();
  publishing p(server);
  ASSERT_EQ(p.publish_result, 0);

  struct step {
    uint8_t type;
    uint32_t timestamp;
    std::string payload;
  };
  const std::string audio_a("\xaf\x01\x21\x10\x04\x60", 6);
  const std::string audio_b("\xaf\x01\x21\x10\x04\x60\x8c", 7);
  // The steps repeat a timestamp and repeat same-sized audio. Audio at 1046 is followed by video
  // at 1040, and a jump to 8000 is followed by a return to 1200. After each of these changes, the
  // timestamps must still arrive unchanged.
  const std::vector<step> steps = {
      {9, 1000, key_frame(300)},  {8, 1000, audio_a},          {8, 1023, audio_a},
      {8, 1023, audio_a},         {8, 1046, audio_b},          {9, 1040, inter_frame(50)},
      {9, 1080, inter_frame(50)}, {9, 1120, inter_frame(70)},  {9, 8000, key_frame(20)},
      {9, 1200, inter_frame(10)},
  };
  size_t sent = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The header goes out before step 6, so in the received list it sits just before that step's
    // message.
    if (i == 6) {
      // The application's way of sending a (changed) video header.
      p.pusher.send_packet(9, 1, std::string("\x17\x00\x00\x00\x00\x01\x64", 7), 0, 7);
      ++sent;
    }
    SharedBuffer* b = media_message(steps[i].type, steps[i].timestamp, steps[i].payload, true);
    EXPECT_EQ(p.pusher.send_message(b), 0);
    delete b;
    ++sent;
  }
  auto media = [&] {
    std::vector<received> out;
    for (const received& m : server.messages())
      if (m.type == 8 || m.type == 9) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(server.wait_for([&] { return media().size() == sent; }));
  const std::vector<received> got = media();
  size_t k = 0;
  // After the header, k runs one ahead of i.
  for (size_t i = 0; i < steps.size(); ++i, ++k) {
    if (i == 6) {
      EXPECT_EQ(got[k].timestamp, 0u);
      EXPECT_EQ(got[k].stream_id, 5u);
      EXPECT_EQ(got[k].payload.size(), 7u);
      ++k;
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(got[k].type, steps[i].type);
    EXPECT_EQ(got[k].stream_id, 5u);
    EXPECT_EQ(got[k].timestamp, steps[i].timestamp);
    EXPECT_EQ(got[k].payload, steps[i].payload);
  }
  p.pusher.stop();
}

TEST(Pusher, ClosedConnectionRefusesMedia) {
  config_guard config;
  auto server = std::make_unique<script_server>();
  server->start();
  publishing p(*server);
  ASSERT_EQ(p.publish_result, 0);
  // Destroying the server closes the target side, and the pusher must notice it on its own.
  server.reset();  // the target goes away
  ASSERT_TRUE(rtmp_test_wait([&] { return p.pusher.is_closed(); }));
  EXPECT_FALSE(p.pusher.is_publishing());
  SharedBuffer* b = media_message(9, 0, key_frame(4), true);
  // A closed connection gives -1, unlike the -2 returned before publishing.
  EXPECT_EQ(p.pusher.send_message(b), -1);
  delete b;
  int stops = 0;
  // The callback is set after the close, so only the stop calls can trigger it.
  p.pusher.on_stopped = [&](RTMPPusher&) { ++stops; };
  p.pusher.stop();
  p.pusher.stop();  // twice is harmless, the owner hears of it once
  EXPECT_EQ(stops, 1);
}

// make_task records five tries, the TLS flag, the rule kind, the target with its default port and
// the rewrite. app_url is the rewrite without the stream name.
TEST(Pusher, TaskRoundTripAndMatching) {
  config_guard config;
  g_rtmp_config.fwdtimeout = 50;
  RTMPPusher pusher(nullptr, false);
  pusher.connect("127.0.0.1", 100);  // only the stored target matters here
  pusher.set_stream_name("cam");
  pusher.set_rule_kind(kRuleVhost);
  pusher.set_publish_url("rtmp://r.example/app2/cam");
  forward_task task = pusher.make_task();
  EXPECT_EQ(task.tries, 5);
  EXPECT_FALSE(task.rtmps);
  EXPECT_EQ(task.kind, kRuleVhost);
  EXPECT_EQ(task.target, "127.0.0.1:1935");
  EXPECT_EQ(task.rewrite, "rtmp://r.example/app2/cam");
  EXPECT_EQ(pusher.stream_name(), "cam");
  EXPECT_EQ(pusher.app_url(), "rtmp://r.example/app2");

  const struct {
    const char* target;
    const char* rewrite;
    uint8_t kind;
    bool match;
  } cases[] = {
      {"127.0.0.1", "rtmp://r.example/app2", kRuleVhost, true},  // vhost rewrite + stream name
      {"127.0.0.1:1935", "rtmp://r.example:1935/app2", kRuleVhost, true},
      {"127.0.0.1:1935", "rtmp://r.example/app2/cam", kRuleUrl, true},
      {"127.0.0.1:1935", "rtmp://r.example/app2", kRuleUrl, false},
      {"127.0.0.1:1936", "rtmp://r.example/app2", kRuleVhost, false},
      {"127.0.0.1", "", kRuleVhost, false},
      {"127.0.0.1", "rtmp://r.example/app3", kRuleVhost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.rewrite);
    forward_task t;
    t.target = c.target;
    t.rewrite = c.rewrite;
    t.kind = c.kind;
    EXPECT_EQ(pusher.matches(t), c.match);
  }

  // A TLS pusher with no rewrite is aimed at an address that will not answer within 1 ms. A task
  // holding only that target matches it, and its own task carries the TLS flag.
  RTMPPusher plain(nullptr, true);
  plain.connect("10.255.255.1:1", 1);
  forward_task empty;
  empty.target = "10.255.255.1:1";
  EXPECT_TRUE(plain.matches(empty));
  EXPECT_TRUE(plain.make_task().rtmps);
}

// Over TLS the whole exchange runs inside the TLS session, and the tcUrl
// says rtmps:// whatever the publisher's connect object said.
TEST(Pusher, PublishOverTls) {
  config_guard config;
  std::string cert, key;
  if (!pusher_test::make_test_certificate(cert, key)) GTEST_SKIP() << "openssl not available";
  // The SSL library is started before the scope and cleaned up after it, so the server and the
  // pusher are destroyed first.
  ssl_startup();
  {
    script_server server;
    server.tls_cert = cert;
    server.tls_key = key;
    server.start();
    RTMPPusher pusher(nullptr, true);
    pusher.set_stream_name("cam");
    pusher.set_connect_props(publisher_connect_object());  // tcUrl rtmp://
    ASSERT_EQ(pusher.connect(server.target(), 3000), 0);
    ASSERT_EQ(pusher.start_publish(), 0);
    EXPECT_TRUE(server.tls_accepted.load());
    const auto connect = server.find_command(server.messages(), "connect");
    ASSERT_TRUE(connect);
    AMFReader reader(connect->payload, "test");
    amf_read(reader);
    amf_read(reader);
    EXPECT_EQ(amf_get(*amf_read(reader).object_ptr(), "tcUrl").as_string(), "rtmps://10.1.1.1/live");
    // A 5000-byte key frame spans many chunks inside the TLS stream and must come out whole.
    SharedBuffer* b = media_message(9, 40, key_frame(5000), true);
    EXPECT_EQ(pusher.send_message(b), 0);
    delete b;
    ASSERT_TRUE(server.wait_for([&] { return !server.of_type(9).empty(); }));
    EXPECT_EQ(server.of_type(9)[0].payload, key_frame(5000));
    // Stream 3 is expected here, although this test sets no assigned stream.
    EXPECT_EQ(server.of_type(9)[0].stream_id, 3u);
    pusher.stop();
  }
  ssl_cleanup();
}

// Without TLS on the server side the TLS client fails its connect cleanly.
TEST(Pusher, TlsAgainstPlainServerFails) {
  config_guard config;
  // fwdtimeout at 300 ms bounds the failed TLS handshake, which ends with the same 102 as a
  // refused connection.
  g_rtmp_config.fwdtimeout = 300;
  ssl_startup();
  {
    script_server server;
    server.start();
    RTMPPusher pusher(nullptr, true);
    EXPECT_EQ(pusher.connect(server.target(), 1000), 102);
    EXPECT_FALSE(pusher.is_publishing());
  }
  ssl_cleanup();
}
