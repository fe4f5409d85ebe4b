// A scripted RTMP server on a loopback port for the forward tests: it answers
// the client handshake and the publish commands the way a server does, can
// be told to answer wrongly (S0, status code, stream id, chunk size), and
// records every message the client sends (type, message stream, timestamp,
// payload) together with the raw handshake blocks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/send_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp_test_util.h"

namespace pusher_test {

// One client message as the server thread records it; command is filled only for types 20 and 18,
// and transaction only for 20, so other messages keep an empty command and -1.
struct received {
  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;
  std::string payload;
  std::string command;  // first AMF value of a command or data message
  double transaction = -1;
};

// A self-signed certificate and key made once per run (empty when openssl
// is missing).
inline bool make_test_certificate(std::string& cert, std::string& key) {
  // The static initializer runs once per process: if mkdtemp or openssl fails, dir stays empty and
  // every later call returns false without trying again; the key is written unencrypted (-nodes)
  // for CN localhost.
  static std::string dir = [] {
    char pattern[] = "/tmp/velmora_fwdtls_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return std::string();
    const std::string d = made;
    const std::string command = "timeout 30 openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                "-keyout " + d + "/key.pem -out " + d + "/cert.pem > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::string();
    // A captureless lambda is needed for std::atexit, so the directory name is kept in a
    // function-local static that the lambda can reach without capturing.
    static std::string made_dir = d;
    std::atexit([] { std::system(("rm -rf " + made_dir).c_str()); });
    return d;
  }();
  if (dir.empty()) return false;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  return true;
}

// Builds the four AMF values of a reply command (name, transaction number, command object, info),
// the shape used below for _result and onStatus.
inline std::string amf_command(const std::string& name, double transaction, const AMFValue& object,
                               const AMFValue& info) {
  std::string out;
  amf_write_string(out, name);
  amf_write_number(out, transaction);
  amf_write(out, object);
  amf_write(out, info);
  return out;
}

// Serves exactly one client: run() waits for one connection, answers the handshake, then decodes,
// records and answers messages until stop_ is set or the peer closes; the public settings are read
// by that thread, so they must be set before start().
class script_server {
 public:
  // What the server does; set before start().
  uint8_t s0 = 3;
  // When false, connect (or publish below) gets no reply at all, so the client's wait for that
  // answer runs to its own time-out.
  bool answer_connect = true;
  bool answer_publish = true;
  // Returned as the createStream result and used as the message stream id of the publish onStatus.
  uint32_t assigned_stream = 3;
  std::string status_code = "NetStream.Publish.Start";
  std::string status_level = "status";
  // Extra bytes sent right after the handshake answer / after the publish
  // answer (control messages a test wants the client to see).
  std::function<void(script_server&)> after_handshake;
  std::function<void(script_server&)> after_publish;
  // Certificate and key files (PEM): the server speaks TLS (RTMPS).
  std::string tls_cert, tls_key;

  // Binding port 0 on loopback lets the kernel choose a free port, read back with getsockname;
  // because listen() is called here, a client can connect before start() and simply waits in the
  // backlog.
  script_server() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }

  // Setting stop_ ends run()'s 20 ms poll loops; the thread is joined before the SSL objects and
  // sockets it uses are freed.
  ~script_server() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (client_fd_ >= 0) close(client_fd_);
    close(listen_fd_);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  std::string target() const { return "127.0.0.1:" + std::to_string(port); }

  // Sends one message with a fmt 0 header and chunk size 128.
  void send(uint8_t type, uint32_t stream_id, const std::string& payload, uint32_t csid = 3) {
    // The payload is chunked at out_chunk_size with timestamp 0; add_ref keeps the send buffer
    // alive until its bytes have been copied into the write and release() is called.
    Brennick::tcp_send_data* data = Brennick::new_tcp_send_data();
    data->add_ref();
    RTMPEncoder encoder(type, stream_id, 0, csid, out_chunk_size);
    encoder.write_message(static_cast<uint32_t>(payload.size()), reinterpret_cast<const uint8_t*>(payload.data()),
                          data);
    write_all(std::string(reinterpret_cast<const char*>(data->data), static_cast<size_t>(data->len)));
    data->release();
  }

  // From the server thread or the test's.
  void write_all(const std::string& bytes) {
    // write_lock_ keeps answers from the server thread and sends from the test thread from
    // interleaving their chunks; on an error or closed peer (n <= 0) the rest is dropped silently,
    // and MSG_NOSIGNAL stops a closed socket from raising SIGPIPE.
    std::lock_guard<std::mutex> guard(write_lock_);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                             : ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Returns a copy taken under lock_, so callers can iterate while the server thread keeps
  // appending.
  std::vector<received> messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<received> of_type(uint8_t type) {
    std::vector<received> out;
    for (const received& m : messages())
      if (m.type == type) out.push_back(m);
    return out;
  }
  // A copy of the first message with that command name.
  std::optional<received> find_command(const std::vector<received>& list, const std::string& name) {
    // Searches only the given list, so a caller can pass messages() or a filtered of_type()
    // result.
    for (const received& m : list)
      if (m.command == name) return m;
    return std::nullopt;
  }
  // Checks every 2 ms until the deadline, then once more, so a condition that turns true right at
  // the deadline still counts.
  bool wait_for(const std::function<bool()>& condition, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  // Written by the server thread before handshake_seen is set.
  std::string c1, c2, s1;
  // The atomic store orders the writes of c1, c2 and s1 before it, so a test that sees true can
  // read those strings.
  std::atomic<bool> handshake_seen{false};
  // Set only when receive() reports the end of the connection in the message loop, not when the
  // handshake fails.
  std::atomic<bool> peer_closed{false};
  std::atomic<bool> tls_accepted{false};
  uint16_t port = 0;
  // Chunk size used by send(); a test that tells the client a new chunk size must change this too
  // so the server's own chunks match.
  uint32_t out_chunk_size = 128;

 private:
  // Turns each complete message from the client into a received record, stores it, then lets the
  // owner answer it.
  class decoder : public RTMPDecoder {
   public:
    explicit decoder(script_server& owner) : owner_(owner) {}
    bool handle_message() override {
      const rtmp_chunk_stream* s = current();
      received m;
      m.type = s->type;
      m.stream_id = s->stream_id;
      m.timestamp = s->timestamp;
      m.payload = s->buffer->to_string();
      // For audio and video the message buffer is taken from the decoder and freed here; its
      // payload was already copied into m.
      if (m.type == 8 || m.type == 9) delete take_message();
      // A Set Chunk Size from the client changes how its following chunks are split, e.g. payload
      // 00 00 10 00 sets 4096.
      if (m.type == 1 && m.payload.size() >= 4)
        in_chunk_size = static_cast<uint32_t>(rtmp_load(m.payload));
      // Command (20) and data (18) messages start with a name string; only commands carry the
      // transaction number after it.
      if (m.type == 20 || m.type == 18) {
        AMFReader reader(m.payload, "test");
        AMFValue name = amf_read(reader);
        if (name.kind() == AMF_STRING) m.command = name.as_string();
        if (m.type == 20) {
          AMFValue tx = amf_read(reader);
          if (tx.kind() == AMF_NUMBER) m.transaction = tx.as_number();
        }
      }
      {
        std::lock_guard<std::mutex> guard(owner_.lock_);
        owner_.messages_.push_back(m);
      }
      // Answering after the record is stored means a request is already visible in messages() when
      // its reply reaches the client.
      owner_.answer(m);
      return true;
    }
    static uint32_t rtmp_load(const std::string& p) {
      return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
             static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint8_t>(p[3]);
    }

   private:
    script_server& owner_;
  };

  // Only commands are answered: connect always gets transaction 1, createStream echoes the
  // client's transaction, publish gets onStatus on the assigned stream (chunk stream 5) followed
  // by the after_publish hook; any other command gets nothing.
  void answer(const received& m) {
    if (m.type != 20) return;
    if (m.command == "connect" && answer_connect) {
      AMFObject props;
      props["fmsVer"] = AMFValue("FMS/3,0,1,123");
      AMFObject info;
      info["level"] = AMFValue("status");
      info["code"] = AMFValue("NetConnection.Connect.Success");
      send(20, 0, amf_command("_result", 1, AMFValue(props), AMFValue(info)));
    } else if (m.command == "createStream") {
      send(20, 0, amf_command("_result", m.transaction, AMFValue::null(), AMFValue::number(assigned_stream)));
    } else if (m.command == "publish" && answer_publish) {
      AMFObject info;
      info["level"] = AMFValue(status_level);
      info["code"] = AMFValue(status_code);
      send(20, assigned_stream, amf_command("onStatus", 0, AMFValue::null(), AMFValue(info)), 5);
      if (after_publish) after_publish(*this);
    }
  }

  // Up to n bytes: the count, 0 when none arrived for a while, -1 at the end.
  ssize_t receive(char* buffer, size_t n) {
    // With TLS, decrypted bytes may already sit inside OpenSSL while the socket is idle, so
    // polling happens only when nothing is pending; the 20 ms poll returns 0 so callers can check
    // stop_.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{client_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) return 0;
    }
    if (!ssl_) {
      const ssize_t got = recv(client_fd_, buffer, n, 0);
      // recv returning 0 (orderly close) and errors both become -1, the end of the connection.
      return got > 0 ? got : -1;
    }
    const int got = SSL_read(ssl_, buffer, static_cast<int>(n));
    if (got > 0) return got;
    // SSL_ERROR_WANT_READ means only part of a TLS record has arrived, so it counts as no data yet
    // rather than the end.
    return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ ? 0 : -1;
  }

  // Returns false if the peer ends or stop_ interrupts before out holds exactly n bytes.
  bool read_exactly(std::string& out, size_t n) {
    while (out.size() < n && !stop_.load()) {
      char chunk[4096];
      const ssize_t got = receive(chunk, std::min(sizeof(chunk), n - out.size()));
      if (got < 0) return false;
      out.append(chunk, static_cast<size_t>(got));
    }
    return out.size() == n;
  }

  // The TLS handshake runs on the accepted socket before any RTMP byte is read; SO_RCVTIMEO keeps
  // the blocking SSL_accept from waiting more than 5 seconds for the client.
  bool start_tls() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, tls_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls_key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, client_fd_);
    // Blocking accept, bounded by a receive time-out.
    timeval tv{5, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const bool ok = SSL_accept(ssl_) == 1;
    if (ok) tls_accepted.store(true);
    return ok;
  }

  // Waits for the one connection in 20 ms polls so that stop_ can end the wait before any client
  // appears.
  void run() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) break;
    }
    if (stop_.load()) return;
    client_fd_ = accept(listen_fd_, nullptr, nullptr);
    // With a certificate set, a failed TLS accept ends the thread before the RTMP handshake.
    if (!tls_cert.empty() && !start_tls()) return;
    std::string c0;
    // Anything but a plain RTMP C0 (a TLS ClientHello...) is refused.
    if (!read_exactly(c0, 1) || c0[0] != 3) {
      shutdown(client_fd_, SHUT_RDWR);
      return;
    }
    // S1 has eight zero bytes and then the pattern i*7+1; S0 (set by the test), S1 and S2 (an echo
    // of C1) go out in one write.
    if (!read_exactly(c1, 1536)) return;
    s1.assign(1536, '\0');
    for (size_t i = 8; i < s1.size(); ++i) s1[i] = static_cast<char>(i * 7 + 1);
    write_all(std::string(1, static_cast<char>(s0)) + s1 + c1);
    if (!read_exactly(c2, 1536)) return;
    handshake_seen.store(true);
    // The hook runs before any client message is decoded, so bytes it sends reach the client right
    // after the handshake.
    if (after_handshake) after_handshake(*this);
    decoder d(*this);
    std::string pending;
    while (!stop_.load()) {
      char chunk[65536];
      const ssize_t got = receive(chunk, sizeof(chunk));
      // No data within the poll interval: loop again so stop_ is checked.
      if (got == 0) continue;
      if (got < 0) {
        peer_closed.store(true);
        return;
      }
      pending.append(chunk, static_cast<size_t>(got));
      size_t used = 0;
      // pending keeps the bytes of an incomplete chunk; the decoder reports how many it consumed
      // and only those are erased, and a negative result ends the thread.
      if (d.decode(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), &used) < 0) return;
      pending.erase(0, used);
    }
  }

  int listen_fd_ = -1;
  int client_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::mutex write_lock_;
  std::vector<received> messages_;
};

}  // namespace pusher_test
