// The GB28181 SIP endpoint: UDP transport, transactions and the handling of
// registrations, MANSCDP messages and calls.
#include "sip/sip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "net/address.h"
#include "sip/manscdp.h"
#include "sip/sip_manager.h"

namespace {

constexpr const char* kManscdpType = "Application/MANSCDP+xml";

bool due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }

// Device id and channel id of a Subject or call reference "device.channel".
void split_subject(const std::string& subject, std::string& device_id, std::string& channel_id) {
  const size_t dot = subject.find('.');
  if (dot == std::string::npos) {
    device_id.clear();
    channel_id.clear();
    return;
  }
  device_id = subject.substr(0, dot);
  channel_id = subject.substr(dot + 1);
}

std::string host_for_uri(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// A Via without a port means the SIP default.
uint16_t port_or_default(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return 5060;
  }
  return value == 0 ? 5060 : static_cast<uint16_t>(value);
}

// The guess of the address the system would use towards the outside: the
// source address of a connected (never sending) UDP socket.
std::string guess_local_ip(bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  sockaddr_storage target{};
  socklen_t length;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    inet_pton(AF_INET6, "2001:4860:4860::8888", &v6.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    inet_pton(AF_INET, "8.8.8.8", &v4.sin_addr);
    length = sizeof(sockaddr_in);
  }
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) {
    sockaddr_storage own{};
    socklen_t own_length = sizeof(own);
    char buffer[128] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
      if (own.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(own).sin_addr, buffer, sizeof(buffer));
      else if (own.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(own).sin6_addr, buffer, sizeof(buffer));
      text = buffer;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

SIPServer::SIPServer() { lock_.Init(); }

SIPServer::~SIPServer() { stop(); }

std::wstring SIPServer::start(const std::string& address) {
  if (running_) return {};
  sip_parser_startup();
  if (g_sip_config.mode == "tcp")
    LogError("the sip server has no tcp transport, udp is used");
  socket_.name = "sip:server";
  socket_.bind_address.clear();  // all local addresses of the family
  socket_.port = g_sip_config.port;
  std::wstring error = socket_.start(0);
  if (!error.empty()) return L"exosip listen failed(" + error + L")";
  address_ = address;
  port_ = socket_.port;
  buffer_.resize(kMaxDatagram + 1);
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &SIPServer::event_loop;
  thread_.set_task(sink);
  thread_.set_name("sip:server");
  running_ = true;
  if (thread_.start() != 0) {
    running_ = false;
    socket_.stop();
    return L"exosip initialize failed(-1)";
  }
  return {};
}

std::wstring SIPServer::stop() {
  if (!running_) return {};
  thread_.stop();
  CAutoLock guard(lock_);
  running_ = false;
  socket_.stop();
  transactions_.clear();
  calls_.clear();
  answers_.clear();
  nonces_.clear();
  return {};
}

std::string SIPServer::local_address(const std::string& hint) {
  if (!g_nat_config.sip.empty()) return g_nat_config.sip;
  std::string guess = guess_local_ip(g_sock_config.ipv6);
  if (!guess.empty()) return guess;
  if (!address_.empty()) return address_;
  return Brennick::select_local_ip(hint);
}

int SIPServer::event_loop(task_args* args) {
  auto* self = static_cast<SIPServer*>(args->user);
  while (args->should_run() != 0) {
    pollfd wait{self->socket_.fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, 100);
    if (ready > 0 && (wait.revents & POLLIN)) self->receive_pending();
    self->run_timers(Brennick::tick_count());
  }
  return 0;
}

void SIPServer::receive_pending() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const ssize_t n = recvfrom(socket_.fd, buffer_.data(), kMaxDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Keep-alive pings of some devices are a bare CRLF.
    if (n < 4) continue;
    handle_datagram(buffer_.data(), static_cast<size_t>(n), peer);
  }
}

void SIPServer::handle_datagram(const char* data, size_t length, const sockaddr_storage& peer) {
  sip_message_ptr message = sip_parse_message(data, length);
  if (!message) return;
  if (MSG_IS_RESPONSE(message.get())) {
    on_response(message.get());
    return;
  }
  if (MSG_IS_ACK(message.get())) return;
  {
    // A retransmitted request gets the answer it already had.
    CAutoLock guard(lock_);
    auto cached = answers_.find(answer_key(message.get()));
    if (cached != answers_.end()) {
      send_locked(cached->second.text, peer);
      return;
    }
  }
  on_request(message.get(), peer);
}

void SIPServer::on_request(const osip_message_t* request, const sockaddr_storage& peer) {
  const std::string method = sip_method(request);
  if (method == "REGISTER") {
    on_register(request, peer);
  } else if (method == "MESSAGE") {
    on_message(request, peer);
  } else if (method == "BYE") {
    on_bye(request, peer);
  } else if (method == "INVITE") {
    // Devices do not call the platform; an INVITE is left unanswered.
  } else {
    reply(request, 200, peer);
  }
}

// ------------------------------------------------------------------ answers

std::string SIPServer::answer_key(const osip_message_t* request) {
  std::string key = sip_via_branch(request);
  key += '|';
  key += sip_call_id(request);
  key += '|';
  if (request->cseq && request->cseq->number) key += request->cseq->number;
  key += '|';
  key += sip_method(request);
  return key;
}

void SIPServer::send_answer(const osip_message_t* request, osip_message_t* answer, const sockaddr_storage& peer) {
  const std::string text = sip_message_text(answer);
  if (text.empty()) return;
  CAutoLock guard(lock_);
  if (!running_) return;
  send_locked(text, peer);
  if (answers_.size() >= kMaxCachedAnswers) {
    auto oldest = std::min_element(answers_.begin(), answers_.end(), [](const auto& a, const auto& b) {
      return static_cast<int32_t>(a.second.expires - b.second.expires) < 0;
    });
    answers_.erase(oldest);
  }
  cached_answer& entry = answers_[answer_key(request)];
  entry.text = text;
  entry.peer = peer;
  entry.expires = Brennick::tick_count() + kTransactionTimeout;
}

void SIPServer::reply(const osip_message_t* request, int code, const sockaddr_storage& peer) {
  sip_message_ptr answer = sip_build_answer(request, code, sip_random_token(10));
  if (answer) send_answer(request, answer.get(), peer);
}

void SIPServer::challenge(const osip_message_t* request, const sockaddr_storage& peer) {
  const std::string realm = SIPManager::instance().find_realm(sip_from_user(request));
  if (realm.empty()) return;
  sip_message_ptr answer = sip_build_answer(request, 401, sip_random_token(10));
  if (!answer) return;
  const std::string nonce = sip_make_nonce();
  osip_www_authenticate_t* header = nullptr;
  if (osip_www_authenticate_init(&header) != 0) return;
  osip_www_authenticate_set_auth_type(header, osip_strdup("Digest"));
  osip_www_authenticate_set_realm(header, osip_enquote(realm.c_str()));
  osip_www_authenticate_set_nonce(header, osip_enquote(nonce.c_str()));
  char* text = nullptr;
  const int written = osip_www_authenticate_to_str(header, &text);
  osip_www_authenticate_free(header);
  if (written != 0 || !text) return;
  osip_message_set_www_authenticate(answer.get(), text);
  osip_free(text);
  osip_message_set_content_type(answer.get(), kManscdpType);
  {
    CAutoLock guard(lock_);
    const uint32_t now = Brennick::tick_count();
    if (nonces_.size() >= kMaxNonces) {
      auto oldest = std::min_element(nonces_.begin(), nonces_.end(), [now](const auto& a, const auto& b) {
        return now - a.second > now - b.second;
      });
      nonces_.erase(oldest);
    }
    nonces_[nonce] = now;
  }
  send_answer(request, answer.get(), peer);
}

bool SIPServer::take_nonce_locked(const std::string& nonce, uint32_t now) {
  auto it = nonces_.find(nonce);
  if (it == nonces_.end()) return false;
  if (now - it->second >= kNonceLifetime) {
    nonces_.erase(it);
    return false;
  }
  return true;
}

void SIPServer::answer_register(const osip_message_t* request, const sockaddr_storage& peer) {
  const std::string contact = sip_first_contact(request);
  if (contact.empty()) return;
  sip_message_ptr answer = sip_build_answer(request, 200, sip_random_token(10));
  if (!answer) return;
  osip_message_set_header(answer.get(), "Expires", std::to_string(SIPManager::instance().regtimeout.load()).c_str());
  osip_message_set_contact(answer.get(), contact.c_str());
  osip_message_set_header(answer.get(), "date", sip_local_date_text().c_str());
  send_answer(request, answer.get(), peer);
}

// ------------------------------------------------------------- registration

void SIPServer::on_register(const osip_message_t* request, const sockaddr_storage& peer) {
  SIPManager& manager = SIPManager::instance();
  sip_authorization auth;
  if (!sip_get_authorization(request, auth)) {
    challenge(request, peer);
    return;
  }
  if (auth.username.empty() || auth.realm.empty() || auth.nonce.empty()) {
    reply(request, 401, peer);
    return;
  }
  {
    // Only nonces this endpoint issued, and not too long ago: a captured
    // REGISTER cannot be replayed later. An unknown one is challenged anew.
    CAutoLock guard(lock_);
    if (!take_nonce_locked(auth.nonce, Brennick::tick_count())) {
      guard.Unlock();
      if (manager.has_platform(auth.username)) {
        challenge(request, peer);
      } else {
        reply(request, 401, peer);
      }
      return;
    }
  }
  SipDevice device;
  device.id = auth.username;
  device.server_host = sip_uri_host(request->req_uri);
  if (!sip_first_via(request, device.host, device.port)) {
    reply(request, 401, peer);
    return;
  }
  // A user no platform lists never matches (rather than being checked
  // against an empty secret), and the texts that go into our URIs must be
  // plain ids and hosts.
  const bool known = manager.has_platform(auth.username);
  const bool safe = sip_is_safe_token(device.id) && sip_is_safe_host(device.host) && sip_is_safe_port(device.port) &&
                    sip_is_safe_host(device.server_host);
  const std::string expected = sip_expected_response(auth, sip_method(request), manager.find_passwd(auth.username));
  if (!known || !safe || !sip_response_matches(auth.response, expected)) {
    reply(request, 401, peer);
    return;
  }
  if (sip_header(request, "expires") == "0") {
    // Deleted before the answer goes out, so the device sees its record gone.
    manager.delete_device(device.id);
    reply(request, 200, peer);
    return;
  }
  answer_register(request, peer);
  device.tick = Brennick::tick_count();
  manager.add_device(device);
  query_catalog("1", device);
}

// ----------------------------------------------------------------- messages

void SIPServer::on_message(const osip_message_t* request, const sockaddr_storage& peer) {
  std::string body;
  if (!sip_first_body(request, body) || body.empty()) {
    reply(request, 200, peer);
    return;
  }
  manscdp_message parsed;
  if (!manscdp_parse(body, parsed)) return;
  if (parsed.cmd_type == "Keepalive") {
    on_keepalive(request, peer);
  } else if (parsed.cmd_type == "Catalog") {
    on_catalog(request, peer, parsed);
  } else if (parsed.cmd_type == "Alarm") {
    reply(request, 200, peer);
  }
}

void SIPServer::on_keepalive(const osip_message_t* request, const sockaddr_storage& peer) {
  reply(request, SIPManager::instance().refresh_device(sip_from_user(request)) ? 200 : 403, peer);
}

void SIPServer::on_catalog(const osip_message_t* request, const sockaddr_storage& peer, const manscdp_message& body) {
  SIPManager& manager = SIPManager::instance();
  // Every item starts a call and its media ports: only a registered device
  // may report a catalog.
  if (!manager.has_device(sip_from_user(request))) {
    reply(request, 403, peer);
    return;
  }
  for (const auto& [parent, channel] : body.items) {
    // The id also names the channel's stream, and with it folders of the
    // recording and segment outputs: "." and ".." would climb out of them.
    if (!sip_is_safe_token(channel.id) || channel.id == "." || channel.id == "..") {
      LogInfo("sip-server catalog item refused(url: %s, bad channel id)", parent.c_str());
      continue;
    }
    manager.add_channel(parent, channel);
  }
  reply(request, 200, peer);
}

void SIPServer::on_bye(const osip_message_t* request, const sockaddr_storage& peer) {
  std::vector<released_call> released;
  {
    CAutoLock guard(lock_);
    call_record* call = find_call_by_text_locked(sip_call_id(request));
    if (!call || !call->answered) return;  // outside a call: no answer
    release_call_locked(call->call_id, released);
  }
  for (const auto& call : released) on_call_released(call);
  reply(request, 200, peer);
}

// ---------------------------------------------------------------- requests

std::string SIPServer::new_branch() const { return "z9hG4bK" + sip_random_token(12); }

sip_request_fields SIPServer::dialog_request(const call_record& record, const char* method, uint32_t cseq,
                                             const std::string& route_target) const {
  sip_request_fields fields;
  fields.method = method;
  fields.request_uri = record.remote_target.empty() ? record.to_uri : record.remote_target;
  fields.via_host = record.server_host;
  fields.via_port = port_;
  fields.branch = new_branch();
  fields.from = record.from;
  fields.to = record.to;
  fields.call_id = record.call_id_text;
  fields.cseq = cseq;
  fields.route = "<" + route_target + ";lr>";
  return fields;
}

bool SIPServer::resolve_target(const std::string& host, uint16_t port, sockaddr_storage& out) {
  std::string plain = host;
  if (plain.size() > 2 && plain.front() == '[' && plain.back() == ']') plain = plain.substr(1, plain.size() - 2);
  if (plain.empty()) return false;
  return Brennick::resolve_address(plain.c_str(), port, &out);
}

bool SIPServer::send_locked(const std::string& text, const sockaddr_storage& target) {
  if (socket_.fd < 0) return false;
  return socket_.send_to(text.data(), static_cast<int32_t>(text.size()), target) == 0;
}

void SIPServer::start_transaction_locked(const std::string& branch, const std::string& method,
                                         const std::string& text, const sockaddr_storage& target, int32_t call_id) {
  const uint32_t now = Brennick::tick_count();
  client_transaction transaction;
  transaction.branch = branch;
  transaction.method = method;
  transaction.text = text;
  transaction.target = target;
  transaction.interval = kTimerT1;
  transaction.next_send = now + kTimerT1;
  transaction.deadline = now + kTransactionTimeout;
  transaction.call_id = call_id;
  transactions_.push_back(std::move(transaction));
  send_locked(text, target);
}

int SIPServer::query_catalog(const std::string& sn, const SipDevice& device) {
  if (!running_) return 0;
  const std::string platform_id = SIPManager::instance().find_platform_id(device.id);
  const uint16_t device_port = port_or_default(device.port);
  sip_request_fields fields;
  fields.method = "MESSAGE";
  fields.request_uri = "sip:" + device.id + "@" + host_for_uri(device.host) + ":" + std::to_string(device_port);
  fields.via_host = device.server_host;
  fields.via_port = port_;
  fields.branch = new_branch();
  fields.from = "<sip:" + platform_id + "@" + host_for_uri(device.server_host) + ":" + std::to_string(port_) +
                ">;tag=" + sip_random_token(10);
  fields.to = "<" + fields.request_uri + ">";
  fields.call_id = sip_random_token(20);
  fields.cseq = 20;
  fields.content_type = kManscdpType;
  fields.body = manscdp_catalog_query(sn, device.id);
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return 0;
  const std::string text = sip_message_text(request.get());
  sockaddr_storage target{};
  if (text.empty() || !resolve_target(device.host, device_port, target)) return 0;
  CAutoLock guard(lock_);
  if (!running_) return 0;
  start_transaction_locked(fields.branch, fields.method, text, target, 0);
  return 0;
}

int32_t SIPServer::reserve_call_id() {
  CAutoLock guard(lock_);
  int32_t id = ++next_call_id_;
  if (id <= 0) id = next_call_id_ = 1;
  return id;
}

int SIPServer::make_call(const SipCall& call) {
  if (!running_) return -1;
  SIPManager& manager = SIPManager::instance();
  const std::string platform_id = manager.find_platform_id(call.device_id);
  const uint16_t device_port = call.device_port == 0 ? 5060 : call.device_port;
  const std::string to = "sip:" + call.channel_id + "@" + host_for_uri(call.device_host) + ":" +
                         std::to_string(device_port);
  const std::string from = "sip:" + platform_id + "@" + host_for_uri(call.server_host) + ":" + std::to_string(port_);
  LogInfo("sip-server make call(%s -> %s)", from.c_str(), to.c_str());

  call_record record;
  record.from = "<" + from + ">;tag=" + sip_random_token(10);
  record.to_uri = to;
  record.to = "<" + to + ">";
  record.server_host = call.server_host;
  record.subject = call.device_id + "." + call.channel_id;
  record.invite_sdp = sip_invite_sdp(call.channel_id, call.server_host, call.rtp_port);
  record.invite_branch = new_branch();
  record.call_id_text = sip_random_token(20);

  sip_request_fields fields;
  fields.method = "INVITE";
  fields.request_uri = to;
  fields.via_host = call.server_host;
  fields.via_port = port_;
  fields.branch = record.invite_branch;
  fields.from = record.from;
  fields.to = record.to;
  fields.call_id = record.call_id_text;
  fields.cseq = record.cseq;
  fields.contact = "<sip:" + platform_id + "@" + host_for_uri(call.server_host) + ":" + std::to_string(port_) + ">";
  fields.subject = record.subject;
  fields.content_type = "APPLICATION/SDP";
  fields.body = record.invite_sdp;
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return -1;
  const std::string text = sip_message_text(request.get());
  sockaddr_storage target{};
  if (text.empty() || !resolve_target(call.device_host, device_port, target)) return -1;

  CAutoLock guard(lock_);
  if (!running_) return -1;
  if (call.call_id > 0) {
    record.call_id = call.call_id;
  } else {
    record.call_id = ++next_call_id_;
    if (record.call_id <= 0) record.call_id = next_call_id_ = 1;
  }
  const int32_t id = record.call_id;
  calls_.push_back(std::move(record));
  start_transaction_locked(fields.branch, fields.method, text, target, id);
  return 0;
}

int SIPServer::hang_up(const SipCall& call) {
  if (!running_) return -1;
  const std::string route_target = call.route_target;
  // "sip:host:port" -> host and port of the next hop.
  std::string hop = route_target.rfind("sip:", 0) == 0 ? route_target.substr(4) : route_target;
  std::string host = hop, port;
  const size_t colon = hop.rfind(':');
  if (colon != std::string::npos && hop.find(']', colon) == std::string::npos) {
    host = hop.substr(0, colon);
    port = hop.substr(colon + 1);
  }
  sockaddr_storage target{};
  if (!resolve_target(host, port_or_default(port), target)) return -1;

  CAutoLock guard(lock_);
  if (!running_) return -1;
  call_record* record = find_dialog_locked(call.dialog_id);
  if (!record || call.dialog_id == 0) return -1;
  const sip_request_fields fields = dialog_request(*record, "BYE", ++record->cseq, route_target);
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return -1;
  const std::string text = sip_message_text(request.get());
  if (text.empty()) return -1;
  // The manager has already taken the application out of its registry: the
  // end of this call must not remove a later application of the channel.
  record->has_reference = false;
  record->reference.clear();
  start_transaction_locked(fields.branch, fields.method, text, target, record->call_id);
  return 0;
}

// ---------------------------------------------------------------- responses

void SIPServer::on_response(const osip_message_t* response) {
  const int code = osip_message_get_status_code(response);
  const std::string branch = sip_via_branch(response);
  std::vector<released_call> released;
  int32_t answered_call = 0;
  {
    CAutoLock guard(lock_);
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const client_transaction& t) { return t.branch == branch; });
    if (it == transactions_.end()) {
      // A 2xx retransmitted after the INVITE transaction ended wants the ACK again.
      if (code >= 200 && code < 300 && response->cseq && response->cseq->method &&
          std::strcmp(response->cseq->method, "INVITE") == 0) {
        call_record* call = find_call_by_text_locked(sip_call_id(response));
        if (call && call->answered && !call->ack_text.empty()) send_locked(call->ack_text, call->ack_target);
      }
      return;
    }
    if (code < 200) {
      if (it->method == "INVITE") it->retransmit = false;
      return;
    }
    const client_transaction transaction = *it;
    transactions_.erase(it);
    if (transaction.method == "INVITE") {
      call_record* call = find_call_locked(transaction.call_id);
      if (!call) return;
      if (code < 300) {
        answered_call = call->call_id;
      } else {
        // A refused INVITE is acknowledged within its transaction.
        sip_request_fields fields;
        fields.method = "ACK";
        fields.request_uri = call->to_uri;
        fields.via_host = call->server_host;
        fields.via_port = port_;
        fields.branch = transaction.branch;
        fields.from = call->from;
        fields.to = call->to;
        const std::string tag = sip_to_tag(response);
        if (!tag.empty()) fields.to += ";tag=" + tag;
        fields.call_id = call->call_id_text;
        fields.cseq = call->cseq;
        sip_message_ptr ack = sip_build_request(fields);
        if (ack) send_locked(sip_message_text(ack.get()), transaction.target);
        release_call_locked(call->call_id, released);
      }
    } else if (transaction.method == "BYE") {
      release_call_locked(transaction.call_id, released);
    }
  }
  if (answered_call != 0) on_call_answered(answered_call, response);
  for (const auto& call : released) on_call_released(call);
}

void SIPServer::on_call_answered(int32_t call_id, const osip_message_t* response) {
  SipCall call;
  bool has_subject = false;
  std::string ack_text;
  sockaddr_storage ack_target{};
  {
    CAutoLock guard(lock_);
    call_record* record = find_call_locked(call_id);
    if (!record) return;
    if (!record->answered) {
      record->answered = true;
      record->dialog_id = ++next_dialog_id_;
      if (record->dialog_id <= 0) record->dialog_id = next_dialog_id_ = 1;
      const std::string tag = sip_to_tag(response);
      if (!tag.empty()) record->to += ";tag=" + tag;
      osip_contact_t* contact = nullptr;
      if (osip_message_get_contact(response, 0, &contact) >= 0 && contact && contact->url) {
        char* text = nullptr;
        if (osip_uri_to_str(contact->url, &text) == 0 && text) {
          record->remote_target = text;
          osip_free(text);
        }
      }
    }
    // The device's address as we invited it: the host and port of the To URI.
    osip_uri_t* to_uri = nullptr;
    std::string host, port;
    if (osip_uri_init(&to_uri) == 0) {
      if (osip_uri_parse(to_uri, record->to_uri.c_str()) == 0) {
        host = sip_uri_host(to_uri);
        port = sip_uri_port(to_uri);
      }
      osip_uri_free(to_uri);
    }
    call.route_target = "sip:" + host_for_uri(host) + ":" + port;
    call.call_id = record->call_id;
    call.dialog_id = record->dialog_id;
    call.sdp = record->invite_sdp;
    call.server_host = record->server_host;
    has_subject = !record->subject.empty();
    if (has_subject) split_subject(record->subject, call.device_id, call.channel_id);

    sip_message_ptr ack = sip_build_request(dialog_request(*record, "ACK", 20, call.route_target));
    if (ack && resolve_target(host, port_or_default(port), ack_target)) ack_text = sip_message_text(ack.get());
    if (has_subject) {
      record->has_reference = true;
      record->reference = record->subject;
    }
  }
  // The application learns its dialog before the device sees the ACK.
  if (has_subject) SIPManager::instance().on_call_answered(call);
  if (ack_text.empty()) return;
  CAutoLock guard(lock_);
  call_record* record = find_call_locked(call_id);
  if (!record) return;
  record->ack_text = ack_text;
  record->ack_target = ack_target;
  send_locked(ack_text, ack_target);
}

void SIPServer::on_call_released(const released_call& call) {
  std::string device_id, channel_id;
  if (call.has_reference) {
    split_subject(call.reference, device_id, channel_id);
    SIPManager::instance().delete_application(device_id, channel_id);
    return;
  }
  if (!call.unanswered || call.subject.empty()) return;
  split_subject(call.subject, device_id, channel_id);
  SIPManager::instance().release_unanswered(device_id, channel_id, call.call_id);
}

// ------------------------------------------------------------------- tables

SIPServer::call_record* SIPServer::find_call_locked(int32_t call_id) {
  for (auto& call : calls_)
    if (call.call_id == call_id) return &call;
  return nullptr;
}

SIPServer::call_record* SIPServer::find_dialog_locked(int32_t dialog_id) {
  for (auto& call : calls_)
    if (call.dialog_id == dialog_id && call.answered) return &call;
  return nullptr;
}

SIPServer::call_record* SIPServer::find_call_by_text_locked(const std::string& call_id_text) {
  for (auto& call : calls_)
    if (call.call_id_text == call_id_text) return &call;
  return nullptr;
}

void SIPServer::release_call_locked(int32_t call_id, std::vector<released_call>& released) {
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const call_record& c) { return c.call_id == call_id; });
  if (it == calls_.end()) return;
  released_call entry;
  entry.has_reference = it->has_reference;
  entry.reference = it->reference;
  entry.unanswered = !it->answered;
  entry.call_id = it->call_id;
  entry.subject = it->subject;
  released.push_back(std::move(entry));
  // Its transactions end with it.
  transactions_.erase(std::remove_if(transactions_.begin(), transactions_.end(),
                                     [&](const client_transaction& t) { return t.call_id == call_id; }),
                      transactions_.end());
  calls_.erase(it);
}

void SIPServer::run_timers(uint32_t now) {
  std::vector<released_call> released;
  {
    CAutoLock guard(lock_);
    std::vector<int32_t> ended_calls;
    for (auto it = transactions_.begin(); it != transactions_.end();) {
      if (due(now, it->deadline)) {
        if (it->call_id != 0) ended_calls.push_back(it->call_id);
        it = transactions_.erase(it);
        continue;
      }
      if (it->retransmit && due(now, it->next_send)) {
        send_locked(it->text, it->target);
        it->interval = std::min<uint32_t>(it->interval * 2, kTimerT2);
        it->next_send = now + it->interval;
      }
      ++it;
    }
    for (int32_t id : ended_calls) {
      // An answered call outlives its BYE only when the BYE timed out.
      call_record* call = find_call_locked(id);
      if (call) release_call_locked(id, released);
    }
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (due(now, it->second.expires))
        it = answers_.erase(it);
      else
        ++it;
    }
    for (auto it = nonces_.begin(); it != nonces_.end();) {
      if (now - it->second >= kNonceLifetime)
        it = nonces_.erase(it);
      else
        ++it;
    }
  }
  for (const auto& call : released) on_call_released(call);
}
