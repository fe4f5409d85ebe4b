// Incremental HTTP/1.x parser: fed bytes in pieces of any size, it queues
// every complete message (or fills one caller-owned message), frames bodies by
// Content-Length or chunked encoding, and moves a body above max_body into a
// spool file instead of memory. No sockets, no threads: one parser belongs to
// one connection.
//
// Results of parse(): 0 messages completed and nothing left over; 2023 more
// bytes needed (completed messages stay queued); 1001 empty input; 1005 no
// memory for a message; 1006 the spool file cannot be created or written;
// 110 malformed input or a declared body too large to take (the owner closes
// the connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "http/http_package.h"

class HttpParse {
 public:
  HttpParse() = default;
  ~HttpParse();
  HttpParse(const HttpParse&) = delete;
  HttpParse& operator=(const HttpParse&) = delete;

  // target null: messages are created and queued for pop(). Otherwise the
  // message is filled in place and not queued; every result but 0 then drops
  // it as current, so the whole message must come in one call.
  int parse(const void* data, size_t length, HttpPackage* target = nullptr);

  // The peer closed the stream: completes a reply whose body runs to the
  // close (read_to_close). 0 when nothing is left incomplete, else 110.
  int finish();

  // Why the last parse() answered 110, so that a server can tell the peer:
  // a head it cannot read, a head above its bounds, or a body (declared or
  // chunked) above what is taken at all.
  // bad_version: a version other than HTTP/1.0 and 1.1 (505); by_owner: the
  // head hook refused the request with refused_status().
  enum class refusal { none, malformed, head_too_large, body_too_large, bad_version, by_owner };
  refusal last_refusal() const { return refusal_; }
  int refused_status() const { return refused_status_; }

  // What a server lets one request carry, decided from its head alone,
  // before any body byte is taken.
  struct body_rules {
    int refuse = 0;            // non-zero: refuse with this status
    uint64_t max_memory = 0;   // largest body kept in memory
    bool may_spool = false;    // a larger declared body goes to a spool file
  };
  // Server side: called once for every request head that passed the framing
  // checks. Without a hook every message may carry max_body in memory and
  // spool above it (the outgoing client's replies).
  std::function<body_rules(HttpPackage& request)> on_request_head;

  // True while a message is partly read (head or body bytes held).
  bool busy() const { return current_ != nullptr || !pending_.empty(); }
  // True while a message's head has been read and its body has not.
  bool reading_body() const { return current_ != nullptr; }
  // Completed messages waiting for pop().
  size_t queued() const { return completed_.size(); }

  // Oldest completed message, or null.
  std::unique_ptr<HttpPackage> pop();
  // True while completed messages wait for pop().
  bool has_message() const { return !completed_.empty(); }

  // Bound for a head line not ended yet ("httpmaxheader"); a whole head may
  // be kInHeadFactor times as long.
  uint32_t max_header = 8192;
  // Largest Content-Length kept in memory, and the cap of a chunked body or
  // a close-delimited reply ("httpmaxbody").
  uint64_t max_body = 67108864;
  // Largest declared Content-Length accepted at all: bodies above max_body
  // go to disk, and without a bound one request could fill it. Large enough
  // for uploads of long recordings; a body that would not fit the spool
  // folder's free space is refused as well.
  static constexpr uint64_t kMaxSpoolBody = 16ull << 30;
  uint64_t max_spool = kMaxSpoolBody;
  // Replies without Content-Length or chunked framing carry a body that ends
  // when the peer closes (the outgoing client sets this; a server never
  // reads such requests).
  bool read_to_close = false;
  // Folder of spool files; empty means the program's "tmp/" folder.
  std::string spool_dir;

  static constexpr uint32_t kInHeadFactor = 4;

  // Request bodies in memory across every server connection: charged when a
  // head declares its body (chunked bodies as they grow), released when the
  // message is destroyed. A request that would go over is refused (503).
  static std::atomic<uint64_t> memory_total_limit;
  static uint64_t memory_in_flight();
  // Spooled request bodies in flight across every connection must leave
  // this much of the spool folder's file system free.
  static constexpr uint64_t kSpoolFreeReserve = 16ull << 20;
  static uint64_t spool_in_flight();

 private:
  enum class body_state { none, complete, need_more, failed };

  int loop(bool& completed_any);
  int check_request_head();
  bool charge_memory(uint64_t bytes);
  int start_message();
  body_state read_chunked(int& error);
  body_state read_sized();
  bool close_delimited() const;
  int spool_input(const char* data, size_t length);
  std::string spool_folder() const;
  bool open_spool();
  bool write_spool(const char* data, size_t length);
  void complete_current();
  void drop_spool();

  HttpPackage* current_ = nullptr;
  std::unique_ptr<HttpPackage> owned_current_;
  HttpPackage* target_ = nullptr;
  FILE* spool_file_ = nullptr;
  std::string spool_path_;
  uint64_t spooled_ = 0;
  uint64_t spool_charge_ = 0;  // share of the spool budget the open file holds
  // Framing of current, read once from its head.
  bool chunked_ = false;
  bool has_length_ = false;
  int64_t length_ = 0;
  uint64_t chunk_bytes_ = 0;  // chunk data plus bookkeeping charged to the message limit
  // Limits of current (from the head hook, or max_body and spooling).
  uint64_t message_max_memory_ = 0;
  bool message_may_spool_ = true;
  bool charge_budget_ = false;  // current's body counts in memory_in_flight
  int refused_status_ = 0;
  std::string pending_;
  refusal refusal_ = refusal::none;
  std::deque<std::unique_ptr<HttpPackage>> completed_;
};
