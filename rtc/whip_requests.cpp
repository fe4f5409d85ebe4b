// The WHIP and WHEP resources: POST carries the browser's offer and gets the
// answer with the new endpoint's resource URL; DELETE ends the endpoint the
// query's id names.
#include <cstdint>
#include <string>

#include "foundation/config.h"
#include "foundation/log.h"
#include "http/http_gate_hooks.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "net/address.h"
#include "rtc/dtls_certificate.h"
#include "rtc/rtc_transport.h"
#include "rtc/whip_relay.h"

namespace {

// Accepts only 1 to 20 ASCII digits, since UINT64_MAX has 20 digits; signs, spaces and an empty id
// are refused.
bool parse_id(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Stops before value * 10 + digit would pass UINT64_MAX, so "18446744073709551615" parses but
    // "18446744073709551616" returns false and leaves out untouched.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

std::string stream_url(const HttpPackage& request, const std::string& app, const std::string& name) {
  return "webrtc://" + request.header("Host") + "/" + app + "/" + name;
}

std::string resource_url(const HttpPackage& request, const char* path, const std::string& app,
                         const std::string& name, uint64_t id) {
  return std::string(g_http_config.ssl ? "https://" : "http://") + request.header("Host") + path + "?app=" + app +
         "&name=" + name + "&id=" + std::to_string(id);
}

// "201" with the answer and its resource URL, in one send buffer.
void send_created(HTTPSession& session, const std::string& answer, const std::string& location) {
  HttpResponse response(session.version);
  // Content-Length is the answer's byte count, so the SDP must follow the head with nothing in
  // between.
  response.build_ok("201", "application/sdp", std::to_string(answer.size()), session.origin);
  response.add_header("Location", location);
  session.send_string(response.head_text() + answer);
}

// The checks and the transport both requests share; null after answering.
RtcTransport* new_transport(HTTPSession& session, const char* name) {
  // Any nonzero result counts as not ready; no transport is created until the DTLS certificate
  // exists.
  if (dtls_certificate_ready() != 0) {
    session.send_status("500", "dtls not inital");
    return nullptr;
  }
  RtcTransport* transport = RtcTransport::create();
  if (transport == nullptr) {
    session.send_status("500", "No memory");
    return nullptr;
  }
  transport->set_name(name);
  // The transport takes the local address of this HTTP connection's socket as its host.
  transport->set_host(Brennick::get_sock_name(session.fd));
  return transport;
}

// What differs between the two resources.
struct relay_route {
  const char* kind;  // "whip" or "whep": transport name and log word
  const char* path;
  // Publishers refused on DELETE get 403 Forbidden and viewers get 400 Bad Request, as the two
  // routes below set.
  const char* delete_refused_code;
  const char* delete_refused_reason;
  // Chooses between the WHIP publisher path (add_publisher, delete_publisher) and the WHEP viewer
  // path (add_player, delete_player).
  bool publisher;
};

constexpr relay_route whip_route{"whip", "/whip/v1", "403", "Forbidden", true};
constexpr relay_route whep_route{"whep", "/whep/v1", "400", "Bad Request", false};

void handle_relay_request(HTTPSession& session, HttpPackage& request, const relay_route& route) {
  const std::string app = request.query("app");
  const std::string name = request.query("name");
  // Both methods need app and name, because the stream URL built from them is the manager's key.
  if (app.empty() || name.empty()) {
    session.send_status("400", "Bad Request");
    return;
  }
  const std::string url = stream_url(request, app, name);
  HTTPManager& manager = HTTPManager::instance();
  // Any method other than DELETE is handled as an offer.
  if (request.method() == "DELETE") {
    const std::string id_text = request.query("id");
    uint64_t id = 0;
    const bool numeric = parse_id(id_text, id);
    // delete_* runs only for a well-formed id, and the || operands are not evaluated otherwise.
    if (numeric && (route.publisher ? manager.delete_publisher(url, id) : manager.delete_player(url, id))) {
      session.send_response("OK", "text/plain");
      return;
    }
    // Only a malformed id is logged; a numeric id the manager does not delete is refused without a
    // log line.
    if (!numeric) LogError("delete webrtc %s ( %s ) failed( %s )", route.kind, url.c_str(), id_text.c_str());
    session.send_status(route.delete_refused_code, route.delete_refused_reason);
    return;
  }

  RtcTransport* transport = new_transport(session, route.kind);
  if (transport == nullptr) return;
  WhipRelayPublisher* publisher = nullptr;
  WhepRelayViewer* viewer = nullptr;
  WebRtcEndpoint* endpoint = nullptr;
  bool parsed = false;
  if (route.publisher) {
    // The chained assignment keeps endpoint pointing at the same object as the typed pointer, so
    // the shared cleanup and id() below work for either kind.
    endpoint = publisher = new (std::nothrow) WhipRelayPublisher();
    parsed = publisher != nullptr && publisher->set_offer(app, name, request.body_ref());
  } else {
    endpoint = viewer = new (std::nothrow) WhepRelayViewer();
    parsed = viewer != nullptr && viewer->set_offer(request.body_ref());
  }
  // Until attach_transport runs, the transport belongs to nobody else, so a failure here deletes
  // both; deleting a null endpoint does nothing.
  if (endpoint == nullptr || !parsed) {
    delete transport;
    delete endpoint;
    // A null endpoint means the allocation failed, and a non-null one means its offer was
    // rejected.
    if (endpoint == nullptr) {
      session.send_status("500", "No memory");
    } else {
      session.send_status("400", "Bad sdp");
    }
    return;
  }
  if (publisher != nullptr) publisher->attach_transport(transport);
  if (viewer != nullptr) viewer->attach_transport(transport);
  std::string answer;
  // The id is read before the endpoint goes to the manager; it becomes the id query value in the
  // Location URL.
  const uint64_t id = endpoint->id();
  const bool added =
      publisher != nullptr ? manager.add_publisher(url, publisher, answer) : manager.add_player(url, viewer, answer);
  if (!added) {
    delete endpoint;
    session.send_status("500", "publisher has exist");
    return;
  }
  send_created(session, answer, resource_url(request, route.path, app, name, id));
}

}  // namespace

void whip_handle_request(HTTPSession& session, HttpPackage& request) {
  handle_relay_request(session, request, whip_route);
}

void whep_handle_request(HTTPSession& session, HttpPackage& request) {
  handle_relay_request(session, request, whep_route);
}

void install_whip_relay() {
  // A factory that returns null when allocation fails; the manager uses it to create WHIP relay
  // applications.
  HTTPManager::instance().set_application_factory(
      []() -> HttpWebRtcApplication* { return new (std::nothrow) WhipRelayApplication(); });
  set_whip_handler(&whip_handle_request);
  set_whep_handler(&whep_handle_request);
}

void remove_whip_relay() {
  // Reverses install_whip_relay: the request handlers are cleared before the factory is removed
  // and the existing applications are deleted.
  set_whip_handler(nullptr);
  set_whep_handler(nullptr);
  HTTPManager::instance().set_application_factory(nullptr);
  HTTPManager::instance().delete_all_applications();
}
