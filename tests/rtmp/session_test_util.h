// A scripted RTMP client around an RTMPServerSession without a socket: it
// writes chunk-encoded client messages into the session's input ring, runs
// handleData, and decodes what the session queued back into messages (with
// the chunk size the session announced).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtmp_test_util.h"

namespace session_test {

// Decodes server output, following its Set Chunk Size messages.
class reply_decoder : public RTMPDecoder {
 public:
  bool handle_message() override {
    const rtmp_chunk_stream* s = current();
    rtmp_test::message m;
    m.type = s->type;
    m.stream_id = s->stream_id;
    m.timestamp = s->timestamp;
    m.payload = s->buffer->to_string();
    if (m.type == 1 && m.payload.size() >= 4) {
      const uint8_t* p = s->buffer->data;
      in_chunk_size = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    messages.push_back(m);
    if (s->type == 8 || s->type == 9) delete take_message();
    return true;
  }
  std::vector<rtmp_test::message> messages;
};

inline std::string chunked(uint8_t type, uint32_t stream_id, const std::string& payload, uint32_t csid = 3,
                           uint32_t chunk_size = 128, uint32_t timestamp = 0) {
  Brennick::tcp_send_data* d = Brennick::new_tcp_send_data();
  d->add_ref();
  RTMPEncoder(type, stream_id, timestamp, csid, chunk_size)
      .write_message(static_cast<uint32_t>(payload.size()), reinterpret_cast<const uint8_t*>(payload.data()), d);
  std::string out(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->len));
  d->release();
  return out;
}

inline std::string command(const std::string& name, double txid, std::vector<AMFValue> args) {
  std::string out;
  amf_write_string(out, name);
  amf_write_number(out, txid);
  for (const AMFValue& v : args) amf_write(out, v);
  return out;
}

inline AMFObject connect_object(const std::string& app, const std::string& tc_url) {
  AMFObject o;
  o["app"] = AMFValue(app);
  o["tcUrl"] = AMFValue(tc_url);
  return o;
}

// First AMF string of a payload (the command or data name).
inline std::string name_of(const rtmp_test::message& m) {
  AMFReader r(m.payload, "test");
  AMFValue v = amf_read(r);
  return v.kind() == AMF_STRING ? v.as_string() : std::string();
}

// Every AMF value of a payload.
inline std::vector<AMFValue> values_of(const rtmp_test::message& m) {
  std::vector<AMFValue> out;
  AMFReader r(m.payload, "test");
  while (!r.at_end()) {
    AMFValue v = amf_read(r);
    if (v.is_error()) break;
    out.push_back(v);
  }
  return out;
}

inline std::string code_of(const rtmp_test::message& m) {
  for (const AMFValue& v : values_of(m)) {
    if (const AMFObject* o = v.object_ptr()) {
      auto it = o->find("code");
      if (it != o->end()) return it->second.as_string();
    }
  }
  return std::string();
}

class client {
 public:
  explicit client(RTMPServerSession& s) : session(s) {}

  // Skips the handshake: the session is at the chunk stream.
  void skip_handshake() { session.handshake_state = kHandshakeDone; }

  int feed_raw(const std::string& bytes) {
    session.input.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return session.handleData();
  }
  int send(uint8_t type, uint32_t stream_id, const std::string& payload, uint32_t csid = 3) {
    return feed_raw(chunked(type, stream_id, payload, csid, chunk_size));
  }
  int call(const std::string& name, double txid, std::vector<AMFValue> args, uint32_t stream_id = 0) {
    return send(20, stream_id, command(name, txid, std::move(args)));
  }
  int connect(const std::string& app = "live", const std::string& tc_url = "rtmp://10.0.0.5:1935/live") {
    return call("connect", 1, {AMFValue(connect_object(app, tc_url))});
  }

  // Bytes the session queued since the last call.
  std::string take_bytes() {
    std::string out;
    CAutoLock guard(session.output.lock);
    for (auto& q : session.output.queues) {
      for (size_t i = 0; i < q.size(); ++i) {
        Brennick::tcp_send_data* d = q.at(i);
        out.append(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->len));
      }
      q.clear();
      q.sent = 0;
      q.queued = 0;
    }
    return out;
  }
  // Messages the session queued since the last call.
  std::vector<rtmp_test::message> replies() {
    std::string bytes = pending_ + take_bytes();
    size_t used = 0;
    decoder.messages.clear();
    EXPECT_GE(decoder.decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used), 0);
    pending_ = bytes.substr(used);
    return decoder.messages;
  }

  RTMPServerSession& session;
  reply_decoder decoder;
  uint32_t chunk_size = 128;

 private:
  std::string pending_;
};

// The hub's swap:out threads (a test that stops the service stops them).
inline void ensure_hub() { ASSERT_TRUE(RTMPManager::instance().start_swap_out(2)); }

}  // namespace session_test
