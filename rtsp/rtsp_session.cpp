// RTSP session: the methods of one client connection and its close and idle
// rules.
#include "rtsp/rtsp_session.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/string_util.h"
#include "net/address.h"
#include "net/thread.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_package.h"

namespace {

rtsp_auth_check g_auth_check = nullptr;
rtsp_auth_check_async g_auth_check_async = nullptr;

const char* const kPublicMethods = "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN";

bool check_auth(const std::string& role, const std::string& target) {
  if (g_auth_check != nullptr) return g_auth_check("rtsp", role, target);
  // Without the HTTP service's callback a configured authurl cannot be
  // asked, so nobody is admitted.
  return GetAuthUrlValues().host.empty();
}

// Percent-encodes every byte outside the RFC 3986 unreserved set (and "/"
// when keep_slash): the authorisation target travels in an HTTP request
// line, and the decoded texts may hold blanks, "&" or "?".
std::string encode_for_target(const std::string& text, bool keep_slash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

// The path of the request url from the first "/" after the host, with its
// query, encoded again for the authorisation request.
std::string auth_target(const RTSPPackage& request) {
  std::string path = request.url(false);
  const size_t scheme = path.find("//");
  if (scheme != std::string::npos) path = path.substr(scheme + 2);
  const size_t slash = path.find('/');
  if (slash != std::string::npos) path = path.substr(slash);
  std::string target = encode_for_target(path, true);
  const auto& query = request.query();
  for (size_t i = 0; i < query.size(); ++i) {
    target += i == 0 ? "?" : "&";
    target += encode_for_target(query[i].first, false) + "=" + encode_for_target(query[i].second, false);
  }
  return target;
}

// The pieces of a Transport value between ";": a leading separator is
// skipped, empty pieces between separators are kept, no empty last piece.
std::vector<std::string> split_transport(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = text.size() > 0 && text[0] == ';' ? 1 : 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The leading decimal digits of a text as a port; 0 when none or too big.
uint16_t parse_port(const std::string& text) {
  uint32_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > 65535) return 0;
  }
  return static_cast<uint16_t>(value);
}

// CSeq is a plain decimal number (RFC 2326 12.17).
bool valid_cseq(std::string text) {
  // Trailing blanks are a sender's slip, not a different number.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "interleaved=4-5" (or a single "4"): the RTP channel and the RTCP channel
// (the next one when not given); false when absent or not channel numbers.
bool parse_interleaved(const std::vector<std::string>& pieces, int& rtp, int& rtcp) {
  for (const std::string& piece : pieces) {
    const size_t at = piece.find("interleaved=");
    if (at == std::string::npos) continue;
    const std::string value = piece.substr(at + 12);
    const size_t dash = value.find('-');
    const std::string first = value.substr(0, dash);
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos || first.size() > 3) return false;
    rtp = std::stoi(first);
    rtcp = rtp + 1;
    if (dash != std::string::npos) {
      const std::string second = value.substr(dash + 1);
      if (second.empty() || second.find_first_not_of("0123456789") != std::string::npos || second.size() > 3) {
        return false;
      }
      rtcp = std::stoi(second);
    }
    return rtp <= 255 && rtcp <= 255;
  }
  return false;
}

bool has_piece(const std::vector<std::string>& pieces, const char* word) {
  for (const std::string& piece : pieces) {
    if (piece == word) return true;
  }
  return false;
}

std::string stream_key_of(const std::string& url) {
  std::string path;
  if (!rtsp_url_path(mapRecUrlToLive(url), path)) return std::string();
  return path;
}

}  // namespace

void set_rtsp_auth_check(rtsp_auth_check check) { g_auth_check = check; }
void set_rtsp_auth_check_async(rtsp_auth_check_async check) { g_auth_check_async = check; }

RTSPSession::RTSPSession(int socket_fd, Brennick::CIocpServer* owner) : RTSPHandler(socket_fd, owner) {}

RTSPSession::RTSPSession(const StreamUrl& stream) : RTSPHandler(-1, nullptr) {
  is_publisher = true;
  if (!g_nat_config.rtsp.empty()) {
    sdp_host = g_nat_config.rtp;
    if (sdp_host.empty()) LogInfo("rtp nat address must be configured!!!");
  } else {
    sdp_host = stream.host();
  }
  url = stream.rtspUrl();
}

RTSPSession::~RTSPSession() = default;

std::string RTSPSession::describe() {
  char head[64];
  std::snprintf(head, sizeof(head), "%p", static_cast<void*>(this));
  if (!has_socket()) return std::string("rtmp-rtsp(obj: ") + head + ", url: " + url + ")";
  return std::string(is_publisher ? "rtsp-publisher(obj: " : "rtsp-player(obj: ") + head +
         ", ip: " + peer_address() + ", sock: " + std::to_string(fd) + ")";
}

bool RTSPSession::keeps_frames() {
  return is_publisher && application != nullptr && application->publisher_transport() == 0;
}

int RTSPSession::handle_message() {
  std::unique_ptr<RTSPPackage> request(decoder.pop_message());
  if (!request) return 0;
  // A whole request has been read: no longer a stranger's half-open socket
  // for the descriptor-limit shedding.
  if (server != nullptr) admit();
  dispatching_ = true;
  handle_request(*request);
  dispatching_ = false;
  if (!deferred_role_.empty()) {
    const std::string role = std::exchange(deferred_role_, std::string());
    ask_authorisation(std::move(request), role);
  }
  note_idle();
  return 0;
}

void RTSPSession::note_idle() {
  // Neither publisher nor player: the connection goes early when descriptors
  // run out. Its time-outs stay with the listener's own sweep.
  if (server == nullptr) return;
  set_idle(!registered.load() && !awaiting_verdict_.load());
}

void RTSPSession::ask_authorisation(std::unique_ptr<RTSPPackage> request, const std::string& role) {
  held_role_ = role;
  const std::string target = auth_target(*request);
  held_request_ = std::move(request);
  awaiting_verdict_.store(true);
  g_auth_check_async("rtsp", role, target, verdict_wait::start(*this, auth_wait_));
}

int RTSPSession::handleResume() {
  if (awaiting_verdict_.load() && auth_wait_) {
    if (!auth_wait_->answered(verdict_granted_)) return 0;
    auth_wait_.reset();
    // The silence of the wait was ours, not the client's.
    last_active.store(Brennick::tick_count());
    std::unique_ptr<RTSPPackage> request = std::move(held_request_);
    verdict_role_ = std::exchange(held_role_, std::string());
    awaiting_verdict_.store(false);
    handle_request(*request);
    verdict_role_.clear();
    handle_queued_messages();
    note_head(false);
    note_idle();
    if (awaiting_verdict_.load()) return 0;
  }
  return RTSPHandler::handleData();
}

void RTSPSession::handle_request(RTSPPackage& r) {
  const std::string cseq = r.header("CSeq");
  if (!valid_cseq(cseq)) {
    // Without a usable CSeq the client cannot match any answer: say so once.
    RTSPResponse response;
    response.build_status("400", "Bad Request", std::string());
    send_reply(response);
    return;
  }
  if (r.version() != "RTSP/1.0") {
    RTSPResponse response;
    response.build_status("505", "RTSP Version Not Supported", cseq);
    send_reply(response);
    return;
  }
  if (r.is_options()) {
    on_options(r);
  } else if (r.is_announce()) {
    on_announce(r);
  } else if (r.is_describe()) {
    on_describe(r);
  } else if (r.is_setup()) {
    on_setup(r);
  } else if (r.is_record()) {
    on_record(r);
  } else if (r.is_play()) {
    on_play(r);
  } else if (r.is_get_parameter()) {
    reply_cseq(r);
  } else if (r.is_set_parameter()) {
    on_set_parameter(r);
  } else if (r.is_pause()) {
    on_pause(r);
  } else if (r.is_teardown()) {
    on_teardown(r);
  } else {
    LogInfo("%s no support method(%s).", describe().c_str(), r.method().c_str());
    RTSPResponse response;
    response.build_status("501", "Not Implemented", cseq);
    response.add_header("Public", kPublicMethods);
    send_reply(response);
  }
}

bool RTSPSession::session_matches(RTSPPackage& request) {
  // "Session: 12345;timeout=60": only the id before any parameter counts. A
  // request without the header is taken as this connection's session.
  std::string value = request.header("Session");
  if (value.empty()) return true;
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return !session_id.empty() && value == session_id;
}

std::string RTSPSession::session_header() const {
  const uint32_t timeout = g_rtsp_config.maxidle != 0 ? g_rtsp_config.maxidle : 60;
  return session_id + ";timeout=" + std::to_string(timeout);
}

int RTSPSession::reply_status(RTSPPackage& request, const char* status, const char* reason) {
  RTSPResponse response;
  response.build_status(status, reason, request.header("CSeq"));
  return send_reply(response);
}

int RTSPSession::send_reply(const RTSPResponse& response, const std::string& body) {
  const int result = send_string(response.head_text() + body);
  return result == 1005 ? 1005 : 0;
}

bool RTSPSession::admit_url(RTSPPackage& request, const char* role) {
  url = strReplaceAll(request.url(false), ":554/", "/");
  if (!verdict_role_.empty() && verdict_role_ == role) {
    if (!verdict_granted_) return false;
  } else if (dispatching_ && server != nullptr && g_auth_check_async != nullptr &&
             !GetAuthUrlValues().host.empty()) {
    // A slow authorisation server must not hold the worker that feeds this
    // worker's other players: the call goes elsewhere, the request waits.
    deferred_role_ = role;
    return false;
  } else if (!check_auth(role, auth_target(request))) {
    return false;
  }
  if (!g_nat_config.rtsp.empty() && url.find(g_nat_config.rtsp) == std::string::npos) {
    std::string scheme, host, rest;
    if (split_rtsp_url(url, scheme, host, rest)) {
      url = scheme + g_nat_config.rtsp + "/" + rest;
    } else {
      LogInfo("%s parse rtsp url( %s ) failed", describe().c_str(), url.c_str());
    }
  }
  return true;
}

std::string RTSPSession::local_host() {
  const std::string local = Brennick::get_sock_name(fd);
  // The port is after the last ":" (IPv6 texts hold more).
  const size_t colon = local.rfind(':');
  return colon == std::string::npos ? local : local.substr(0, colon);
}

int RTSPSession::on_options(RTSPPackage& request) {
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  response.add_header("Public", kPublicMethods);
  return send_reply(response);
}

int RTSPSession::on_announce(RTSPPackage& request) {
  RTSPResponse response;
  const std::string cseq = request.header("CSeq");
  // A connection is listed with one stream in one role; announcing again
  // would list it twice (or a player as publisher) and leave one entry
  // behind at close.
  if (registered.load()) {
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  // The connection becomes a publisher only once it is one: a refused
  // ANNOUNCE leaves it free to DESCRIBE and play.
  if (!admit_url(request, "publisher")) {
    url.clear();
    if (!deferred_role_.empty()) return 0;
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  is_publisher = true;
  if (!RTSPManager::instance().add_publisher(url, this)) {
    is_publisher = false;
    url.clear();
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  registered.store(true);
  if (application == nullptr || !application->on_announce(request.body(), local_host())) {
    RTSPManager::instance().remove_publisher(url, this);
    registered.store(false);
    is_publisher = false;
    application = nullptr;
    url.clear();
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  response.ok_200(cseq);
  return send_reply(response);
}

int RTSPSession::on_describe(RTSPPackage& request) {
  RTSPResponse response;
  const std::string cseq = request.header("CSeq");
  // A connection that announced does not play, and a player stays with the
  // stream it first described.
  const std::string previous_key = registered.load() ? stream_key_of(url) : std::string();
  if (is_publisher || !admit_url(request, "player")) {
    if (!deferred_role_.empty()) return 0;
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  if (registered.load() && stream_key_of(url) != previous_key) {
    response.build_status("403", "Forbidden", cseq);
    return send_reply(response);
  }
  RTSPManager& manager = RTSPManager::instance();
  if (!manager.has_publisher(url)) {
    response.build_status("404", "Not Found", cseq);
    return send_reply(response);
  }
  if (!manager.add_player(url, this) || application == nullptr) {
    response.build_status("404", "Not Found", cseq);
    return send_reply(response);
  }
  registered.store(true);
  const std::string sdp = application->sdp_text();
  response.ok_200(cseq);
  // Clients resolve relative track controls against this; a query (the
  // token the authorisation saw) stays where the client put it.
  response.add_header("Content-Base", content_base(request));
  response.add_header("Content-Type", "application/sdp");
  response.add_header("Content-Length", std::to_string(sdp.size()));
  return send_reply(response, sdp);
}

std::string RTSPSession::content_base(const RTSPPackage& request) {
  std::string base = request.url(false);
  const auto& query = request.query();
  for (size_t i = 0; i < query.size(); ++i) {
    base += i == 0 ? "?" : "&";
    base += encode_for_target(query[i].first, false) + "=" + encode_for_target(query[i].second, false);
  }
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

int RTSPSession::on_setup(RTSPPackage& request) {
  RTSPResponse response;
  const std::string cseq = request.header("CSeq");
  const std::string transport_text = request.header("Transport");
  const std::vector<std::string> pieces = split_transport(transport_text);
  if (pieces.empty()) {
    response.build_status("400", "Bad Request", cseq);
    return send_reply(response);
  }
  if (application == nullptr) {
    response.build_status("404", "Not Found", cseq);
    return send_reply(response);
  }
  if (!session_matches(request)) return reply_status(request, "454", "Session Not Found");
  // Clients put the track's control after the whole Content-Base, query
  // included ("...cam1?token=x/streamid=0"), or before the query: either
  // way the control is in the text with its query.
  const std::string track = request.url(true);
  // A publisher sets up every track it announced, also one left out as
  // uncarried (its packets are then dropped); a player only carried ones.
  const bool known = is_publisher ? application->announced_track(track) : application->has_track(track);
  if (!known) return reply_status(request, "404", "Not Found");
  const bool tcp = pieces[0].find("RTP/AVP/TCP") != std::string::npos;
  if (!tcp && pieces[0].find("RTP/AVP") == std::string::npos) {
    return reply_status(request, "461", "Unsupported Transport");
  }
  // Only unicast is served.
  if (has_piece(pieces, "multicast")) return reply_status(request, "461", "Unsupported Transport");

  std::string reply_transport = transport_text;
  int rtp_channel = -1, rtcp_channel = -1;
  uint16_t rtp_port = 0, rtcp_port = 0;
  if (tcp) {
    if (!parse_interleaved(pieces, rtp_channel, rtcp_channel)) {
      // None chosen: the next free pair, in SETUP order, told in the reply.
      rtp_channel = int(next_channel_);
      rtcp_channel = rtp_channel + 1;
      if (rtcp_channel > 255) return reply_status(request, "461", "Unsupported Transport");
      reply_transport += ";interleaved=" + std::to_string(rtp_channel) + "-" + std::to_string(rtcp_channel);
    }
    next_channel_ = uint16_t(std::max(rtp_channel, rtcp_channel) + 1);
  } else {
    for (const std::string& piece : pieces) {
      const size_t at = piece.find("client_port=");
      if (at == std::string::npos) continue;
      // "client_port=5000-5001": RTP to the first port, RTCP to the second.
      const std::string ports = piece.substr(piece.find('=') + 1);
      rtp_port = parse_port(ports);
      const size_t dash = ports.find('-');
      rtcp_port = dash != std::string::npos ? parse_port(ports.substr(dash + 1)) : uint16_t(rtp_port + 1);
      break;
    }
    // A player without a port cannot be sent to; a publisher without one
    // cannot be told apart from any other sender.
    if (rtp_port == 0) return reply_status(request, "461", "Unsupported Transport");
  }
  transport = tcp ? 0 : 1;
  start_publisher_media(transport);
  if (!tcp) reply_transport += application->server_port_text();

  const std::string peer_text = peer_address();
  const size_t colon = peer_text.rfind(':');
  const std::string host = colon == std::string::npos ? peer_text : peer_text.substr(0, colon);
  if (is_publisher) {
    if (application->has_track(track)) application->add_track_url(track);
    if (tcp) {
      application->add_publisher_rtcp_channel(uint8_t(rtcp_channel));
    } else {
      // The publisher's media is taken from its own host only.
      sockaddr_storage source{};
      if (Brennick::resolve_address(host.c_str(), 0, &source)) application->set_publisher_source(source);
    }
  } else if (tcp) {
    rtsp_player_track record;
    record.track_url = track;
    record.session = this;
    record.channel = int16_t(rtp_channel);
    record.rtcp_channel = int16_t(rtcp_channel);
    // An IPv4 address of zero with port 0 is what the delivery reads as
    // "interleaved"; a peer of no family at all would be taken for UDP and
    // every packet would go to a socket address that cannot be sent to.
    std::memset(&record.context.peer, 0, sizeof(record.context.peer));
    record.context.peer.ss_family = AF_INET;
    if (player_transport != 0) application->remove_player_track(record);
    player_transport = 2;
    application->add_player_track(record);
  } else {
    rtsp_player_track record;
    record.track_url = track;
    record.session = this;
    if (!Brennick::resolve_address(host.c_str(), rtp_port, &record.context.peer)) {
      return reply_status(request, "461", "Unsupported Transport");
    }
    if (rtcp_port != 0) Brennick::resolve_address(host.c_str(), rtcp_port, &record.rtcp_peer);
    if (player_transport != 0) application->remove_player_track(record);
    player_transport = 1;
    application->add_player_track(record);
  }
  response.ok_200(cseq);
  response.add_header("Session", session_header());
  response.add_header("Transport", reply_transport);
  return send_reply(response);
}

int RTSPSession::on_play(RTSPPackage& request) {
  if (!session_matches(request)) return reply_status(request, "454", "Session Not Found");
  // A publishing connection has nothing to play.
  if (is_publisher) return reply_status(request, "455", "Method Not Valid in This State");
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  response.add_header("Session", session_header());
  if (application != nullptr) {
    response.add_header("Range", "npt=0.000-");
    response.add_header("RTP-Info", application->rtp_info(this));
  }
  const int result = send_reply(response);
  // Media may follow only after the reply is queued. Video starts at the
  // next key frame, so nothing is numbered for this player before it: the
  // RTP-Info numbers are those of its first packets.
  if (application != nullptr) application->start_player(this);
  return result;
}

int RTSPSession::on_pause(RTSPPackage& request) {
  if (!session_matches(request)) return reply_status(request, "454", "Session Not Found");
  if (!is_publisher && application != nullptr) application->pause_player(this);
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  response.add_header("Session", session_header());
  return send_reply(response);
}

int RTSPSession::on_teardown(RTSPPackage& request) {
  if (!session_matches(request)) return reply_status(request, "454", "Session Not Found");
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  const int result = send_reply(response);
  // Media stops now; the connection may stay for another session.
  if (registered.load() && !url.empty()) {
    RTSPManager& manager = RTSPManager::instance();
    if (is_publisher) {
      manager.remove_publisher(url, this);
    } else {
      manager.remove_player(url, this);
    }
  }
  registered.store(false);
  is_publisher = false;
  application = nullptr;
  url.clear();
  media_started = false;
  player_transport = 0;
  next_channel_ = 0;
  return result;
}

int RTSPSession::on_record(RTSPPackage& request) {
  if (!session_matches(request)) return reply_status(request, "454", "Session Not Found");
  // Only a connection that announced can record.
  if (!is_publisher) return reply_status(request, "455", "Method Not Valid in This State");
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  response.add_header("Session", session_header());
  return send_reply(response);
}

int RTSPSession::reply_cseq(RTSPPackage& request) {
  RTSPResponse response;
  response.ok_200(request.header("CSeq"));
  return send_reply(response);
}

int RTSPSession::on_set_parameter(RTSPPackage& request) {
  RTSPResponse response;
  response.build_status("451", "Invalid Parameter", request.header("CSeq"));
  return send_reply(response);
}

void RTSPSession::start_publisher_media(uint8_t mode) {
  if (!is_publisher || media_started || application == nullptr) return;
  media_started = true;
  application->start_udp();
  application->set_publisher_transport(mode);
}

int RTSPSession::player_count() {
  return application != nullptr ? static_cast<int>(application->player_count()) : 0;
}

std::string RTSPSession::get_url() { return url; }

void RTSPSession::close() {
  if (!url.empty()) {
    RTSPManager& manager = RTSPManager::instance();
    if (is_publisher) {
      manager.remove_publisher(url, this);
    } else {
      manager.remove_player(url, this);
    }
  }
  registered.store(false);
  LogInfo("%s close(%d)", describe().c_str(), last_error);
  decoder.drop_frames();
  release_buffers();
}

void RTSPSession::check_idle() {
  if (fd <= 0 || server == nullptr || closing.load()) return;
  if (g_rtsp_config.maxidle == 0) return;
  const uint32_t stamp = last_active.load();
  if (!tick_elapsed(&stamp, static_cast<int32_t>(g_rtsp_config.maxidle * 1000u))) return;
  LogInfo("%s had been closed(max idle).", describe().c_str());
  CTcpHandler::close();
}
