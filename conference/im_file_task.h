// IM file transfer: one IMFileTask per download or upload between a client
// and the "ims" folder beside the executable. The sending side sends a window
// of chunks and asks which are missing; the receiving side answers with the
// missing list ("qos"); "askfin"/"ackfin" end the transfer. Over UDP the
// server also repeats its last question until it is answered.
//
// A task never sends by itself: it hands its encoded bytes to the sender the
// manager installs, so tasks run (and are tested) without sockets. Every
// operation runs under the manager's file-task lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// Where a request came from and where its answers go: an IM TCP connection
// (by its connection id) or a UDP sender's address.
struct IMPeer {
  bool from_tcp = false;
  uint64_t connection = 0;
  sockaddr_storage address{};
};

// Sends one encoded unit to a peer (one TCP send or one datagram): 0 or an
// error code.
using im_send_function = std::function<int(const IMPeer& peer, const std::string& bytes)>;

// Chunk lists: three "."-separated groups of two-digit offsets from begin
// (0-99, 100-199, 200-256). Parsing: 0, or 110 for a malformed list.
int parse_im_qos(const std::string& text, uint32_t begin, std::vector<uint32_t>& indices);
// Offsets above 256, and indices below begin, cannot be written and are left out.
std::string write_im_qos(const std::vector<uint32_t>& indices, uint32_t begin);
// The chunks of [begin, end) that received does not hold; indices of windows
// already answered (below begin) are dropped from received as they are met.
std::string build_im_missing_list(uint32_t begin, uint32_t end, std::deque<uint32_t>& received);
// The file a url names below the "ims" folder of root (the executable's folder
// with its separator). Empty for a url that would leave that folder or that
// cannot name a file: ".." or "." components, empty inner components, a drive
// name, NUL or control characters. A leading separator still means the
// "ims" folder itself. With create_dirs the missing folders are created.
std::wstring im_local_path(const std::wstring& root, const std::string& url, bool create_dirs);

class IMFileTask {
 public:
  enum State : uint32_t {
    kRegistered = 0,
    kStarted = 1,
    kAcknowledged = 2,
    kAsked = 3,
    kReasked = 4,
    kAskedFin = 5,
    kFailed = 6,
    kFinished = 7,
  };
  static constexpr uint16_t kTcpMtu = 4096;
  static constexpr uint16_t kUdpMtu = 1024;
  static constexpr uint16_t kMaxWindow = 256;
  static constexpr uint32_t kIdleLimitMs = 12000;
  static constexpr uint32_t kResendAfterMs = 600;
  static constexpr uint16_t kMaxResends = 20;

  IMFileTask() = default;
  IMFileTask(const IMFileTask&) = delete;
  IMFileTask& operator=(const IMFileTask&) = delete;
  ~IMFileTask();

  // 0; 1009 for a cmd that is neither "download" nor "upload"; 2015 for an
  // upload whose mtu, window or size cannot work; 2018 when the file did not open.
  int open();
  void close_file();
  const char* direction() const { return cmd == "upload" ? "upload" : "download"; }
  std::string describe(bool with_state) const;

  int start(const IMPeer& from);
  int send_window();
  int send_chunk(uint32_t index);
  int send_ask(uint32_t begin, uint32_t end);
  int on_ack(const Json::Value& message);
  int resend(const std::vector<uint32_t>& indices, uint32_t begin, uint32_t end);
  int send_reask(uint32_t begin, uint32_t end, const std::vector<uint32_t>& indices);
  int send_askfin();
  int send_close();
  int send_ackfin();
  int write_chunk(uint32_t index, const std::string& bytes);
  int on_ask(const Json::Value& message);
  int on_reask(const Json::Value& message);
  // 0 to expire the task, -2 to keep it.
  int on_timer();

  int send_raw(const std::string& bytes);
  int send_control(const Json::Value& message, bool remember);
  int send_cmd(const char* command);

  uint32_t id = 0;
  uint16_t tid = 0;
  uint16_t task = 0;
  uint16_t mtu = 0;
  uint16_t window = kMaxWindow;
  uint16_t resends = 0;
  uint32_t next = 0;
  uint32_t count = 0;
  uint64_t size = 0;
  IMPeer peer;
  FILE* file = nullptr;
  std::string cmd;
  std::string url;
  std::string user;
  std::string last_question;
  uint32_t transport = 1;  // 1 TCP, 2 UDP
  uint32_t last_active = 0;
  std::deque<uint32_t> received;
  uint32_t state = kRegistered;

  // Folder that holds "ims/" (the executable's folder by default) and the
  // send path; both set by the manager.
  std::wstring root;
  im_send_function sender;

 private:
  bool is_udp() const { return transport == 2; }
  int seek_to(uint32_t index);
  int fail(int code) {
    state = kFailed;
    return code;
  }
};
