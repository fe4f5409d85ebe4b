// HTTPCenter: this server's registration with a central directory server. It
// registers with the streams published here, sends heartbeats, reports
// streams that start and stop, asks the central server who has a stream a
// local player waits for (and asks those peers to push it here), and runs the
// forward tasks that "/api/forward" queued. Every request is a blocking POST
// made from the first "http:task" worker, which calls poll() on each pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/jmutex.h"
#include "rtmp/center_stream.h"

class HttpPackage;

class HTTPCenter {
 public:
  // Events beyond this many wait nowhere: the oldest are dropped, so a
  // central server that is never reached cannot grow the queue without end.
  static constexpr size_t kMaxQueued = 1024;

  HTTPCenter();
  HTTPCenter(const HTTPCenter&) = delete;
  HTTPCenter& operator=(const HTTPCenter&) = delete;
  virtual ~HTTPCenter();

  static HTTPCenter& instance();

  // One step; true when it did work.
  bool poll();
  int stream_on(const std::string& kind, const std::string& url, bool main);
  int stream_off(const std::string& kind, const std::string& url, bool main);
  int stream_find(const std::string& kind, const std::string& url);
  // A forward task of the forward API. False when the queue is full.
  bool queue_forward(const center_stream& task);

  int post(const std::string& verb, const std::string& body, std::string& reply);
  int register_server();
  int heartbeat();
  int stream_find_request(const std::string& url);
  int request_peer_forward(const std::vector<std::string>& urls, const std::string& peer);
  int send_events();

  bool registered() const { return registered_.load(); }
  size_t queued();
  // True when "id", "url", "rtmp" and "http" of the center section are set.
  static bool configured();

 private:
  void push(const center_stream& event);
  // The HTTP message a central server embeds in its answer body, or null
  // after logging why.
  std::unique_ptr<HttpPackage> embedded(const std::string& answer, const char* null_log);

  std::atomic<bool> registered_{false};
  uint32_t retries_ = 0;
  JMutex lock_;
  std::deque<center_stream> queue_;
  uint32_t last_ = 0;
};

// Installs the API gate handler and the central-server hooks of the stream
// hub and the HTTP service; remove undoes it.
void install_api_services();
void remove_api_services();
