// The ".wms" WebRTC service: one WebRtcApplication per published hub stream
// (made and removed through the hub's publisher watch) and the signalling
// handler that the HTTP service calls for ".wms" requests, which answers with
// the server's SDP offer and the viewer's token.
//
// on_publisher runs on the thread where the hub adds or removes a publisher,
// handle_wms on HTTP workers. Lock order: the manager's lock, then an
// application's.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "foundation/jmutex.h"

class HttpPackage;
class RTMPApplication;
class WebRtcApplication;

class WebRtcManager {
 public:
  // Makes applications; the default builds a WebRtcApplication on the hub's
  // port pool (tests give their own).
  using application_factory = std::function<WebRtcApplication*()>;

  static WebRtcManager& instance();

  WebRtcManager();
  virtual ~WebRtcManager();
  WebRtcManager(const WebRtcManager&) = delete;
  WebRtcManager& operator=(const WebRtcManager&) = delete;

  // Acquires the shared WebRTC state, registers the hub watch and installs the
  // ".wms" handler. Empty on success, else the error text (nothing installed).
  std::wstring start();
  // Removes the watch and the handler, closes every application still held,
  // releases the shared state. Always empty.
  std::wstring stop();
  bool started();

  // The hub's watch: a publisher started or stopped on `app`. Always 0.
  int on_publisher(bool started, RTMPApplication* app);
  // The ".wms" reply for the stream `url`: empty means no answer.
  std::string handle_wms(const std::string& url, const std::string& local_address, const HttpPackage& request);

  size_t application_count();
  // Runs fn on the application of `url` under the manager's lock (tests).
  bool with_application(const std::string& url, const std::function<void(WebRtcApplication&)>& fn);

  application_factory make_application;

 private:
  static std::string key_of(const std::string& url);
  void adopt_publishing_streams();
  void replay_sequence_headers(RTMPApplication& app);
  std::string get_offer(const std::string& url, const std::string& local_address);
  std::string set_answer(const std::string& url, const std::string& token, const std::string& sdp);

  JMutex lock_;
  std::map<std::string, WebRtcApplication*> applications_;
  bool started_ = false;
};

// The service entry points of the process: start_webrtc_service is the
// manager's start, stop_webrtc_service its stop.
std::wstring start_webrtc_service();
std::wstring stop_webrtc_service();
