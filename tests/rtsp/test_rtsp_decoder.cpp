// RTSP message model, stream decoder, interleaved writer and URL helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ring_buffer.h"
#include "net/send_buffer.h"
#include "net/tcp_handler.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_package.h"

namespace {

// Builds an interleaved frame: '$', the channel, then the payload length as two big-endian bytes;
// lengths above 65535 lose their high bits.
std::string frame(uint8_t channel, const std::string& payload) {
  std::string out;
  out.push_back('$');
  out.push_back(static_cast<char>(channel));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  return out + payload;
}

struct decoder_fixture {
  RTSPDecoder decoder;
  decoder_fixture() { decoder.max_header = 8192; }
  // Each call wraps the bytes in a new ring_buffer and returns decode's code; the split tests show
  // that a partial message survives from one call to the next, so the decoder keeps it itself.
  int feed(const std::string& bytes) {
    ring_buffer ring;
    ring.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return decoder.decode(ring);
  }
  // Ownership of each popped message or frame passes to the caller; both return empty once nothing
  // is queued.
  std::unique_ptr<RTSPPackage> message() { return std::unique_ptr<RTSPPackage>(decoder.pop_message()); }
  std::unique_ptr<RTSPTcpData> next_frame() { return std::unique_ptr<RTSPTcpData>(decoder.pop_frame()); }
};

// A handler with no socket and a handleData that does nothing; queued concatenates the bytes of
// every queued send buffer in queue order.
class test_connection : public CTcpHandler {
 public:
  test_connection() : CTcpHandler(-1, false, nullptr) {}
  int handleData() override { return 0; }
  std::string queued() {
    std::string out;
    Brennick::tcp_send_queue& queue = output.active_queue();
    for (size_t i = 0; i < queue.size(); ++i) {
      Brennick::tcp_send_data* buffer = queue.at(i);
      out.append(reinterpret_cast<const char*>(buffer->data), static_cast<size_t>(buffer->len));
    }
    return out;
  }
};

}  // namespace

TEST(RtspDecoder, RequestSplitOverReadsWaitsForHeadAndBody) {
  const std::string request =
      "ANNOUNCE rtsp://h/live/s RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nv=0\r\no=abc";
  decoder_fixture f;
  // Every split point before the last byte needs more; the last completes.
  for (size_t cut = 1; cut < request.size(); ++cut) {
    // A new decoder for each cut, so no state carries over from an earlier split.
    decoder_fixture g;
    // Example: at cut 1 only "A" arrives and the call returns 2023; the second feed brings the
    // rest and returns 0 with one message queued.
    EXPECT_EQ(g.feed(request.substr(0, cut)), 2023) << cut;
    EXPECT_EQ(g.decoder.message_count(), 0u);
    EXPECT_EQ(g.feed(request.substr(cut)), 0) << cut;
    auto m = g.message();
    ASSERT_TRUE(m) << cut;
    EXPECT_EQ(m->body(), "v=0\r\no=abc");
    EXPECT_TRUE(m->is_announce());
  }
}

TEST(RtspDecoder, HeadLimitAndMessagesInOneRead) {
  decoder_fixture f;
  // With a 16-byte limit, a head still waits at 16 bytes, and the 17th byte, with no blank line
  // seen, gives 110.
  f.decoder.max_header = 16;
  EXPECT_EQ(f.feed(std::string(16, 'A')), 2023);  // exactly the limit still waits
  EXPECT_EQ(f.feed("A"), 110);

  decoder_fixture two;
  // Two complete requests in one read are both queued, and they pop in arrival order.
  EXPECT_EQ(two.feed("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"), 0);
  auto first = two.message();
  auto second = two.message();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header("CSeq"), "1");
  EXPECT_EQ(second->header("CSeq"), "2");
  // url(false) returns the asterisk target unchanged.
  EXPECT_EQ(first->url(false), "*");
  EXPECT_TRUE(first->is_request);
  EXPECT_FALSE(two.message());
}

TEST(RtspDecoder, FramesAndMessagesInterleave) {
  decoder_fixture f;
  const std::string payload_a(12, '\x80');
  // A payload holding CR LF CR LF right after a request must stay a frame.
  const std::string payload_b = std::string("\x80\x60\r\n\r\nRTSP", 10) + std::string(20, 'x');
  const std::string bytes = "RECORD rtsp://h/live/s RTSP/1.0\r\nCSeq: 5\r\n\r\n" + frame(0, payload_a) +
                            frame(1, payload_b) + "GET_PARAMETER rtsp://h/live/s RTSP/1.0\r\nCSeq: 6\r\n\r\n" +
                            frame(2, payload_a);
  EXPECT_EQ(f.feed(bytes), 0);
  auto record = f.message();
  auto keep_alive = f.message();
  ASSERT_TRUE(record && keep_alive);
  EXPECT_TRUE(record->is_record());
  EXPECT_TRUE(keep_alive->is_get_parameter());
  const std::vector<std::pair<int, std::string>> expected = {{0, payload_a}, {1, payload_b}, {2, payload_a}};
  // Frames pop in arrival order, and the two requests in between do not disturb them.
  for (const auto& [channel, payload] : expected) {
    auto data = f.next_frame();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->channel, channel);
    // The marker kept with each frame is the '$' byte, 0x24.
    EXPECT_EQ(data->marker, 0x24);
    ASSERT_TRUE(data->packet);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data->packet->data), data->packet->length), payload);
    // frame_bytes rebuilds the whole frame, prefix included, from the stored channel and packet.
    EXPECT_EQ(data->frame_bytes(), frame(static_cast<uint8_t>(channel), payload));
  }
  EXPECT_FALSE(f.next_frame());
  // A frame split after its prefix waits for the payload.
  EXPECT_EQ(f.feed(frame(3, payload_a).substr(0, 6)), 2023);
  EXPECT_EQ(f.feed(frame(3, payload_a).substr(6)), 0);
  EXPECT_TRUE(f.next_frame());
}

TEST(RtspDecoder, FramePayloadLimit) {
  struct row {
    size_t length;
    int result;
  };
  // Payloads up to 1536 bytes are accepted; 1537 and above are refused with 2003.
  for (const row& r : std::vector<row>{{0, 0}, {1536, 0}, {1537, 2003}, {65535, 2003}}) {
    decoder_fixture f;
    EXPECT_EQ(f.feed(frame(0, std::string(r.length, 'p'))), r.result) << r.length;
    // Refused before the payload arrives, so nothing over a frame is buffered.
    decoder_fixture g;
    // Only the four prefix bytes are fed: the length is in the prefix, so the refusal comes before
    // any payload is read.
    if (r.result == 2003) EXPECT_EQ(g.feed(frame(0, std::string(r.length, 'p')).substr(0, 4)), 2003);
  }
}

// Nothing drains the frames of a connection whose consumer has stalled; a
// peer streaming at line rate must not grow the queue without end.
TEST(RtspDecoder, FrameQueueIsBounded) {
  decoder_fixture f;
  std::string burst;
  // Each payload starts with the eight decimal digits of 10000000 + i, so the frames can be told
  // apart after trimming.
  for (size_t i = 0; i < RTSPDecoder::max_queued_frames + 500; ++i) {
    std::string payload(12, 'r');
    payload.replace(0, 8, std::to_string(10000000 + i));
    burst += frame(0, payload);
  }
  EXPECT_EQ(f.feed(burst), 0);
  // The queue stops at max_queued_frames; the 500 extra frames push out the oldest ones.
  EXPECT_EQ(f.decoder.frame_count(), RTSPDecoder::max_queued_frames);
  // The oldest frames make room: the newest are kept.
  std::unique_ptr<RTSPTcpData> first(f.decoder.pop_frame());
  ASSERT_TRUE(first && first->packet);
  // The first frame left is number 500, proving that frames 0 to 499 were the ones dropped.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->packet->data), 8), std::to_string(10000500));
}

TEST(RtspDecoder, PacketSourceSuppliesPayloadBuffers) {
  decoder_fixture f;
  int asked = 0;
  // packet_source is called once per frame to supply its payload buffer; setting worker to 7 shows
  // that the decoder used this buffer.
  f.decoder.packet_source = [&asked]() {
    ++asked;
    Brennick::udp_event* event = Brennick::new_udp_event();
    event->worker = 7;
    return event;
  };
  EXPECT_EQ(f.feed(frame(0, "abcdefghijkl") + frame(0, "mnopqrstuvwx")), 0);
  EXPECT_EQ(asked, 2);
  auto data = f.next_frame();
  ASSERT_TRUE(data && data->packet);
  EXPECT_EQ(data->packet->worker, 7);

  // Without a buffer the frame is skipped whole and the next one still parses.
  decoder_fixture none;
  bool give = false;
  // While give is false, no buffer is supplied, so the first frame is dropped whole: its payload,
  // though it reads like a request, never becomes a message.
  none.decoder.packet_source = [&give]() -> Brennick::udp_event* {
    return give ? Brennick::new_udp_event() : nullptr;
  };
  EXPECT_EQ(none.feed(frame(0, "OPTIONS * RTSP/1.0\r\n\r\n")), 0);
  give = true;
  // Once buffers are supplied again, the next frame decodes normally, showing the skip consumed
  // exactly one frame.
  EXPECT_EQ(none.feed(frame(4, "z")), 0);
  auto kept = none.next_frame();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->channel, 4);
  EXPECT_EQ(none.decoder.message_count(), 0u);
}

TEST(RtspDecoder, ContentLengthRules) {
  struct row {
    std::string header;
    int result;  // of the head followed by "abc"
    std::string body;
  };
  // Header names match regardless of case; leading digits are read, so "2xyz" takes two body bytes
  // and "c" waits; a value with no digits reads as no body; a negative value, one that overflows,
  // or 262145 is refused with 110.
  const std::vector<row> rows = {
      {"", 2023, ""},  // the rest waits as the start of the next message
      {"Content-Length: 0\r\n", 2023, ""},
      {"Content-Length:   3\r\n", 0, "abc"},
      {"content-length: 2xyz\r\n", 2023, "ab"},
      {"Content-Length: nothing\r\n", 2023, ""},
      {"Content-Length: -1\r\n", 110, ""},
      {"Content-Length: 99999999999999999999\r\n", 110, ""},
      {"Content-Length: 262145\r\n", 110, ""},
  };
  for (const row& r : rows) {
    decoder_fixture f;
    EXPECT_EQ(f.feed("SET_PARAMETER rtsp://h/a/b RTSP/1.0\r\n" + r.header + "\r\nabc"), r.result) << r.header;
    auto m = f.message();
    // After a refusal no message is queued.
    if (r.result == 110) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << r.header;
    EXPECT_EQ(m->body(), r.body) << r.header;
  }
}

TEST(RtspPackage, HeadParsing) {
  struct row {
    std::string head;
    bool ok;
  };
  // A head must end with a blank line, every header line needs a colon, a request line needs
  // method, URL and RTSP/1.0, and a status line needs code and reason.
  const std::vector<row> rows = {
      {"OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq:7\r\n\r\n", true},
      {"OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq:    7\r\nEmpty:\r\n\r\n", true},
      {"OPTIONS rtsp://h/a/b RTSP/1.0\r\nNo colon here\r\n\r\n", false},
      {"OPTIONS rtsp://h/a/b HTTP/1.1\r\n\r\n", false},
      {"OPTIONS RTSP/1.0\r\n\r\n", false},
      {"RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n", true},
      {"RTSP/1.0\r\n\r\n", false},
      {"RTSP/1.0 200\r\n\r\n", false},
      {"OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq: 7", false},
  };
  for (const row& r : rows) {
    RTSPPackage p;
    EXPECT_EQ(p.parse_head(r.head), r.ok) << r.head;
    if (!r.ok) continue;
    // Lookup ignores case, and the spaces after the colon are trimmed; a header with an empty
    // value is not stored at all.
    EXPECT_EQ(p.header("cseq"), "7") << r.head;
    EXPECT_EQ(p.header("Empty"), "");
    for (const auto& h : p.headers()) EXPECT_NE(h.first, "Empty");
  }
  RTSPPackage status;
  ASSERT_TRUE(status.parse_head("RTSP/1.0 454 Session Not Found\r\n\r\n"));
  EXPECT_FALSE(status.is_request);
  EXPECT_EQ(status.version(), "RTSP/1.0");
  EXPECT_EQ(status.status(), "454");
  EXPECT_EQ(status.reason(), "Session Not Found");
}

TEST(RtspPackage, TargetDecodingAndQuery) {
  RTSPPackage p;
  // Query values are percent-decoded; url(false) drops the query, and url(true) rejoins the
  // decoded pairs.
  ASSERT_TRUE(p.parse_head("DESCRIBE rtsp://h/live/s?token=a%20b&x=%3D1 RTSP/1.0\r\n\r\n"));
  EXPECT_EQ(p.url(false), "rtsp://h/live/s");
  ASSERT_EQ(p.query().size(), 2u);
  EXPECT_EQ(p.query()[0], rtsp_text_pair("token", "a b"));
  EXPECT_EQ(p.query()[1], rtsp_text_pair("x", "=1"));
  EXPECT_EQ(p.url(true), "rtsp://h/live/s?token=a b&x==1");

  RTSPPackage odd;
  // A query key without '=' is dropped, while the pairs around it are kept.
  odd.set_url("rtsp://h/live/s?flag&k=v");
  EXPECT_EQ(odd.url(true), "rtsp://h/live/s?k=v");
  RTSPPackage bad;
  bad.set_url("rtsp://h/live/%FF");  // not UTF-8 once decoded
  EXPECT_EQ(bad.url(false), "");
}

TEST(RtspPackage, ResponseText) {
  RTSPResponse r;
  // ok_200 writes the status line and the Server and CSeq headers; build_status with an empty CSeq
  // leaves that header out.
  r.ok_200("2");
  r.add_header("Public", "OPTIONS,ANNOUNCE");
  EXPECT_EQ(r.head_text(), "RTSP/1.0 200 OK\r\nServer: Corvane\r\nCSeq: 2\r\nPublic: OPTIONS,ANNOUNCE\r\n\r\n");
  RTSPResponse none;
  none.build_status("404", "Not Found", "");
  EXPECT_EQ(none.head_text(), "RTSP/1.0 404 Not Found\r\nServer: Corvane\r\n\r\n");
  RTSPPackage request;
  // A request head is its method, URL and version followed by the headers added, with no Server
  // line.
  request.set_method("SETUP");
  request.set_url("rtsp://h/live/s/streamid=0");
  request.set_version("RTSP/1.0");
  request.add_header("CSeq", "3");
  EXPECT_EQ(request.head_text(), "SETUP rtsp://h/live/s/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
}

TEST(RtspUrl, PathAndSplit) {
  struct row {
    std::string url;
    bool ok;
    std::string path;
    std::string scheme, host, rest;
  };
  // The scheme keeps "://", the host keeps its port, and rest keeps the query; the path drops the
  // query. A URL with no path, or with another scheme, fails both calls.
  const std::vector<row> rows = {
      {"rtsp://host:554/live/cam1?k=v", true, "live/cam1", "rtsp://", "host:554", "live/cam1?k=v"},
      {"rtsps://h/live/x", true, "live/x", "rtsps://", "h", "live/x"},
      {"rtsp://h", false, "", "", "", ""},
      {"http://h/live/x", false, "", "", "", ""},
  };
  for (const row& r : rows) {
    std::string path, scheme, host, rest;
    EXPECT_EQ(rtsp_url_path(r.url, path), r.ok) << r.url;
    EXPECT_EQ(split_rtsp_url(r.url, scheme, host, rest), r.ok) << r.url;
    if (!r.ok) continue;
    EXPECT_EQ(path, r.path);
    EXPECT_EQ(scheme, r.scheme);
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(rest, r.rest);
  }
}

TEST(RtspInterleaved, WriterQueuesWholeFrames) {
  test_connection c;
  Brennick::udp_event packet;
  packet.length = 3;
  packet.data[0] = 1;
  packet.data[1] = 2;
  packet.data[2] = 3;
  // A negative channel returns 110 and queues nothing.
  EXPECT_EQ(send_interleaved(&c, -1, &packet), 110);
  EXPECT_EQ(c.queued(), "");
  send_interleaved(&c, 2, &packet);
  // Only the channel's low byte is written, so 0x100 goes out as channel 0; each call queues
  // exactly one buffer.
  send_interleaved(&c, 0x100, &packet);  // the channel's low byte
  EXPECT_EQ(c.queued(), frame(2, "\x01\x02\x03") + frame(0, "\x01\x02\x03"));
  ASSERT_EQ(c.output.active_queue().size(), 2u);
}
