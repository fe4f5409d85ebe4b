// rtmp_load: the RTMP fan-out load tool. One process publishes an FLV file
// to a loopback RTMP server at the file's real-time pace and plays the same
// stream on N connections spread over a few epoll threads. It reports how
// many players connected, received media and stalled (2 s without media),
// the delivered rate, the publisher-to-player latency of every message, and,
// given the server's pid, the server's CPU time over the measured window and
// its peak resident memory.
//
// Latency: the publisher notes when it handed each audio/video message to
// the kernel, keyed by a hash of the message's payload (servers forward the
// payload unchanged but may rewrite timestamps); each player looks its
// messages up by the same key when they arrive.
//
// Readers: by default ("passes") every player thread drains its sockets
// in passes on a 10 ms tick without waiting on them, as remote players would
// cost the server no wake-up of a sleeping reader; the receive time of a
// message is then the kernel's arrival stamp of the bytes that completed it
// (SO_TIMESTAMPNS), not the time of the pass. "blocking" sleeps in
// epoll_wait until a socket is readable, which makes every send of the
// server wake a reader thread.
//
// Every phase is bounded in time; the tool only talks to loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rtmp_load_client.h"
#include "bench/rtmp_load_flv.h"
#include "rtmp/amf.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kStallGap = 2 * kSecond;
constexpr uint64_t kMaxFlvBytes = 1ull << 30;
// Latency histogram: 10 us buckets up to 100 ms, then 1 ms buckets up to
// 60 s; the last bucket holds everything later.
constexpr int64_t kFineStep = 10000;
constexpr int64_t kFineLimit = 100 * 1000000;
constexpr int64_t kCoarseStep = 1000000;
constexpr int64_t kCoarseLimit = 60000 * kCoarseStep;
constexpr size_t kFineBuckets = kFineLimit / kFineStep;
constexpr size_t kHistogramBuckets = kFineBuckets + (kCoarseLimit - kFineLimit) / kCoarseStep + 1;

size_t histogram_bucket(int64_t latency_ns) {
  if (latency_ns < kFineLimit) return static_cast<size_t>(latency_ns / kFineStep);
  if (latency_ns < kCoarseLimit) return kFineBuckets + static_cast<size_t>((latency_ns - kFineLimit) / kCoarseStep);
  return kHistogramBuckets - 1;
}

// The upper edge of a bucket, in milliseconds.
double bucket_limit_ms(size_t bucket) {
  if (bucket < kFineBuckets) return double((bucket + 1) * kFineStep) / 1e6;
  return double(kFineLimit + int64_t(bucket - kFineBuckets + 1) * kCoarseStep) / 1e6;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// ---------------------------------------------------------------- options

struct options {
  std::string url = "rtmp://127.0.0.1:1935/live/bench";
  std::string flv;
  uint32_t players = 100;
  double duration = 15;
  double warmup = 3;
  uint32_t threads = 0;
  uint32_t connect_rate = 200;
  double connect_timeout = 20;
  std::vector<int> server_pids;
  std::string label = "server";
  bool blocking_readers = false;
};

constexpr int64_t kPassTick = 10 * kMs;
// Enough for any keyframe of the clip and then some; a pass never stays on one
// socket for long.
constexpr size_t kPassiveBytesPerPass = 4u << 20;
// Reads cut at chunk ends cost about three system calls a chunk: beyond this
// many players only an even sample of them is read that way and timed (the
// tool must not fall behind thousands of players); the others read in bulk.
constexpr uint32_t kTimedPlayers = 1000;

void usage() {
  std::fprintf(stderr,
               "usage: rtmp_load --flv FILE [--url rtmp://127.0.0.1:PORT/APP/STREAM] [--players N]\n"
               "                 [--duration S] [--warmup S] [--threads T] [--connect-rate PER_S]\n"
               "                 [--connect-timeout S] [--server-pid PID[,PID...]] [--label TEXT]\n"
               "                 [--reader passes|blocking]\n"
               "Publishes FILE at real-time pace and plays it on N connections; loopback only.\n");
}

bool parse_number(const char* text, double low, double high, double& value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno || end == text || *end || !(v >= low && v <= high)) return false;
  value = v;
  return true;
}

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value after %s\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    double n = 0;
    auto number = [&](double low, double high) {
      if (parse_number(value, low, high, n)) return true;
      std::fprintf(stderr, "%s: %s is outside %g..%g\n", arg.c_str(), value, low, high);
      return false;
    };
    if (arg == "--url") {
      o.url = value;
    } else if (arg == "--flv") {
      o.flv = value;
    } else if (arg == "--label") {
      o.label = value;
    } else if (arg == "--reader") {
      const std::string mode = value;
      if (mode != "passes" && mode != "blocking") {
        std::fprintf(stderr, "--reader: passes or blocking, not %s\n", value);
        return false;
      }
      o.blocking_readers = mode == "blocking";
    } else if (arg == "--players") {
      if (!number(1, 20000)) return false;
      o.players = static_cast<uint32_t>(n);
    } else if (arg == "--duration") {
      if (!number(1, 3600)) return false;
      o.duration = n;
    } else if (arg == "--warmup") {
      if (!number(0, 600)) return false;
      o.warmup = n;
    } else if (arg == "--threads") {
      if (!number(1, 64)) return false;
      o.threads = static_cast<uint32_t>(n);
    } else if (arg == "--connect-rate") {
      if (!number(1, 100000)) return false;
      o.connect_rate = static_cast<uint32_t>(n);
    } else if (arg == "--connect-timeout") {
      if (!number(1, 600)) return false;
      o.connect_timeout = n;
    } else if (arg == "--server-pid") {
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        if (!parse_number(item.c_str(), 1, 4194304, n)) {
          std::fprintf(stderr, "bad pid %s\n", item.c_str());
          return false;
        }
        o.server_pids.push_back(static_cast<int>(n));
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (o.flv.empty()) {
    std::fprintf(stderr, "--flv is required\n");
    return false;
  }
  if (o.threads == 0) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    o.threads = static_cast<uint32_t>(std::clamp<long>(cores / 2, 1, 4));
  }
  o.threads = std::min(o.threads, o.players);
  return true;
}

// ---------------------------------------------------------- server figures

// utime + stime of every pid, in seconds; negative when one is unreadable.
double server_cpu_seconds(const std::vector<int>& pids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    // The command name may hold spaces and parentheses: fields start after
    // the last ')'. utime and stime are fields 14 and 15, the 12th and 13th
    // after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    total += double(utime + stime) / tick;
  }
  return total;
}

// Sum of one /proc/PID/status field (kB) over the pids; -1 when unreadable.
long long server_status_kib(const std::vector<int>& pids, const std::string& key) {
  long long total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool found = false;
    while (std::getline(f, line)) {
      if (line.compare(0, key.size() + 1, key + ":") == 0) {
        total += std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
        found = true;
        break;
      }
    }
    if (!found) return -1;
  }
  return total;
}

// Voluntary + involuntary context switches of every thread of the pids
// (/proc/PID/task/*/status); -1 when a pid is unreadable. Threads that end
// inside the window take their count with them.
long long server_context_switches(const std::vector<int>& pids) {
  long long total = 0;
  for (int pid : pids) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + entry->d_name + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
          total += std::strtoll(line.c_str() + 24, nullptr, 10);
        else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
          total += std::strtoll(line.c_str() + 27, nullptr, 10);
      }
    }
    closedir(dir);
  }
  return total;
}

// ------------------------------------------------------ shared run state

std::atomic<bool> g_stop{false};
std::atomic<int> g_phase{0};  // 0 setting up, 1 measuring, 2 window closed
std::atomic<int64_t> g_window_start{0};
std::atomic<int64_t> g_window_end{0};
// CLOCK_REALTIME minus CLOCK_MONOTONIC: turns the kernel's arrival stamps
// into the monotonic times the publisher notes.
int64_t g_realtime_offset = 0;
// RTMP_LOAD_DEBUG=N: describe the first N unmatched messages of each thread
// on stderr (to find out what a server changed in a payload).
int g_debug_unmatched = 0;

// When the publisher handed each recent message to the kernel, by payload
// key. A slot is a tiny seqlock: the key is cleared while the time changes.
struct sent_slot {
  std::atomic<uint64_t> key{0};
  std::atomic<int64_t> when{0};
};
constexpr size_t kSentSlots = 1 << 14;
sent_slot g_sent[kSentSlots];

uint64_t message_key(uint8_t type, const uint8_t* p, uint32_t n) {
  // FNV-1a over the type, the length and up to 64 bytes at each end: enough
  // to tell apart the frames of a stream, cheap for a thousand players.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(type);
  for (int i = 0; i < 4; ++i) mix(uint8_t(n >> (8 * i)));
  const uint32_t head = std::min<uint32_t>(n, 64);
  for (uint32_t i = 0; i < head; ++i) mix(p[i]);
  for (uint32_t i = std::max(head, n > 64 ? n - 64 : 0); i < n; ++i) mix(p[i]);
  return h ? h : 1;
}

// Keys that share a home slot must not evict each other while both are in
// flight: an entry lives in the first of kSentProbe slots whose entry is
// older than kSentKeep (only the publisher writes, so it may read them).
constexpr size_t kSentProbe = 8;
constexpr int64_t kSentKeep = 10 * kSecond;

void record_sent(uint64_t key, int64_t when) {
  sent_slot* chosen = nullptr;
  int64_t oldest = INT64_MAX;
  for (size_t i = 0; i < kSentProbe; ++i) {
    sent_slot& s = g_sent[(key + i) & (kSentSlots - 1)];
    const int64_t w = s.when.load(std::memory_order_relaxed);
    if (s.key.load(std::memory_order_relaxed) == 0 || when - w > kSentKeep) {
      chosen = &s;
      break;
    }
    if (w < oldest) {
      oldest = w;
      chosen = &s;
    }
  }
  chosen->key.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  chosen->when.store(when, std::memory_order_relaxed);
  chosen->key.store(key, std::memory_order_release);
}

bool lookup_sent(uint64_t key, int64_t* when) {
  for (size_t i = 0; i < kSentProbe; ++i) {
    sent_slot& s = g_sent[(key + i) & (kSentSlots - 1)];
    if (s.key.load(std::memory_order_acquire) != key) continue;
    const int64_t w = s.when.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.key.load(std::memory_order_relaxed) != key) continue;
    *when = w;
    return true;
  }
  return false;
}

// --------------------------------------------------------------- sockets

// A non-blocking socket with its connect started (or -1 with errno).
int open_socket(const load_target& target) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, target.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(target.port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, target.host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(target.port);
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// ------------------------------------------------------------- publisher

struct publisher_status {
  std::atomic<int> state{0};  // 0 setting up, 1 publishing, 2 failed
  std::string error;          // written before state becomes 2
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> late{0};     // sent more than 50 ms after its due time
  std::atomic<uint64_t> resyncs{0};  // fell more than 1 s behind: schedule restarted
};

class publisher {
 public:
  publisher(const load_target& target, const flv_file& file, publisher_status& status)
      : target_(target), file_(file), status_(status), client_(load_role::publisher, target, nullptr) {}

  void run() {
    std::string error;
    if (!setup(error)) {
      status_.error = error;
      status_.state.store(2);
    } else {
      status_.state.store(1);
      if (!pace(error)) {
        status_.error = error;
        status_.state.store(2);
      }
    }
    if (fd_ >= 0) close(fd_);
  }

 private:
  // Sends all of client_.out; bounded by the stop flag and a 10 s stall.
  bool flush(std::string& error) {
    size_t sent = 0;
    int64_t stalled_since = 0;
    while (sent < client_.out.size()) {
      const ssize_t n = send(fd_, client_.out.data() + sent, client_.out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        stalled_since = 0;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        error = std::string("publisher send: ") + std::strerror(errno);
        return false;
      }
      if (g_stop.load()) break;
      const int64_t now = now_ns();
      if (!stalled_since) stalled_since = now;
      if (now - stalled_since > 10 * kSecond) {
        error = "publisher: server accepted no bytes for 10 s";
        return false;
      }
      // Keep reading while the server pushes back, so it can never block on
      // us while we block on it.
      if (!drain(error)) return false;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 20);
    }
    status_.bytes.fetch_add(sent, std::memory_order_relaxed);
    client_.out.clear();
    return true;
  }

  // Reads what the server sent without waiting; answers pings and the like.
  bool drain(std::string& error) {
    for (int round = 0; round < 64; ++round) {
      if (in_.size() - in_len_ < 4096) in_.resize(std::max<size_t>(in_.size() * 2, 65536));
      const ssize_t n = recv(fd_, in_.data() + in_len_, in_.size() - in_len_, MSG_DONTWAIT);
      if (n == 0) {
        error = "publisher: server closed the connection";
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        error = std::string("publisher recv: ") + std::strerror(errno);
        return false;
      }
      in_len_ += static_cast<size_t>(n);
      client_.count_received(static_cast<size_t>(n));
      size_t used = 0;
      if (!client_.receive(in_.data(), in_len_, &used, now_ns())) {
        error = "publisher: " + client_.error_text;
        return false;
      }
      std::memmove(in_.data(), in_.data() + used, in_len_ - used);
      in_len_ -= used;
      if (in_len_ > (64u << 20)) {
        error = "publisher: server message too large";
        return false;
      }
    }
    return true;
  }

  bool setup(std::string& error) {
    fd_ = open_socket(target_);
    if (fd_ < 0) {
      error = std::string("publisher connect: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 5000) != 1) {
      error = "publisher: connect timed out";
      return false;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error) {
      error = std::string("publisher connect: ") + std::strerror(so_error);
      return false;
    }
    client_.start();
    const int64_t deadline = now_ns() + 10 * kSecond;
    while (client_.state() != load_state::live) {
      if (!flush(error)) return false;
      if (g_stop.load()) {
        error = "stopped";
        return false;
      }
      if (now_ns() > deadline) {
        error = "publisher: no NetStream.Publish.Start within 10 s";
        return false;
      }
      pollfd in{fd_, POLLIN, 0};
      poll(&in, 1, 50);
      if (!drain(error)) return false;
    }
    return flush(error);
  }

  bool pace(std::string& error) {
    const uint32_t first = file_.first_timestamp;
    // One pass lasts a frame longer than the file's span, so that the next
    // pass starts after the last message of this one.
    const int64_t pass_ms = int64_t(file_.last_timestamp - first) + 34;
    int64_t base = now_ns();
    uint64_t pass = 0;
    std::string payload;
    while (!g_stop.load()) {
      for (size_t i = 0; i < file_.tags.size() && !g_stop.load(); ++i) {
        const flv_tag& tag = file_.tags[i];
        if (tag.body.empty()) continue;
        if (pass > 0 && (tag.type == 18 || tag.is_sequence_header())) continue;
        const int64_t stream_ms = int64_t(tag.timestamp - first) + int64_t(pass) * pass_ms;
        const int64_t due = base + stream_ms * kMs;
        for (int64_t now = now_ns(); now < due && !g_stop.load(); now = now_ns()) {
          pollfd p{fd_, POLLIN, 0};
          poll(&p, 1, static_cast<int>(std::clamp<int64_t>((due - now) / kMs, 0, 50)));
          if (!drain(error)) return false;
          if (!client_.out.empty() && !flush(error)) return false;
        }
        if (g_stop.load()) break;
        const int64_t behind = now_ns() - due;
        if (behind > 50 * kMs) status_.late.fetch_add(1, std::memory_order_relaxed);
        if (behind > kSecond) {
          // The server cannot take the stream in real time; restart the
          // schedule here rather than burst to catch up.
          base += behind;
          status_.resyncs.fetch_add(1, std::memory_order_relaxed);
        }
        const uint8_t* body = reinterpret_cast<const uint8_t*>(tag.body.data());
        uint32_t length = static_cast<uint32_t>(tag.body.size());
        if (tag.type == 18) {
          payload.clear();
          amf_write_string(payload, "@setDataFrame");
          payload += tag.body;
          body = reinterpret_cast<const uint8_t*>(payload.data());
          length = static_cast<uint32_t>(payload.size());
        }
        client_.queue_media(tag.type, static_cast<uint32_t>(stream_ms), body, length);
        // Noted before the first byte leaves, so that no player can see the
        // message before its send time exists.
        if (tag.type != 18) record_sent(message_key(tag.type, body, length), now_ns());
        if (!flush(error)) return false;
        status_.messages.fetch_add(1, std::memory_order_relaxed);
      }
      ++pass;
    }
    return true;
  }

  load_target target_;
  const flv_file& file_;
  publisher_status& status_;
  rtmp_load_client client_;
  int fd_ = -1;
  std::vector<uint8_t> in_;
  size_t in_len_ = 0;
};

// --------------------------------------------------------------- players

class player_thread;

const char* waiting_for(load_state state) {
  switch (state) {
    case load_state::handshake: return "the handshake";
    case load_state::connecting: return "the connect result";
    case load_state::creating: return "the createStream result";
    case load_state::starting: return "NetStream.Play.Start";
    default: return "media";
  }
}

class player_connection : public rtmp_load_client {
 public:
  player_connection(const load_target& target, SharedBufferCache* pool, player_thread* owner)
      : rtmp_load_client(load_role::player, target, pool), owner(owner) {}

  player_thread* owner;
  int fd = -1;
  bool tcp_connecting = true;
  bool watching_out = false;
  bool closed = false;
  bool got_media = false;
  bool counted_live = false;
  bool passive = false;  // passes mode: off the epoll set, read by the tick
  bool timed = true;     // passes mode: read at chunk ends, its latency counted
  std::string failure;
  std::vector<uint8_t> in;
  size_t in_len = 0;
  size_t out_sent = 0;
  int64_t last_media = 0;
  int64_t max_gap = 0;  // longest time without media inside the window

 protected:
  void on_media(const SharedBuffer& message, int64_t received_at) override;
};

struct thread_totals {
  uint32_t players = 0, connected = 0, live = 0, media = 0, stalled = 0, failed = 0;
  uint64_t window_bytes = 0;
  uint64_t window_messages = 0;  // audio/video messages received in the window
  uint64_t samples = 0, unmatched = 0, negative = 0;
  std::vector<uint32_t> histogram = std::vector<uint32_t>(kHistogramBuckets, 0);
  // The same split by kind: [0] audio, [1] video.
  std::vector<uint32_t> by_kind[2] = {std::vector<uint32_t>(kHistogramBuckets, 0),
                                      std::vector<uint32_t>(kHistogramBuckets, 0)};
  uint64_t kind_samples[2] = {0, 0};
  std::map<std::string, uint32_t> failures;
};

class player_thread {
 public:
  player_thread(const load_target& target, uint32_t count, double connect_rate, int64_t setup_deadline,
                bool blocking, uint32_t timed_every)
      : target_(target), count_(count), setup_deadline_(setup_deadline),
        connect_interval_(static_cast<int64_t>(kSecond / std::max(1.0, connect_rate))), blocking_(blocking),
        timed_every_(std::max<uint32_t>(1, timed_every)) {}

  void run();
  void on_media(player_connection& player, const SharedBuffer& message, int64_t received_at);

  std::atomic<uint32_t> live{0};
  std::atomic<uint32_t> failed{0};
  std::atomic<uint32_t> media{0};
  std::atomic<uint64_t> bytes{0};
  thread_totals totals;

 private:
  void open_next();
  void handle_event(player_connection& p, uint32_t events);
  void read_input(player_connection& p);
  void read_passive(player_connection& p);
  // One read of up to space bytes into p.in, counted; 0 when nothing came
  // (would block, or the connection failed and is closed).
  ssize_t read_counted(player_connection& p, size_t space, int64_t* at);
  // Hands p.in to the decoder and keeps what it did not consume; false when
  // the connection failed.
  bool decode_input(player_connection& p, int64_t at);
  void flush(player_connection& p);
  void fail(player_connection& p, const std::string& why);
  void note_live(player_connection& p);
  void go_passive(player_connection& p);
  void check_setup(int64_t now, int64_t& next_check);
  // One recv into p.in: bytes, 0 at the end of stream, -1 with errno; *at is
  // the arrival time of the bytes.
  ssize_t receive_into(player_connection& p, size_t space, int64_t* at);

  load_target target_;
  uint32_t count_;
  int64_t setup_deadline_;
  int64_t connect_interval_;
  bool blocking_;
  uint32_t timed_every_;
  int epoll_fd_ = -1;
  SharedBufferCache pool_{64, 64, 64};
  std::vector<std::unique_ptr<player_connection>> players_;
  std::vector<player_connection*> passive_;
};

void player_connection::on_media(const SharedBuffer& message, int64_t received_at) {
  owner->on_media(*this, message, received_at);
}

void player_thread::on_media(player_connection& p, const SharedBuffer& message, int64_t received_at) {
  if (!p.got_media) {
    p.got_media = true;
    media.fetch_add(1, std::memory_order_relaxed);
  }
  if (g_phase.load(std::memory_order_acquire) == 1) {
    ++totals.window_messages;
    const int64_t window_start = g_window_start.load(std::memory_order_relaxed);
    p.max_gap = std::max(p.max_gap, received_at - std::max(p.last_media, window_start));
    if ((message.type == 8 || message.type == 9) && message.length) {
      int64_t sent = 0;
      if (!lookup_sent(message_key(message.type, message.data, message.length), &sent)) {
        if (g_debug_unmatched > 0 && totals.unmatched < static_cast<uint64_t>(g_debug_unmatched)) {
          std::string head;
          for (uint32_t i = 0; i < std::min<uint32_t>(message.length, 8); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", message.data[i]);
            head += hex;
          }
          std::fprintf(stderr, "unmatched: type %u, %u bytes, timestamp %u, starts %s\n", message.type, message.length,
                       message.timestamp, head.c_str());
        }
        ++totals.unmatched;
      } else if (sent >= window_start && p.timed) {
        const int64_t latency = received_at - sent;
        if (latency < 0) {
          ++totals.negative;
        } else {
          ++totals.samples;
          ++totals.histogram[histogram_bucket(latency)];
          const int kind = message.type == 9 ? 1 : 0;
          ++totals.kind_samples[kind];
          ++totals.by_kind[kind][histogram_bucket(latency)];
        }
      }
    }
  }
  p.last_media = received_at;
}

void player_thread::note_live(player_connection& p) {
  if (!p.counted_live && p.state() == load_state::live) {
    p.counted_live = true;
    live.fetch_add(1, std::memory_order_relaxed);
  }
}

void player_thread::fail(player_connection& p, const std::string& why) {
  if (p.closed) return;
  p.closed = true;
  p.failure = why;
  if (p.fd >= 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
    close(p.fd);
    p.fd = -1;
  }
  failed.fetch_add(1, std::memory_order_relaxed);
}

void player_thread::open_next() {
  auto player = std::make_unique<player_connection>(target_, &pool_, this);
  player_connection& p = *player;
  p.timed = blocking_ || players_.size() % timed_every_ == 0;
  players_.push_back(std::move(player));
  p.in.resize(65536);
  p.fd = open_socket(target_);
  if (p.fd < 0) {
    fail(p, std::string("connect: ") + std::strerror(errno));
    return;
  }
  if (!blocking_) {
    const int one = 1;
    setsockopt(p.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.ptr = &p;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, p.fd, &ev) != 0) fail(p, std::string("epoll: ") + std::strerror(errno));
}

void player_thread::flush(player_connection& p) {
  while (!p.closed && p.out_sent < p.out.size()) {
    const ssize_t n = send(p.fd, p.out.data() + p.out_sent, p.out.size() - p.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p.out_sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (p.passive) return;  // the next pass tries again
      if (!p.watching_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = &p;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p.fd, &ev);
        p.watching_out = true;
      }
      return;
    }
    fail(p, std::string("send: ") + std::strerror(errno));
    return;
  }
  if (p.closed) return;
  p.out.clear();
  p.out_sent = 0;
  if (p.watching_out && !p.passive) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &p;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p.fd, &ev);
    p.watching_out = false;
  }
}

ssize_t player_thread::read_counted(player_connection& p, size_t space, int64_t* at) {
  for (;;) {
    const ssize_t n = receive_into(p, space, at);
    if (n > 0) {
      if (g_phase.load(std::memory_order_relaxed) == 1) totals.window_bytes += static_cast<uint64_t>(n);
      bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      p.in_len += static_cast<size_t>(n);
      p.count_received(static_cast<size_t>(n));
      return n;
    }
    if (n == 0) {
      fail(p, p.got_media ? "server closed the connection while playing" : "server closed the connection");
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail(p, std::string("recv: ") + std::strerror(errno));
    return 0;
  }
}

bool player_thread::decode_input(player_connection& p, int64_t at) {
  size_t used = 0;
  const bool ok = p.receive(p.in.data(), p.in_len, &used, at);
  std::memmove(p.in.data(), p.in.data() + used, p.in_len - used);
  p.in_len -= used;
  if (!ok) fail(p, p.error_text.empty() ? "protocol error" : p.error_text);
  return ok;
}

void player_thread::read_passive(player_connection& p) {
  // Reads stop where a chunk ends and a chunk's header is read before its
  // payload, so the read that completes a message takes no byte of a later
  // one: its arrival stamp is then the segment that carried the message's
  // last byte, not whatever came after it within the same tick.
  for (size_t taken = 0; !p.closed && taken < kPassiveBytesPerPass;) {
    bool ends_message = false;
    const size_t want = std::max<size_t>(1, p.chunk_missing(p.in.data(), p.in_len, &ends_message));
    if (p.in.size() < p.in_len + want) p.in.resize(p.in_len + want);
    int64_t at = 0;
    const ssize_t n = read_counted(p, want, &at);
    if (n == 0) break;
    taken += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;  // drained for now
    if (p.chunk_missing(p.in.data(), p.in_len, &ends_message) != 0) continue;
    if (!decode_input(p, at)) return;
  }
  if (!p.closed && !p.out.empty()) flush(p);
}

void player_thread::read_input(player_connection& p) {
  // A bounded number of reads per wake-up keeps one busy connection from
  // starving the others; level-triggered epoll brings us back for the rest.
  for (int round = 0; round < 8 && !p.closed; ++round) {
    const size_t need = std::max<size_t>(65536, 2 * (size_t(p.in_chunk_size) + 32));
    if (p.in.size() < need) p.in.resize(need);
    const size_t space = p.in.size() - p.in_len;
    int64_t at = 0;
    const ssize_t n = read_counted(p, space, &at);
    if (n == 0 || !decode_input(p, at)) break;
    note_live(p);
    if (static_cast<size_t>(n) < space) break;
  }
  if (!p.closed && !p.out.empty()) flush(p);
  if (!blocking_ && !p.closed && !p.passive && p.state() == load_state::live && p.out.empty()) go_passive(p);
}

ssize_t player_thread::receive_into(player_connection& p, size_t space, int64_t* at) {
  iovec part{p.in.data() + p.in_len, space};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!blocking_) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  const ssize_t n = recvmsg(p.fd, &message, MSG_DONTWAIT);
  *at = now_ns();
  if (n <= 0 || blocking_) return n;
  // The stamp of the last segment this read took; passive reads end where a
  // chunk ends, so that is the segment that completed the message.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      const int64_t arrived = int64_t(ts.tv_sec) * kSecond + ts.tv_nsec - g_realtime_offset;
      if (arrived > 0 && arrived <= *at) *at = arrived;
    }
  }
  return n;
}

void player_thread::go_passive(player_connection& p) {
  // Off the epoll set: the sender's wake-up callback then finds no waiter
  // list to walk, as with a remote player.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
  p.passive = true;
  p.watching_out = false;
  passive_.push_back(&p);
}

void player_thread::handle_event(player_connection& p, uint32_t events) {
  if (p.closed) return;
  if (p.tcp_connecting) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error) {
      fail(p, std::string("connect: ") + std::strerror(so_error));
      return;
    }
    if (!(events & EPOLLOUT)) return;
    p.tcp_connecting = false;
    p.watching_out = true;
    p.start();
    flush(p);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_input(p);
  if (!p.closed && (events & EPOLLOUT)) flush(p);
}

void player_thread::run() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    totals.failures["epoll_create1 failed"] = count_;
    failed.store(count_);
    return;
  }
  players_.reserve(count_);
  std::vector<epoll_event> events(512);
  int64_t next_connect = now_ns();
  int64_t next_check = next_connect;
  int64_t next_pass = next_connect;
  while (!g_stop.load(std::memory_order_relaxed)) {
    int64_t now = now_ns();
    // Connections open at the configured rate so that the server's accept
    // backlog never overflows.
    for (int burst = 0; players_.size() < count_ && now >= next_connect && burst < 64; ++burst) {
      open_next();
      next_connect += connect_interval_;
    }
    if (blocking_) {
      const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i)
        handle_event(*static_cast<player_connection*>(events[i].data.ptr), events[i].events);
      check_setup(now_ns(), next_check);
      continue;
    }
    // Passes: connections still setting up come from epoll without waiting;
    // playing ones are read in turn until each is drained, then the thread
    // sleeps to the next tick whatever arrived meanwhile.
    const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i)
      handle_event(*static_cast<player_connection*>(events[i].data.ptr), events[i].events);
    for (player_connection* p : passive_) {
      if (p->closed) continue;
      if (p->timed)
        read_passive(*p);
      else
        read_input(*p);
    }
    check_setup(now_ns(), next_check);
    next_pass += kPassTick;
    now = now_ns();
    if (next_pass <= now) next_pass = now + kPassTick;  // fell behind: no burst of passes
    sleep_ns(next_pass - now);
  }
  // Final accounting, after the main thread closed the window.
  const int64_t window_start = g_window_start.load();
  const int64_t window_end = g_window_end.load();
  totals.players = count_;
  for (auto& p : players_) {
    if (p->connected()) ++totals.connected;
    if (p->counted_live) ++totals.live;
    if (p->got_media) ++totals.media;
    if (!p->failure.empty()) {
      ++totals.failed;
      ++totals.failures[p->failure];
    }
    // Stalls are counted among players that got as far as playing; the
    // others are already counted as failed.
    if (p->counted_live && window_end > window_start && window_start > 0) {
      const int64_t tail = window_end - std::max(p->last_media, window_start);
      p->max_gap = std::max(p->max_gap, tail);
      if (p->max_gap > kStallGap) ++totals.stalled;
    }
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
  }
  totals.players = std::max<uint32_t>(totals.players, static_cast<uint32_t>(players_.size()));
  close(epoll_fd_);
}

void player_thread::check_setup(int64_t now, int64_t& next_check) {
  if (now < next_check) return;
  next_check = now + 100 * kMs;
  if (now <= setup_deadline_) return;
  for (auto& p : players_)
    if (!p->closed && p->state() != load_state::live)
      fail(*p, std::string("not playing before the connect timeout, waiting for ") +
                   (p->tcp_connecting ? "the TCP connection" : waiting_for(p->state())));
}

double percentile_ms(const std::vector<uint64_t>& histogram, uint64_t total, double fraction) {
  if (!total) return NAN;
  const uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * double(total)));
  uint64_t seen = 0;
  for (size_t i = 0; i < histogram.size(); ++i) {
    seen += histogram[i];
    if (seen >= rank) return bucket_limit_ms(i);
  }
  return bucket_limit_ms(histogram.size() - 1);
}

void raise_file_limit(uint32_t players) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = std::min<rlim_t>(limit.rlim_max, rlim_t(players) + 256);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    usage();
    return 2;
  }
  load_target target;
  std::string error;
  if (!parse_load_url(o.url, target, error)) {
    std::fprintf(stderr, "rtmp_load: %s\n", error.c_str());
    return 2;
  }
  flv_file file;
  if (!read_flv_file(o.flv, kMaxFlvBytes, file, error)) {
    std::fprintf(stderr, "rtmp_load: %s\n", error.c_str());
    return 2;
  }
  raise_file_limit(o.players);
  {
    // The smallest of a few samples: the pair least split by a preemption.
    int64_t best_span = INT64_MAX;
    for (int i = 0; i < 16; ++i) {
      timespec a, b, c;
      clock_gettime(CLOCK_MONOTONIC, &a);
      clock_gettime(CLOCK_REALTIME, &b);
      clock_gettime(CLOCK_MONOTONIC, &c);
      const int64_t ma = int64_t(a.tv_sec) * kSecond + a.tv_nsec, mc = int64_t(c.tv_sec) * kSecond + c.tv_nsec;
      if (mc - ma < best_span) {
        best_span = mc - ma;
        g_realtime_offset = int64_t(b.tv_sec) * kSecond + b.tv_nsec - (ma + mc) / 2;
      }
    }
  }
  if (const char* debug = std::getenv("RTMP_LOAD_DEBUG")) g_debug_unmatched = std::atoi(debug);
  const double span_s = double(file.last_timestamp - file.first_timestamp) / 1000.0;
  const double file_mbit = span_s > 0 ? double(file.media_bytes) * 8 / span_s / 1e6 : 0;
  std::printf("rtmp_load [%s]: %s, %u players on %u threads (%s readers), warm-up %.0f s, window %.0f s; %s: %.1f s, "
              "%.2f Mbit/s\n",
              o.label.c_str(), o.url.c_str(), o.players, o.threads, o.blocking_readers ? "blocking" : "10 ms pass",
              o.warmup, o.duration, o.flv.c_str(), span_s, file_mbit);
  std::fflush(stdout);

  publisher_status pub_status;
  publisher pub(target, file, pub_status);
  std::thread pub_thread([&pub] { pub.run(); });
  std::vector<std::unique_ptr<player_thread>> threads;
  std::vector<std::thread> workers;

  auto stop_all = [&] {
    g_stop.store(true);
    for (auto& w : workers) w.join();
    pub_thread.join();
  };

  for (const int64_t deadline = now_ns() + 15 * kSecond; pub_status.state.load() == 0 && now_ns() < deadline;)
    sleep_ns(10 * kMs);
  if (pub_status.state.load() != 1) {
    const bool failed = pub_status.state.load() == 2;
    stop_all();
    std::printf("rtmp_load [%s]: publisher failed: %s\n", o.label.c_str(),
                failed ? pub_status.error.c_str() : "not publishing within 15 s");
    return 1;
  }
  // Let the first GOP reach the server before players arrive.
  sleep_ns(1 * kSecond);
  const long long rss_base = server_status_kib(o.server_pids, "VmRSS");

  const int64_t started = now_ns();
  const int64_t setup_deadline =
      started + static_cast<int64_t>((double(o.players) / o.connect_rate + o.connect_timeout) * double(kSecond));
  for (uint32_t t = 0; t < o.threads; ++t) {
    const uint32_t share = o.players / o.threads + (t < o.players % o.threads ? 1 : 0);
    threads.push_back(
        std::make_unique<player_thread>(target, share, double(o.connect_rate) / o.threads, setup_deadline,
                                        o.blocking_readers, (o.players + kTimedPlayers - 1) / kTimedPlayers));
  }
  for (auto& t : threads) workers.emplace_back([&t] { t->run(); });

  auto sum = [&](auto member) {
    uint64_t total = 0;
    for (auto& t : threads) total += ((*t).*member).load(std::memory_order_relaxed);
    return total;
  };
  // Setup: every player is playing or has failed, or the deadline passed.
  int64_t next_print = now_ns() + kSecond;
  while (now_ns() < setup_deadline + kSecond && pub_status.state.load() == 1) {
    const uint64_t live = sum(&player_thread::live), failed = sum(&player_thread::failed);
    if (live + failed >= o.players) break;
    if (now_ns() >= next_print) {
      next_print += kSecond;
      std::printf("  setup: %" PRIu64 " playing, %" PRIu64 " failed of %u\n", live, failed, o.players);
      std::fflush(stdout);
    }
    sleep_ns(20 * kMs);
  }
  std::printf("  setup done in %.1f s: %" PRIu64 " playing, %" PRIu64 " failed\n", double(now_ns() - started) / kSecond,
              sum(&player_thread::live), sum(&player_thread::failed));
  sleep_ns(static_cast<int64_t>(o.warmup * double(kSecond)));

  // The measured window.
  const double cpu_start = server_cpu_seconds(o.server_pids);
  const long long switches_start = server_context_switches(o.server_pids);
  const uint64_t pub_messages_start = pub_status.messages.load();
  const uint64_t late_start = pub_status.late.load();
  const int64_t window_start = now_ns();
  g_window_start.store(window_start);
  g_phase.store(1, std::memory_order_release);
  const int64_t window_planned_end = window_start + static_cast<int64_t>(o.duration * double(kSecond));
  uint64_t last_bytes = sum(&player_thread::bytes);
  int64_t last_tick = window_start;
  while (now_ns() < window_planned_end && pub_status.state.load() == 1) {
    sleep_ns(std::min<int64_t>(window_planned_end - now_ns(), 100 * kMs));
    const int64_t now = now_ns();
    if (now - last_tick >= 5 * kSecond) {
      const uint64_t b = sum(&player_thread::bytes);
      std::printf("  %.0f s: %.3f Gbit/s, %" PRIu64 " playing, %" PRIu64 " failed\n",
                  double(now - window_start) / kSecond, double(b - last_bytes) * 8 / (double(now - last_tick)),
                  sum(&player_thread::live), sum(&player_thread::failed));
      std::fflush(stdout);
      last_bytes = b;
      last_tick = now;
    }
  }
  const int64_t window_end = now_ns();
  const double cpu_end = server_cpu_seconds(o.server_pids);
  const long long switches_end = server_context_switches(o.server_pids);
  const long long rss_peak = server_status_kib(o.server_pids, "VmHWM");
  const long long rss_end = server_status_kib(o.server_pids, "VmRSS");
  const uint64_t pub_messages = pub_status.messages.load() - pub_messages_start;
  const uint64_t pub_late = pub_status.late.load() - late_start;
  g_window_end.store(window_end);
  g_phase.store(2, std::memory_order_release);
  const bool publisher_ok = pub_status.state.load() == 1;
  stop_all();

  // Aggregate.
  thread_totals all;
  std::vector<uint64_t> histogram(kHistogramBuckets, 0);
  std::vector<uint64_t> by_kind[2] = {std::vector<uint64_t>(kHistogramBuckets, 0),
                                      std::vector<uint64_t>(kHistogramBuckets, 0)};
  for (auto& t : threads) {
    const thread_totals& x = t->totals;
    all.players += x.players;
    all.connected += x.connected;
    all.live += x.live;
    all.media += x.media;
    all.stalled += x.stalled;
    all.failed += x.failed;
    all.window_bytes += x.window_bytes;
    all.window_messages += x.window_messages;
    all.samples += x.samples;
    all.unmatched += x.unmatched;
    all.negative += x.negative;
    for (size_t i = 0; i < kHistogramBuckets; ++i) histogram[i] += x.histogram[i];
    for (int k = 0; k < 2; ++k) {
      all.kind_samples[k] += x.kind_samples[k];
      for (size_t i = 0; i < kHistogramBuckets; ++i) by_kind[k][i] += x.by_kind[k][i];
    }
    for (auto& [why, n] : x.failures) all.failures[why] += n;
  }
  const double window_s = double(window_end - window_start) / kSecond;
  const double gbps = double(all.window_bytes) * 8 / 1e9 / window_s;
  const double p50 = percentile_ms(histogram, all.samples, 0.50);
  const double p99 = percentile_ms(histogram, all.samples, 0.99);
  const double pmax = percentile_ms(histogram, all.samples, 1.0);
  const double cpu = (cpu_start >= 0 && cpu_end >= 0) ? cpu_end - cpu_start : NAN;
  const double gbit_per_cpu = cpu > 0 ? gbps * window_s / cpu : NAN;
  const double switches =
      (switches_start >= 0 && switches_end >= 0) ? double(switches_end - switches_start) : NAN;
  const double switches_per_message = all.window_messages ? switches / double(all.window_messages) : NAN;
  const double rss_per_player =
      (rss_base >= 0 && rss_end >= 0 && all.live) ? double(rss_end - rss_base) / double(all.live) : NAN;

  std::printf("rtmp_load [%s] result over %.1f s\n", o.label.c_str(), window_s);
  std::printf("  players: %u connected, %u playing, %u received media, %u stalled (>2 s without media), %u failed\n",
              all.connected, all.live, all.media, all.stalled, all.failed);
  for (auto& [why, n] : all.failures) std::printf("    %u x %s\n", n, why.c_str());
  std::printf("  delivered: %.3f Gbit/s\n", gbps);
  std::printf("  latency publisher->player: p50 %.3f ms, p99 %.3f ms, max %s%.3f ms over %" PRIu64
              " messages (%" PRIu64 " unmatched, %" PRIu64 " negative)\n",
              p50, p99, histogram.back() ? ">" : "", pmax, all.samples, all.unmatched, all.negative);
  std::printf("  by kind: audio p50 %.3f ms, p99 %.3f ms (%" PRIu64 "); video p50 %.3f ms, p99 %.3f ms (%" PRIu64
              ")\n",
              percentile_ms(by_kind[0], all.kind_samples[0], 0.50), percentile_ms(by_kind[0], all.kind_samples[0], 0.99),
              all.kind_samples[0], percentile_ms(by_kind[1], all.kind_samples[1], 0.50),
              percentile_ms(by_kind[1], all.kind_samples[1], 0.99), all.kind_samples[1]);
  std::printf("  publisher: %" PRIu64 " messages in the window, %" PRIu64 " late >50 ms, %" PRIu64 " resyncs%s%s\n",
              pub_messages, pub_late, pub_status.resyncs.load(), publisher_ok ? "" : "; FAILED: ",
              publisher_ok ? "" : pub_status.error.c_str());
  if (!o.server_pids.empty())
    std::printf("  server: %.2f CPU s (%.0f%% of a core), %.3f Gbit per CPU second, peak RSS %.1f MiB, "
                "RSS growth %.1f KiB per player\n",
                cpu, cpu / window_s * 100, gbit_per_cpu, double(rss_peak) / 1024, rss_per_player);
  if (!o.server_pids.empty())
    std::printf("  server: %.0f context switches (%.0f per second), %.4f per delivered message (%" PRIu64
                " messages)\n",
                switches, switches / window_s, switches_per_message, all.window_messages);
  std::printf("RESULT label=%s players=%u connected=%u playing=%u media=%u stalled=%u failed=%u window_s=%.2f "
              "gbps=%.4f p50_ms=%.3f p99_ms=%.3f samples=%" PRIu64 " cpu_s=%.3f gbit_per_cpu_s=%.4f "
              "rss_peak_kib=%lld rss_base_kib=%lld rss_end_kib=%lld rss_per_player_kib=%.1f publisher_ok=%d "
              "reader=%s messages=%" PRIu64 " switches=%.0f switches_per_msg=%.5f\n",
              o.label.c_str(), all.players, all.connected, all.live, all.media, all.stalled, all.failed, window_s,
              gbps, p50, p99, all.samples, cpu, gbit_per_cpu, rss_peak, rss_base, rss_end, rss_per_player,
              publisher_ok ? 1 : 0, o.blocking_readers ? "blocking" : "passes", all.window_messages, switches,
              switches_per_message);
  std::fflush(stdout);
  return publisher_ok ? 0 : 1;
}
