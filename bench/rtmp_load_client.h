// The client half of one RTMP connection as the load tool drives it: the
// simple handshake, connect / createStream / publish or play, the control
// messages a client must answer (chunk size, ping, acknowledgements), on top
// of the project's chunk decoder, chunk encoder and AMF0 writer.
//
// No I/O here: the owner feeds the bytes it received to receive() and sends
// what accumulates in `out`. Media messages reach on_media().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmp/chunk_decoder.h"
#include "rtmp/media_buffer.h"

enum class load_role : uint8_t { publisher, player };

enum class load_state : uint8_t {
  handshake,   // C0+C1 sent, waiting for S0+S1+S2
  connecting,  // connect sent, waiting for its _result
  creating,    // createStream sent, waiting for the stream id
  starting,    // publish or play sent
  live,        // NetStream.Publish.Start / NetStream.Play.Start or media seen
  failed,
};

struct load_target {
  std::string host;  // numeric loopback address
  uint16_t port = 1935;
  std::string app;
  std::string stream;
  std::string tc_url;
};

// Splits rtmp://HOST[:PORT]/APP/STREAM. Only loopback hosts are accepted
// (127.0.0.0/8, ::1, localhost): the tool is a local benchmark, never a load
// generator against another machine.
bool parse_load_url(const std::string& url, load_target& target, std::string& error);

class rtmp_load_client : public RTMPDecoder {
 public:
  // pool: where media message buffers come from and go back to; shared by
  // the connections of one thread (it locks itself, uncontended there).
  rtmp_load_client(load_role role, const load_target& target, SharedBufferCache* pool);
  ~rtmp_load_client() override = default;

  // Queues C0 and C1 (and, for a publisher, its chunk size).
  void start();

  // Consumes what it can of data[0..size): handshake blocks, then whole
  // chunks. received_at is the time the bytes were read (for on_media).
  // False on a fatal error (error_text); the connection should be closed.
  bool receive(const uint8_t* data, size_t size, size_t* consumed, int64_t received_at);

  // Counts bytes read from the socket and queues an Acknowledgement each
  // time the server's window has been received.
  void count_received(size_t n);

  // Publisher: queues one media or data message on the created stream.
  void queue_media(uint8_t type, uint32_t timestamp, const uint8_t* body, uint32_t length);

  load_state state() const { return state_; }
  bool connected() const { return connected_; }
  uint32_t message_stream() const { return message_stream_; }

  std::string out;  // bytes waiting to be sent
  static constexpr uint32_t kOutChunkSize = 4096;

 protected:
  // A complete audio or video message (player side). The buffer is returned
  // to the pool right after.
  virtual void on_media(const SharedBuffer& message, int64_t received_at) {}

  bool handle_message() override;

 private:
  bool handle_handshake(const uint8_t* data, size_t size, size_t* consumed);
  bool handle_command(const SharedBuffer& message);
  bool handle_user_control(const SharedBuffer& message);
  void queue_message(uint8_t type, uint32_t stream_id, uint32_t chunk_stream, uint32_t timestamp,
                     const uint8_t* body, uint32_t length);
  void queue_command(uint32_t stream_id, const std::string& payload);
  void send_connect();
  bool fail_with(const std::string& text);

  load_role role_;
  load_target target_;
  load_state state_ = load_state::handshake;
  bool connected_ = false;
  uint32_t message_stream_ = 0;
  double create_transaction_ = 0;
  uint64_t received_total_ = 0;
  uint64_t acknowledged_ = 0;
  uint32_t window_ = 0;  // 0 until the server announces one
  int64_t received_at_ = 0;
};
