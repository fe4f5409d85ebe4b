// Fuzz target for what a ".wms" caller controls: the request target and body
// (the answer SDP whose fingerprint is read), and the local address text the
// candidate host is cut from. The fingerprint found must have the form it
// is checked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_package.h"
#include "rtc/dtls_transport.h"
#include "rtc/webrtc_application.h"
#include "rtc/webrtc_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string fingerprint = sdp_sha256_fingerprint(text);
  if (!fingerprint.empty() && fingerprint.size() != 95) std::abort();

  const size_t cut = text.find('\n');
  const std::string target = cut == std::string::npos ? text : text.substr(0, cut);
  const std::string body = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  const std::string host = webrtc_host_of(target);
  if (host.size() > target.size()) std::abort();

  static WebRtcManager* manager = new WebRtcManager();
  HttpPackage request;
  request.set_url("/live/cam.wms?" + target);
  request.assign_body(body);
  const std::string reply = manager->handle_wms("rtmp://127.0.0.1/live/cam", target, request);
  // With no stream published only a candidate is ever acknowledged.
  if (!reply.empty() && reply != "{OK}") std::abort();
  return 0;
}
