// SRTManager: the process-wide SRT service. It owns the listener and one
// SRTApplication per stream key; the listener registers every accepted
// caller here and the stream hub registers the SRT output of its streams.
//
// Lock order: this manager's lock, then an application's lock. Nothing that
// takes the hub's registry lock runs under this lock (the hub calls in here
// with its registry lock held).
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "foundation/jmutex.h"
#include "srt/srt_server.h"

class SRTApplication;
class SRTSession;

// Stream key of an SRT url: after "srt://" and the authority's "/", up to
// any "?". False when the url holds no "srt://" or no "/" after it.
bool srtStreamKey(const std::string& url, std::string& key);

class SRTManager {
 public:
  SRTManager();
  SRTManager(const SRTManager&) = delete;
  SRTManager& operator=(const SRTManager&) = delete;
  virtual ~SRTManager();

  static SRTManager& instance();

  // By the "srt" section's "enable": library start-up, listener, and the hub
  // factories of the SRT output. Empty text on success.
  std::wstring start();
  std::wstring stop();
  bool running() const { return running_.load(); }

  bool add_publisher(SRTSession* session);
  bool delete_publisher(SRTSession* session);
  bool add_player(SRTSession* session);
  bool delete_player(SRTSession* session);

  std::string dump();
  size_t application_count();
  // The application of a key (tests and status); null when none.
  SRTApplication* find_application(const std::string& key);
  CSrtServer& server() { return server_; }

 private:
  // Under lock_: the application of key, created (with url) when absent.
  SRTApplication* find_or_create(const std::string& key, const std::string& url);

  JMutex lock_;
  std::map<std::string, SRTApplication*> applications_;
  CSrtServer server_;
  std::atomic<bool> running_{false};
  // The library's cleanup did not come back: it is not started again.
  std::atomic<bool> library_stuck_{false};
};

// Installs the stream hub's SRT output factory and the bridge delivery
// (idempotent; the factory answers null while the service is stopped).
void install_srt_hub_output();
