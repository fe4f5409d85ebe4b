// The GB28181 service against a scripted device over loopback UDP:
// registration with its Digest challenge, keepalives, catalogs, the INVITE
// of every channel with its ACK and BYE, housekeeping and platform changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_manager.h"
#include "sip/sip_application.h"
#include "sip/sip_manager.h"
#include "sip/sip_message.h"

namespace {

const std::string kPlatformId = "34020000002000000001";
const std::string kDeviceId = "34020000001320000001";
const std::string kRealm = "3402000000";
const std::string kSecret = "12345678";

// A device on a loopback UDP socket that speaks SIP as text.
class fake_device {
 public:
  explicit fake_device(uint16_t server_port) : server_port_(server_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~fake_device() { close(fd_); }

  uint16_t port() const { return port_; }

  void send(const std::string& text) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  }

  // The next message within the wait, or null.
  sip_message_ptr receive(int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      last_text = std::string(buffer, static_cast<size_t>(n));
      return sip_parse_message(buffer, static_cast<size_t>(n));
    }
  }

  // The next message with the given method (requests) or CSeq method
  // (responses), skipping retransmissions of others.
  sip_message_ptr receive_for(const std::string& method, bool response, int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      sip_message_ptr m = receive(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                               .count()) + 1);
      if (!m) return {};
      if (response == MSG_IS_RESPONSE(m.get()) &&
          (response ? std::string(m->cseq->method) == method : sip_method(m.get()) == method))
        return m;
    }
    return {};
  }

  std::string via(const std::string& branch) const {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";rport;branch=" + branch + "\r\n";
  }

  std::string last_text;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t server_port_;
};

std::string register_text(fake_device& device, const std::string& branch, const std::string& authorization,
                          const std::string& expires = "3600", const std::string& user = kDeviceId) {
  return "REGISTER sip:" + kPlatformId + "@127.0.0.1:5060 SIP/2.0\r\n" + device.via(branch) +
         "From: <sip:" + user + "@" + kRealm + ">;tag=r1\r\n"
         "To: <sip:" + user + "@" + kRealm + ">\r\n"
         "Call-ID: reg-" + user + "\r\n"
         "CSeq: 1 REGISTER\r\n"
         "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(device.port()) + ">\r\n" + authorization +
         "Max-Forwards: 70\r\nExpires: " + expires + "\r\nContent-Length: 0\r\n\r\n";
}

std::string authorization(const std::string& nonce, const std::string& response_override = std::string(),
                          const std::string& user = kDeviceId, const std::string& secret = kSecret) {
  sip_authorization auth;
  auth.username = user;
  auth.realm = kRealm;
  auth.nonce = nonce;
  auth.uri = "sip:" + kPlatformId + "@" + kRealm;
  const std::string response =
      response_override.empty() ? sip_expected_response(auth, "REGISTER", secret) : response_override;
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + kRealm + "\", nonce=\"" + nonce +
         "\", uri=\"" + auth.uri + "\", response=\"" + response + "\", algorithm=MD5\r\n";
}

std::string message_text(fake_device& device, const std::string& branch, const std::string& from_user,
                         const std::string& body) {
  return "MESSAGE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device.via(branch) +
         "From: <sip:" + from_user + "@" + kRealm + ">;tag=m1\r\n"
         "To: <sip:" + kPlatformId + "@" + kRealm + ">\r\n"
         "Call-ID: msg-" + branch + "\r\nCSeq: 20 MESSAGE\r\nMax-Forwards: 70\r\n"
         "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string keepalive_body(const std::string& id) {
  return "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>5</SN>\r\n<DeviceID>" + id +
         "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
}

std::string catalog_body(const std::string& parent, const std::string& channel, const std::string& name) {
  return "<?xml version=\"1.0\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n<DeviceID>" + parent +
         "</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>" + channel +
         "</DeviceID>\r\n<Name>" + name + "</Name>\r\n<ParentID>" + parent +
         "</ParentID>\r\n<Status>ON</Status>\r\n</Item>\r\n</DeviceList>\r\n</Response>\r\n";
}

// The answer to a request we received, as the device sends it.
std::string answer_to(const fake_device& device, const std::string& request, int code, const std::string& extra,
                      const std::string& body = std::string()) {
  sip_message_ptr parsed = sip_parse_message(request.data(), request.size());
  sip_message_ptr answer = sip_build_answer(parsed.get(), code, "dev" + std::to_string(code));
  std::string text = sip_message_text(answer.get());
  const size_t end = text.find("\r\n\r\n");
  std::string head = text.substr(0, end + 2);
  // Drop the Content-Length the builder wrote; ours follows.
  const size_t length_at = head.find("Content-Length");
  if (length_at != std::string::npos) head.erase(length_at, head.find("\r\n", length_at) + 2 - length_at);
  return head + extra + (body.empty() ? "" : "Content-Type: APPLICATION/SDP\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string www_authenticate_nonce(const std::string& text) {
  const size_t at = text.find("nonce=\"");
  if (at == std::string::npos) return {};
  const size_t end = text.find('"', at + 7);
  return text.substr(at + 7, end - at - 7);
}

class SipFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_startup();
    ASSERT_TRUE(RTMPManager::instance().start_swap_out(2));
  }

  void SetUp() override {
    ResetConfig();
    folder_ = std::filesystem::temp_directory_path() / ("velmora-sip-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    file_ = folder_ / "gb28181.xml";
    std::ofstream(file_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<gb28181>\r\n<regtimeout>77</regtimeout>\r\n"
                            "<calltimeout>12</calltimeout>\r\n<platforms>\r\n"
                            "<platform name=\"one\" id=\"" + kPlatformId + "\" devid=\"" + kDeviceId +
                            "\" realm=\"" + kRealm + "\" passwd=\"" + kSecret + "\"/>\r\n"
                            "<platform name=\"two\" id=\"other\" devid=\"" + kDeviceId +
                            "\" realm=\"second\" passwd=\"second\"/>\r\n"
                            "</platforms>\r\n</gb28181>\r\n";
    g_sip_config.port = 0;
    SIPManager& manager = SIPManager::instance();
    manager.config_file = file_.wstring();
    ASSERT_TRUE(manager.start().empty());
    ASSERT_NE(manager.server().sip_port(), 0);
    device_ = std::make_unique<fake_device>(manager.server().sip_port());
  }

  void TearDown() override {
    SIPManager& manager = SIPManager::instance();
    for (const auto& id : manager.device_ids()) manager.delete_device(id);
    manager.stop();
    device_.reset();
    std::filesystem::remove_all(folder_);
    ResetConfig();
  }

  // Challenge, then the digest; the catalog query that follows is answered.
  void register_device() {
    device_->send(register_text(*device_, "z9hG4bKreg1", ""));
    sip_message_ptr challenge = device_->receive_for("REGISTER", true);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(osip_message_get_status_code(challenge.get()), 401);
    const std::string nonce = www_authenticate_nonce(device_->last_text);
    device_->send(register_text(*device_, "z9hG4bKreg2", authorization(nonce)));
    sip_message_ptr ok = device_->receive_for("REGISTER", true);
    ASSERT_TRUE(ok);
    ASSERT_EQ(osip_message_get_status_code(ok.get()), 200);
    sip_message_ptr query = device_->receive_for("MESSAGE", false);
    ASSERT_TRUE(query);
    device_->send(answer_to(*device_, device_->last_text, 200, ""));
  }

  // Sends a catalog of one channel and returns the INVITE it brings.
  sip_message_ptr catalog_and_invite(const std::string& channel, std::string& invite_text) {
    device_->send(message_text(*device_, "z9hG4bKcat" + channel, kDeviceId, catalog_body(kDeviceId, channel, "cam")));
    sip_message_ptr invite;
    sip_message_ptr ok;
    for (int i = 0; i < 4 && (!invite || !ok); ++i) {
      sip_message_ptr m = device_->receive();
      if (!m) break;
      if (MSG_IS_REQUEST(m.get()) && sip_method(m.get()) == "INVITE") {
        invite = std::move(m);
        invite_text = device_->last_text;
      } else if (MSG_IS_RESPONSE(m.get())) {
        ok = std::move(m);
      }
    }
    EXPECT_TRUE(ok);
    if (ok) EXPECT_EQ(osip_message_get_status_code(ok.get()), 200);
    return invite;
  }

  std::filesystem::path folder_, file_;
  std::unique_ptr<fake_device> device_;
};

TEST_F(SipFlowTest, ConfigurationAndDump) {
  SIPManager& manager = SIPManager::instance();
  EXPECT_EQ(manager.regtimeout.load(), 77u);
  EXPECT_EQ(manager.calltimeout.load(), 12u);
  // The first platform in file order answers for a shared devid.
  EXPECT_EQ(manager.find_realm(kDeviceId), kRealm);
  EXPECT_EQ(manager.find_passwd(kDeviceId), kSecret);
  EXPECT_EQ(manager.find_platform_id(kDeviceId), kPlatformId);
  EXPECT_EQ(manager.find_realm("nobody"), "");
  const std::string dump = manager.dump();
  EXPECT_NE(dump.find("the gb28181 count: 2\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  name: one, id: " + kPlatformId + ", dev: " + kDeviceId + "\r\n"), std::string::npos);
  EXPECT_EQ(dump.find(kSecret), std::string::npos);

  // The API's rewrite keeps the timeouts and writes the new list.
  std::deque<SipPlatform> platforms(1);
  platforms[0].name = L"n";
  platforms[0].id = L"i";
  platforms[0].devid = L"d";
  platforms[0].realm = L"r";
  platforms[0].passwd = L"p";
  ASSERT_TRUE(gb28181_write_platforms(file_.wstring(), platforms));
  gb28181_config read;
  ASSERT_TRUE(gb28181_read_config(file_.wstring(), read));
  EXPECT_EQ(read.regtimeout, 77u);
  ASSERT_EQ(read.platforms.size(), 1u);
  EXPECT_EQ(read.platforms[0].passwd, L"p");
  std::ifstream in(file_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_LT(text.find("id=\"i\""), text.find("name=\"n\"")) << text;

  // A file without "platforms" is not written.
  std::ofstream(folder_ / "bare.xml") << "<gb28181><regtimeout>5</regtimeout></gb28181>";
  EXPECT_FALSE(gb28181_write_platforms((folder_ / "bare.xml").wstring(), platforms));
  EXPECT_FALSE(gb28181_read_config((folder_ / "missing.xml").wstring(), read));
}

TEST_F(SipFlowTest, DumpWithoutPlatforms) {
  SIPManager& manager = SIPManager::instance();
  std::deque<SipPlatform> kept;
  manager.get_platforms(kept);
  manager.set_platforms({});
  EXPECT_EQ(manager.dump(),
            "------------------------------------ sip-manager ------------------------------------\r\n"
            "the gb28181 count: 0\r\n");
  manager.set_platforms(kept);
}

TEST_F(SipFlowTest, RegisterChallengeDigestAndKeepalive) {
  SIPManager& manager = SIPManager::instance();
  // Two challenges, two nonces.
  device_->send(register_text(*device_, "z9hG4bKa", ""));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  const std::string challenge = device_->last_text;
  EXPECT_EQ(challenge.rfind("SIP/2.0 401", 0), 0u) << challenge;
  EXPECT_NE(challenge.find("realm=\"" + kRealm + "\""), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("Content-Type: Application/MANSCDP+xml"), std::string::npos) << challenge;
  const std::string nonce = www_authenticate_nonce(challenge);
  EXPECT_EQ(nonce.size(), 16u);
  device_->send(register_text(*device_, "z9hG4bKb", ""));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_NE(www_authenticate_nonce(device_->last_text), nonce);

  // Upper-case hex is refused with a bare 401.
  std::string upper = sip_expected_response(
      [&] {
        sip_authorization a;
        a.username = kDeviceId;
        a.realm = kRealm;
        a.nonce = nonce;
        a.uri = "sip:" + kPlatformId + "@" + kRealm;
        return a;
      }(),
      "REGISTER", kSecret);
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  device_->send(register_text(*device_, "z9hG4bKc", authorization(nonce, upper)));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_EQ(device_->last_text.find("WWW-Authenticate"), std::string::npos);
  EXPECT_FALSE(manager.has_device(kDeviceId));

  // The right digest: 200 with Expires, Contact and date; then the catalog query.
  device_->send(register_text(*device_, "z9hG4bKd", authorization(nonce)));
  sip_message_ptr ok = device_->receive_for("REGISTER", true);
  ASSERT_TRUE(ok);
  const std::string ok_text = device_->last_text;
  EXPECT_EQ(osip_message_get_status_code(ok.get()), 200);
  EXPECT_EQ(sip_header(ok.get(), "expires"), "77");
  EXPECT_NE(sip_first_contact(ok.get()).find("127.0.0.1:" + std::to_string(device_->port())), std::string::npos);
  EXPECT_EQ(sip_header(ok.get(), "date").size(), 23u);
  sip_message_ptr query = device_->receive_for("MESSAGE", false);
  ASSERT_TRUE(query);
  std::string body;
  ASSERT_TRUE(sip_first_body(query.get(), body));
  EXPECT_NE(body.find("<SN>1</SN>"), std::string::npos);
  EXPECT_NE(body.find("<DeviceID>" + kDeviceId + "</DeviceID>"), std::string::npos);
  EXPECT_EQ(sip_from_user(query.get()), kPlatformId);
  device_->send(answer_to(*device_, device_->last_text, 200, ""));
  SipDevice record;
  ASSERT_TRUE(manager.get_device(kDeviceId, record));
  EXPECT_EQ(record.host, "127.0.0.1");
  EXPECT_EQ(record.port, std::to_string(device_->port()));
  EXPECT_EQ(record.server_host, "127.0.0.1");

  // A retransmitted REGISTER gets the same answer and no second query.
  device_->send(register_text(*device_, "z9hG4bKd", authorization(nonce)));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text, ok_text);
  EXPECT_FALSE(device_->receive_for("MESSAGE", false, 700));

  // Registering again (a new transaction) answers 200 and queries again.
  device_->send(register_text(*device_, "z9hG4bKe", authorization(nonce)));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  ASSERT_TRUE(device_->receive_for("MESSAGE", false));
  device_->send(answer_to(*device_, device_->last_text, 200, ""));

  // Keepalives: registered 200, unknown 403; unknown command: no answer.
  device_->send(message_text(*device_, "z9hG4bKk1", kDeviceId, keepalive_body(kDeviceId)));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  device_->send(message_text(*device_, "z9hG4bKk2", "34020000001320000999", keepalive_body("x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 403", 0), 0u);
  device_->send(message_text(*device_, "z9hG4bKk3", kDeviceId,
                             "<Notify><CmdType>DeviceStatus</CmdType></Notify>"));
  EXPECT_FALSE(device_->receive(500));

  // OPTIONS is answered, a BYE outside a call is not.
  device_->send("OPTIONS sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKo") +
                "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(device_->receive_for("OPTIONS", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  device_->send("BYE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKbye") +
                "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: nocall\r\nCSeq: 2 BYE\r\n"
                "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(device_->receive(500));
}

TEST_F(SipFlowTest, RefusesReplayUnknownUsersAndUnauthenticatedUnregister) {
  SIPManager& manager = SIPManager::instance();
  // A digest over a nonce this server never issued is challenged afresh.
  device_->send(register_text(*device_, "z9hG4bKr1", authorization("feedfacefeedface")));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_NE(device_->last_text.find("WWW-Authenticate"), std::string::npos);
  EXPECT_FALSE(manager.has_device(kDeviceId));

  // A user no platform lists gets no challenge, and its digest over an
  // empty secret does not register it.
  const std::string stranger = "34020000001320000777";
  device_->send(register_text(*device_, "z9hG4bKr2", "", "3600", stranger));
  EXPECT_FALSE(device_->receive(500));
  device_->send(register_text(*device_, "z9hG4bKr3", "", "3600", kDeviceId));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  const std::string nonce = www_authenticate_nonce(device_->last_text);
  device_->send(register_text(*device_, "z9hG4bKr4", authorization(nonce, "", stranger, ""), "3600", stranger));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_FALSE(manager.has_device(stranger));

  // Unregistering needs the digest too.
  register_device();
  ASSERT_TRUE(manager.has_device(kDeviceId));
  device_->send(register_text(*device_, "z9hG4bKr5", "", "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  const std::string fresh = www_authenticate_nonce(device_->last_text);
  device_->send(register_text(*device_, "z9hG4bKr6", authorization(fresh, std::string(32, '0')), "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_TRUE(manager.has_device(kDeviceId));
  device_->send(register_text(*device_, "z9hG4bKr7", authorization(fresh), "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  EXPECT_FALSE(manager.has_device(kDeviceId));
}

TEST_F(SipFlowTest, CatalogInviteAnswerByeAndReinvite) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000011";
  std::string invite_text;
  sip_message_ptr invite = catalog_and_invite(channel, invite_text);
  ASSERT_TRUE(invite);
  EXPECT_EQ(sip_uri_host(invite->req_uri), "127.0.0.1");
  EXPECT_EQ(sip_uri_port(invite->req_uri), std::to_string(device_->port()));
  EXPECT_EQ(sip_header(invite.get(), "subject"), kDeviceId + "." + channel);
  SIPApplication* application = manager.find_application(kDeviceId, channel);
  ASSERT_NE(application, nullptr);
  ASSERT_NE(application->rtp_port(), 0);
  EXPECT_TRUE(application->has_publisher());
  std::string sdp;
  ASSERT_TRUE(sip_first_body(invite.get(), sdp));
  const std::string port = std::to_string(application->rtp_port());
  EXPECT_NE(sdp.find("m=video " + port + " RTP/AVP 96 97 98\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio " + port + " RTP/AVP 0 8 102\r\n"), std::string::npos) << sdp;

  // Answer: the ACK routes to the device's address.
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  device_->send(answer_to(*device_, invite_text, 200, contact, "v=0\r\ns=Play\r\n"));
  sip_message_ptr ack = device_->receive_for("ACK", false);
  ASSERT_TRUE(ack);
  EXPECT_NE(device_->last_text.find("Route: <sip:127.0.0.1:" + std::to_string(device_->port()) + ";lr>"),
            std::string::npos)
      << device_->last_text;
  EXPECT_NE(application->dialog_id, 0);
  EXPECT_EQ(application->route_target, "sip:127.0.0.1:" + std::to_string(device_->port()));

  // The same catalog again changes texts only: no second INVITE.
  device_->send(message_text(*device_, "z9hG4bKcat2", kDeviceId, catalog_body(kDeviceId, channel, "renamed")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 700));
  SipDevice record;
  ASSERT_TRUE(manager.get_device(kDeviceId, record));
  ASSERT_EQ(record.channels.size(), 1u);
  EXPECT_EQ(record.channels[0].name, "renamed");

  // Items of unknown parents, and catalogs from strangers, add nothing.
  device_->send(message_text(*device_, "z9hG4bKcat3", kDeviceId, catalog_body("34020000001320000999", "c9", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  device_->send(message_text(*device_, "z9hG4bKcat4", "34020000001320000999", catalog_body(kDeviceId, "c8", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 403", 0), 0u);
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));

  // The device ends the call: 200, the application goes, the next
  // housekeeping pass invites the channel again.
  sip_message_ptr parsed_invite = sip_parse_message(invite_text.data(), invite_text.size());
  const std::string call_id = sip_call_id(parsed_invite.get());
  device_->send("BYE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKbye1") +
                "From: <sip:" + channel + "@127.0.0.1>;tag=dev200\r\nTo: <sip:" + kPlatformId +
                "@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 21 BYE\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(device_->receive_for("BYE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  EXPECT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  const std::string second_invite = device_->last_text;
  ASSERT_NE(manager.find_application(kDeviceId, channel), nullptr);
  device_->send(answer_to(*device_, second_invite, 200, contact, "v=0\r\n"));
  ASSERT_TRUE(device_->receive_for("ACK", false));

  // A platform change that drops the devid hangs up with a routed BYE.
  std::deque<SipPlatform> kept;
  manager.get_platforms(kept);
  manager.set_platforms({});
  EXPECT_FALSE(manager.has_device(kDeviceId));
  ASSERT_TRUE(device_->receive_for("BYE", false));
  EXPECT_NE(device_->last_text.find("Route: <sip:127.0.0.1:" + std::to_string(device_->port()) + ";lr>"),
            std::string::npos);
  device_->send(answer_to(*device_, device_->last_text, 200, ""));
  manager.set_platforms(kept);
}

TEST_F(SipFlowTest, RefusedInviteIsTriedAgain) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000021";
  std::string invite_text;
  ASSERT_TRUE(catalog_and_invite(channel, invite_text));
  ASSERT_NE(manager.find_application(kDeviceId, channel), nullptr);
  // Busy now: the channel must not stay without a call for good.
  device_->send(answer_to(*device_, invite_text, 486, ""));
  ASSERT_TRUE(device_->receive_for("ACK", false));
  for (int i = 0; i < 100 && manager.find_application(kDeviceId, channel); ++i) usleep(10000);
  EXPECT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  const std::string second = device_->last_text;
  EXPECT_NE(second, invite_text);
  ASSERT_NE(manager.find_application(kDeviceId, channel), nullptr);
  // This time it answers; the answer reaches the new application.
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  device_->send(answer_to(*device_, second, 200, contact, "v=0\r\n"));
  ASSERT_TRUE(device_->receive_for("ACK", false));
  SIPApplication* application = manager.find_application(kDeviceId, channel);
  ASSERT_NE(application, nullptr);
  EXPECT_NE(application->dialog_id, 0);
}

TEST_F(SipFlowTest, CallTimeoutZeroDropsDevices) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  ASSERT_TRUE(manager.has_device(kDeviceId));
  manager.calltimeout = 0;
  manager.on_timer();
  EXPECT_FALSE(manager.has_device(kDeviceId));
  manager.calltimeout = 12;
}

TEST_F(SipFlowTest, BadChannelIdsNeverReachUris) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  // An id that would inject a header is refused; one with "/" gets an
  // application without publisher (no valid stream URL).
  device_->send(message_text(*device_, "z9hG4bKbad1", kDeviceId, catalog_body(kDeviceId, "a&gt;b c", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  // Nor may an id name a stream that climbs out of the output folders.
  device_->send(message_text(*device_, "z9hG4bKbad2", kDeviceId, catalog_body(kDeviceId, "..", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  EXPECT_EQ(manager.find_application(kDeviceId, ".."), nullptr);
  std::string invite_text;
  sip_message_ptr invite = catalog_and_invite("cam/1", invite_text);
  ASSERT_TRUE(invite);
  SIPApplication* application = manager.find_application(kDeviceId, "cam/1");
  ASSERT_NE(application, nullptr);
  EXPECT_FALSE(application->has_publisher());
  device_->send(answer_to(*device_, invite_text, 486, ""));
  ASSERT_TRUE(device_->receive_for("ACK", false));
}

}  // namespace
