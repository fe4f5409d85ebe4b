// The GB28181 service against a scripted device over loopback UDP:
// registration with its Digest challenge, keepalives, catalogs, the INVITE
// of every channel with its ACK and BYE, housekeeping and platform changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "net/ip_black_list.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_manager.h"
#include "sip/sip_application.h"
#include "sip/sip_manager.h"
#include "sip/sip_message.h"
#include "srt/srt_manager.h"
#include "support/loopback.h"
#include "../srt/srt_test_util.h"

namespace {

// These four match the first platform written in SetUp; the second platform lists the same devid
// under a different id, realm and passwd.
const std::string kPlatformId = "34020000002000000001";
const std::string kDeviceId = "34020000001320000001";
const std::string kRealm = "3402000000";
const std::string kSecret = "12345678";

// A device on a loopback UDP socket that speaks SIP as text.
class fake_device {
 public:
  // Binds a UDP socket to loopback port 0 and reads back the port the system chose, which the Via
  // and Contact lines then name.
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

  // Every datagram goes to the server's SIP port on loopback.
  void send(const std::string& text) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  }

  // The next message within the wait, or null.
  sip_message_ptr receive(int wait_ms = 3000) {
    // The time left is recomputed on every pass, so empty reads do not stretch the overall wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      // Once the deadline has passed, null is returned without polling.
      if (left <= 0) return {};
      pollfd wait{fd_, POLLIN, 0};
      // A time-out or a poll error ends the wait with null.
      if (poll(&wait, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      // The raw text is kept so tests can search headers as they were sent, such as the nonce in
      // WWW-Authenticate or a Route line.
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
      // A response matches on its CSeq method, a request on its own method. Anything else, such as
      // a resent answer to an earlier request, is skipped.
      if (response == MSG_IS_RESPONSE(m.get()) &&
          (response ? std::string(m->cseq->method) == method : sip_method(m.get()) == method))
        return m;
    }
    return {};
  }

  // rport asks the server to send answers back to the source port; AnswersFollowTheTopVia checks
  // both forms.
  std::string via(const std::string& branch) const {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";rport;branch=" + branch + "\r\n";
  }

  // The text of the last datagram read; after receive_for succeeds, it is the text of the matched
  // message.
  std::string last_text;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t server_port_;
};

// Builds a REGISTER from user to the platform. Every REGISTER from one user shares Call-ID
// reg-<user>, CSeq 1 and From tag r1, so only the branch tells transactions apart. An empty
// authorization draws a challenge, and uri_host lets a test put the realm in the request URI.
std::string register_text(fake_device& device, const std::string& branch, const std::string& authorization,
                          const std::string& expires = "3600", const std::string& user = kDeviceId,
                          const std::string& uri_host = "127.0.0.1:5060") {
  return "REGISTER sip:" + kPlatformId + "@" + uri_host + " SIP/2.0\r\n" + device.via(branch) +
         "From: <sip:" + user + "@" + kRealm + ">;tag=r1\r\n"
         "To: <sip:" + user + "@" + kRealm + ">\r\n"
         "Call-ID: reg-" + user + "\r\n"
         "CSeq: 1 REGISTER\r\n"
         "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(device.port()) + ">\r\n" + authorization +
         "Max-Forwards: 70\r\nExpires: " + expires + "\r\nContent-Length: 0\r\n\r\n";
}

// Builds a Digest Authorization header over nonce. The response is computed with
// sip_expected_response for REGISTER unless response_override supplies a value to send instead.
// The uri is always sip:<platform>@<realm>, whatever the request URI says.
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

// Builds a MANSCDP MESSAGE from from_user. Call-ID msg-<branch> gives each message its own call,
// and Content-Length is the body's byte count.
std::string message_text(fake_device& device, const std::string& branch, const std::string& from_user,
                         const std::string& body) {
  return "MESSAGE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device.via(branch) +
         "From: <sip:" + from_user + "@" + kRealm + ">;tag=m1\r\n"
         "To: <sip:" + kPlatformId + "@" + kRealm + ">\r\n"
         "Call-ID: msg-" + branch + "\r\nCSeq: 20 MESSAGE\r\nMax-Forwards: 70\r\n"
         "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A Keepalive Notify that names id in DeviceID; SN is fixed at 5.
std::string keepalive_body(const std::string& id) {
  return "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>5</SN>\r\n<DeviceID>" + id +
         "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
}

// A catalog Response with one ON item, channel, whose ParentID and top-level DeviceID are both
// parent.
std::string catalog_body(const std::string& parent, const std::string& channel, const std::string& name) {
  return "<?xml version=\"1.0\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n<DeviceID>" + parent +
         "</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>" + channel +
         "</DeviceID>\r\n<Name>" + name + "</Name>\r\n<ParentID>" + parent +
         "</ParentID>\r\n<Status>ON</Status>\r\n</Item>\r\n</DeviceList>\r\n</Response>\r\n";
}

// The answer to a request we received, as the device sends it.
std::string answer_to(const fake_device& device, const std::string& request, int code, const std::string& extra,
                      const std::string& body = std::string()) {
  // The request is parsed back from its text and sip_build_answer builds the answer from it. The
  // last argument, dev<code>, is the same string the device's BYE later in this file sends as its
  // tag (dev200).
  sip_message_ptr parsed = sip_parse_message(request.data(), request.size());
  sip_message_ptr answer = sip_build_answer(parsed.get(), code, "dev" + std::to_string(code));
  std::string text = sip_message_text(answer.get());
  const size_t end = text.find("\r\n\r\n");
  // Keeps everything up to and including the CRLF that ends the last header line.
  std::string head = text.substr(0, end + 2);
  // Drop the Content-Length the builder wrote; ours follows.
  const size_t length_at = head.find("Content-Length");
  // If the builder wrote no Content-Length, nothing is erased; the one appended below always
  // matches body.
  if (length_at != std::string::npos) head.erase(length_at, head.find("\r\n", length_at) + 2 - length_at);
  // extra goes in as given, for example a Contact line; Content-Type is added only when there is a
  // body.
  return head + extra + (body.empty() ? "" : "Content-Type: APPLICATION/SDP\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns the value after the first nonce=" in text; 7 is the length of that marker. With no nonce
// the result is empty, and with no closing quote it is the rest of the text.
std::string www_authenticate_nonce(const std::string& text) {
  const size_t at = text.find("nonce=\"");
  if (at == std::string::npos) return {};
  const size_t end = text.find('"', at + 7);
  return text.substr(at + 7, end - at - 7);
}

// Each test gets a fresh SIP service on a system-chosen port, configured from a file of two
// platforms, plus one UDP device aimed at it.
class SipFlowTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any SetUp starts the SIP manager.
  static void SetUpTestSuite() {
    net_startup();
    ASSERT_TRUE(RTMPManager::instance().start_swap_out(2));
  }

  void SetUp() override {
    ResetConfig();
    // The process id in the folder name keeps concurrent runs from sharing a file.
    folder_ = std::filesystem::temp_directory_path() / ("velmora-sip-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    file_ = folder_ / "gb28181.xml";
    // regtimeout 77 and calltimeout 12 are the values the tests look for. Both platforms list
    // kDeviceId; the first carries the realm and secret above.
    std::ofstream(file_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<gb28181>\r\n<regtimeout>77</regtimeout>\r\n"
                            "<calltimeout>12</calltimeout>\r\n<platforms>\r\n"
                            "<platform name=\"one\" id=\"" + kPlatformId + "\" devid=\"" + kDeviceId +
                            "\" realm=\"" + kRealm + "\" passwd=\"" + kSecret + "\"/>\r\n"
                            "<platform name=\"two\" id=\"other\" devid=\"" + kDeviceId +
                            "\" realm=\"second\" passwd=\"second\"/>\r\n"
                            "</platforms>\r\n</gb28181>\r\n";
    // Port 0 lets the system pick; the bound port is read back through sip_port().
    g_sip_config.port = 0;
    SIPManager& manager = SIPManager::instance();
    // The manager is a singleton, so each test points it at its own file before calling start.
    manager.config_file = file_.wstring();
    // start reports success with an empty string.
    ASSERT_TRUE(manager.start().empty());
    ASSERT_NE(manager.server().sip_port(), 0);
    device_ = std::make_unique<fake_device>(manager.server().sip_port());
  }

  void TearDown() override {
    SIPManager& manager = SIPManager::instance();
    // Devices are deleted before stop; then the device socket is closed, the folder removed and
    // the configuration reset, so every test starts from the same state.
    for (const auto& id : manager.device_ids()) manager.delete_device(id);
    manager.stop();
    device_.reset();
    std::filesystem::remove_all(folder_);
    ResetConfig();
  }

  // Challenge, then the digest; the catalog query that follows is answered.
  void register_device() {
    // The first REGISTER has no credentials, so anything other than a 401 fails the helper.
    device_->send(register_text(*device_, "z9hG4bKreg1", ""));
    sip_message_ptr challenge = device_->receive_for("REGISTER", true);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(osip_message_get_status_code(challenge.get()), 401);
    // The nonce is taken from the raw text of the challenge.
    const std::string nonce = www_authenticate_nonce(device_->last_text);
    device_->send(register_text(*device_, "z9hG4bKreg2", authorization(nonce)));
    sip_message_ptr ok = device_->receive_for("REGISTER", true);
    ASSERT_TRUE(ok);
    ASSERT_EQ(osip_message_get_status_code(ok.get()), 200);
    sip_message_ptr query = device_->receive_for("MESSAGE", false);
    ASSERT_TRUE(query);
    // Answering the query stops its resends, which would otherwise turn up in later receives
    // (SleepingEndpoint shows an unanswered query being sent again).
    device_->send(answer_to(*device_, device_->last_text, 200, ""));
  }

  // Sends a catalog of one channel and returns the INVITE it brings.
  sip_message_ptr catalog_and_invite(const std::string& channel, std::string& invite_text) {
    // The branch z9hG4bKcat<channel> makes the MESSAGE, and with it the Call-ID, unique for each
    // channel.
    device_->send(message_text(*device_, "z9hG4bKcat" + channel, kDeviceId, catalog_body(kDeviceId, channel, "cam")));
    sip_message_ptr invite;
    sip_message_ptr ok;
    // The 200 to the MESSAGE and the INVITE may arrive in either order. At most four messages are
    // read, stopping once both are in or when a wait ends.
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
    // A missing 200 fails the test, but the INVITE, if one came, is still returned.
    EXPECT_TRUE(ok);
    if (ok) EXPECT_EQ(osip_message_get_status_code(ok.get()), 200);
    return invite;
  }

  // The per-test configuration folder and file, removed in TearDown.
  std::filesystem::path folder_, file_;
  std::unique_ptr<fake_device> device_;
};

TEST_F(SipFlowTest, ConfigurationAndDump) {
  SIPManager& manager = SIPManager::instance();
  // Both timeouts come from the file written in SetUp.
  EXPECT_EQ(manager.regtimeout.load(), 77u);
  EXPECT_EQ(manager.calltimeout.load(), 12u);
  // The first platform in file order answers for a shared devid.
  EXPECT_EQ(manager.find_realm(kDeviceId), kRealm);
  EXPECT_EQ(manager.find_passwd(kDeviceId), kSecret);
  EXPECT_EQ(manager.find_platform_id(kDeviceId), kPlatformId);
  // A devid that no platform lists yields empty strings.
  EXPECT_EQ(manager.find_realm("nobody"), "");
  const std::string dump = manager.dump();
  // The dump counts the platforms and lists name, id and devid for each, but never the password.
  EXPECT_NE(dump.find("the gb28181 count: 2\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  name: one, id: " + kPlatformId + ", dev: " + kDeviceId + "\r\n"), std::string::npos);
  EXPECT_EQ(dump.find(kSecret), std::string::npos);

  // The API's rewrite keeps the timeouts and writes the new list.
  std::deque<SipPlatform> platforms(1);
  // A single platform replaces the two in the file.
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
  // Attributes are written id first, then name.
  EXPECT_LT(text.find("id=\"i\""), text.find("name=\"n\"")) << text;

  // A file without "platforms" is not written.
  std::ofstream(folder_ / "bare.xml") << "<gb28181><regtimeout>5</regtimeout></gb28181>";
  // Without a platforms element the write is refused; reading a file that does not exist fails.
  EXPECT_FALSE(gb28181_write_platforms((folder_ / "bare.xml").wstring(), platforms));
  EXPECT_FALSE(gb28181_read_config((folder_ / "missing.xml").wstring(), read));
}

TEST_F(SipFlowTest, DumpWithoutPlatforms) {
  SIPManager& manager = SIPManager::instance();
  std::deque<SipPlatform> kept;
  // get_platforms and set_platforms change the running singleton, so the list is saved here and
  // restored at the end for the tests that follow.
  manager.get_platforms(kept);
  manager.set_platforms({});
  // With no platforms, the dump is just its header line and a count of 0.
  EXPECT_EQ(manager.dump(),
            "------------------------------------ sip-manager ------------------------------------\r\n"
            "the gb28181 count: 0\r\n");
  manager.set_platforms(kept);
}

// Registration end to end, then how a registered device's MESSAGE, OPTIONS and BYE are answered.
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
  // Nonces are 16 characters long, and each challenge gets a new one.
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
  // Upper-casing the correct digest keeps its value but changes its case.
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  device_->send(register_text(*device_, "z9hG4bKc", authorization(nonce, upper)));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  // Unlike a REGISTER without credentials, a wrong digest gets a 401 with no new challenge, and
  // the device stays unregistered.
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_EQ(device_->last_text.find("WWW-Authenticate"), std::string::npos);
  EXPECT_FALSE(manager.has_device(kDeviceId));

  // The right digest: 200 with Expires, Contact and date; then the catalog query.
  device_->send(register_text(*device_, "z9hG4bKd", authorization(nonce)));
  sip_message_ptr ok = device_->receive_for("REGISTER", true);
  ASSERT_TRUE(ok);
  const std::string ok_text = device_->last_text;
  EXPECT_EQ(osip_message_get_status_code(ok.get()), 200);
  // Expires carries regtimeout, 77, not the 3600 the device asked for.
  EXPECT_EQ(sip_header(ok.get(), "expires"), "77");
  EXPECT_NE(sip_first_contact(ok.get()).find("127.0.0.1:" + std::to_string(device_->port())), std::string::npos);
  EXPECT_EQ(sip_header(ok.get(), "date").size(), 23u);
  sip_message_ptr query = device_->receive_for("MESSAGE", false);
  ASSERT_TRUE(query);
  std::string body;
  ASSERT_TRUE(sip_first_body(query.get(), body));
  // The first catalog query uses SN 1, names the device, and comes from the platform id.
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
  // Same branch z9hG4bKd: treated as a resend and answered with text identical to the first 200.
  EXPECT_EQ(device_->last_text, ok_text);
  // 700 ms without a MESSAGE shows that no second catalog query went out.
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
  // The From user decides: an unregistered one gets 403 whatever DeviceID the body names.
  device_->send(message_text(*device_, "z9hG4bKk2", "34020000001320000999", keepalive_body("x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 403", 0), 0u);
  // A CmdType the server does not handle draws no response within 500 ms.
  device_->send(message_text(*device_, "z9hG4bKk3", kDeviceId,
                             "<Notify><CmdType>DeviceStatus</CmdType></Notify>"));
  EXPECT_FALSE(device_->receive(500));

  // OPTIONS is answered, a BYE outside a call is not.
  device_->send("OPTIONS sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKo") +
                "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  // OPTIONS is answered whatever its From and To name.
  ASSERT_TRUE(device_->receive_for("OPTIONS", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  // A BYE whose Call-ID matches no call is left unanswered.
  device_->send("BYE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKbye") +
                "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: nocall\r\nCSeq: 2 BYE\r\n"
                "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(device_->receive(500));
}

TEST_F(SipFlowTest, RefusesReplayUnknownUsersAndUnauthenticatedUnregister) {
  SIPManager& manager = SIPManager::instance();
  // A digest over a nonce this server never issued is challenged afresh.
  device_->send(register_text(*device_, "z9hG4bKr1", authorization("feedfacefeedface")));
  // The stale digest draws a full challenge, with WWW-Authenticate, and no registration.
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_NE(device_->last_text.find("WWW-Authenticate"), std::string::npos);
  EXPECT_FALSE(manager.has_device(kDeviceId));

  // A user no platform lists gets no challenge, and its digest over an
  // empty secret does not register it.
  const std::string stranger = "34020000001320000777";
  // The stranger's REGISTER gets no response at all.
  device_->send(register_text(*device_, "z9hG4bKr2", "", "3600", stranger));
  EXPECT_FALSE(device_->receive(500));
  // A real nonce, issued to kDeviceId, so the stranger's failure cannot be blamed on the nonce.
  device_->send(register_text(*device_, "z9hG4bKr3", "", "3600", kDeviceId));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  const std::string nonce = www_authenticate_nonce(device_->last_text);
  // The stranger's digest is computed with an empty password; it must still be refused.
  device_->send(register_text(*device_, "z9hG4bKr4", authorization(nonce, "", stranger, ""), "3600", stranger));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_FALSE(manager.has_device(stranger));

  // Unregistering needs the digest too.
  register_device();
  ASSERT_TRUE(manager.has_device(kDeviceId));
  // Expires 0 without credentials draws a challenge, and the device stays registered.
  device_->send(register_text(*device_, "z9hG4bKr5", "", "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  const std::string fresh = www_authenticate_nonce(device_->last_text);
  // 32 zeros as the response fail. The same nonce is still good for the correct digest below.
  device_->send(register_text(*device_, "z9hG4bKr6", authorization(fresh, std::string(32, '0')), "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 401", 0), 0u);
  EXPECT_TRUE(manager.has_device(kDeviceId));
  // Only with the right digest does Expires 0 remove the device.
  device_->send(register_text(*device_, "z9hG4bKr7", authorization(fresh), "0"));
  ASSERT_TRUE(device_->receive_for("REGISTER", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  EXPECT_FALSE(manager.has_device(kDeviceId));
}

// One channel from catalog to a playing call, then the ways the call ends and comes back.
TEST_F(SipFlowTest, CatalogInviteAnswerByeAndReinvite) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000011";
  std::string invite_text;
  sip_message_ptr invite = catalog_and_invite(channel, invite_text);
  ASSERT_TRUE(invite);
  // The request URI carries the address and port the device registered from.
  EXPECT_EQ(sip_uri_host(invite->req_uri), "127.0.0.1");
  EXPECT_EQ(sip_uri_port(invite->req_uri), std::to_string(device_->port()));
  // Subject joins the device id and the channel id with a dot.
  EXPECT_EQ(sip_header(invite.get(), "subject"), kDeviceId + "." + channel);
  // The application exists as soon as the INVITE goes out, before any answer, with its RTP port
  // bound and a publisher.
  SIPApplication* application = manager.find_application(kDeviceId, channel);
  ASSERT_NE(application, nullptr);
  ASSERT_NE(application->rtp_port(), 0);
  EXPECT_TRUE(application->has_publisher());
  std::string sdp;
  ASSERT_TRUE(sip_first_body(invite.get(), sdp));
  const std::string port = std::to_string(application->rtp_port());
  const std::string audio_port = std::to_string(application->audio_rtp_port());
  // Audio gets a port of its own, different from video.
  EXPECT_NE(application->audio_rtp_port(), application->rtp_port());
  EXPECT_NE(sdp.find("m=video " + port + " RTP/AVP 96 97 98\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio " + audio_port + " RTP/AVP 0 8 102\r\n"), std::string::npos) << sdp;

  // Answer: the ACK routes to the device's address.
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  // The Contact names the device's own socket, and the ACK's Route below follows it.
  device_->send(answer_to(*device_, invite_text, 200, contact, "v=0\r\ns=Play\r\n"));
  sip_message_ptr ack = device_->receive_for("ACK", false);
  ASSERT_TRUE(ack);
  EXPECT_NE(device_->last_text.find("Route: <sip:127.0.0.1:" + std::to_string(device_->port()) + ";lr>"),
            std::string::npos)
      << device_->last_text;
  // The 2xx sets both the dialog and the route target.
  EXPECT_NE(application->dialog_id, 0);
  EXPECT_EQ(application->route_target, "sip:127.0.0.1:" + std::to_string(device_->port()));

  // The same catalog again changes texts only: no second INVITE.
  device_->send(message_text(*device_, "z9hG4bKcat2", kDeviceId, catalog_body(kDeviceId, channel, "renamed")));
  // Only the name differs: the MESSAGE is answered, no INVITE follows, and the single channel is
  // renamed.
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
  // A catalog from an unregistered user gets 403.
  device_->send(message_text(*device_, "z9hG4bKcat4", "34020000001320000999", catalog_body(kDeviceId, "c8", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 403", 0), 0u);
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));

  // The device ends the call: 200, the application goes, the next
  // housekeeping pass invites the channel again.
  sip_message_ptr parsed_invite = sip_parse_message(invite_text.data(), invite_text.size());
  // The BYE reuses the INVITE's Call-ID and the tag dev200 from the device's 200.
  const std::string call_id = sip_call_id(parsed_invite.get());
  device_->send("BYE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device_->via("z9hG4bKbye1") +
                "From: <sip:" + channel + "@127.0.0.1>;tag=dev200\r\nTo: <sip:" + kPlatformId +
                "@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 21 BYE\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(device_->receive_for("BYE", true));
  EXPECT_EQ(device_->last_text.rfind("SIP/2.0 200", 0), 0u);
  // The application is gone as soon as the BYE's 200 has been sent.
  EXPECT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  // on_timer is the housekeeping pass; calling it directly re-invites the channel without waiting.
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  const std::string second_invite = device_->last_text;
  ASSERT_NE(manager.find_application(kDeviceId, channel), nullptr);
  device_->send(answer_to(*device_, second_invite, 200, contact, "v=0\r\n"));
  ASSERT_TRUE(device_->receive_for("ACK", false));

  // A platform change that drops the devid hangs up with a routed BYE.
  std::deque<SipPlatform> kept;
  // The list is saved so it can be restored; setting an empty one removes the device.
  manager.get_platforms(kept);
  manager.set_platforms({});
  EXPECT_FALSE(manager.has_device(kDeviceId));
  // The hang-up BYE carries the same Route as the ACK did.
  ASSERT_TRUE(device_->receive_for("BYE", false));
  EXPECT_NE(device_->last_text.find("Route: <sip:127.0.0.1:" + std::to_string(device_->port()) + ";lr>"),
            std::string::npos);
  // Answered so its resends stop before the platforms are restored.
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
  // A final refusal is acknowledged too.
  ASSERT_TRUE(device_->receive_for("ACK", false));
  // The application goes away some time after the refusal, so this polls up to 100 times at 10 ms
  // intervals.
  for (int i = 0; i < 100 && manager.find_application(kDeviceId, channel); ++i) usleep(10000);
  EXPECT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  const std::string second = device_->last_text;
  // A new INVITE, not a resend of the first one.
  EXPECT_NE(second, invite_text);
  ASSERT_NE(manager.find_application(kDeviceId, channel), nullptr);
  // This time it answers; the answer reaches the new application.
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  // The answer must reach the new application, which then holds a dialog.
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
  // With calltimeout 0, the next housekeeping pass drops the registered device.
  manager.calltimeout = 0;
  manager.on_timer();
  EXPECT_FALSE(manager.has_device(kDeviceId));
  // Restored to the file's value, since the manager outlives the test.
  manager.calltimeout = 12;
}

TEST_F(SipFlowTest, BadChannelIdsNeverReachUris) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  // An id that would inject a header is refused; one with "/" gets an
  // application without publisher (no valid stream URL).
  device_->send(message_text(*device_, "z9hG4bKbad1", kDeviceId, catalog_body(kDeviceId, "a&gt;b c", "x")));
  // Once &gt; is unescaped the id reads a>b c; the MESSAGE is answered, but no INVITE goes out
  // within 500 ms.
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  // Nor may an id name a stream that climbs out of the output folders.
  device_->send(message_text(*device_, "z9hG4bKbad2", kDeviceId, catalog_body(kDeviceId, "..", "x")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  // No application is created for "..".
  EXPECT_EQ(manager.find_application(kDeviceId, ".."), nullptr);
  std::string invite_text;
  // "cam/1" is still invited and still gets an application.
  sip_message_ptr invite = catalog_and_invite("cam/1", invite_text);
  ASSERT_TRUE(invite);
  SIPApplication* application = manager.find_application(kDeviceId, "cam/1");
  ASSERT_NE(application, nullptr);
  EXPECT_FALSE(application->has_publisher());
  // Refused, which ends the call.
  device_->send(answer_to(*device_, invite_text, 486, ""));
  ASSERT_TRUE(device_->receive_for("ACK", false));
}

// Registers another device socket (challenge, digest, catalog query answered).
void register_from(fake_device& device, const std::string& uri_host = "127.0.0.1:5060") {
  // The branches carry the socket's port, so they differ from those of other sockets and of
  // earlier registrations.
  device.send(register_text(device, "z9hG4bKr" + std::to_string(device.port()), "", "3600", kDeviceId, uri_host));
  sip_message_ptr challenge = device.receive_for("REGISTER", true);
  ASSERT_TRUE(challenge);
  const std::string nonce = www_authenticate_nonce(device.last_text);
  device.send(register_text(device, "z9hG4bKs" + std::to_string(device.port()), authorization(nonce), "3600",
                            kDeviceId, uri_host));
  sip_message_ptr ok = device.receive_for("REGISTER", true);
  ASSERT_TRUE(ok);
  ASSERT_EQ(osip_message_get_status_code(ok.get()), 200);
  sip_message_ptr query = device.receive_for("MESSAGE", false);
  ASSERT_TRUE(query);
  device.send(answer_to(device, device.last_text, 200, ""));
}

TEST_F(SipFlowTest, DomainFormRegistrationGetsOnlyOurOwnAddresses) {
  // The device addresses us by its domain code: nothing we write may name
  // that (a resolver would send media and requests off this host).
  fake_device device(SIPManager::instance().server().sip_port());
  // The request URI's host is the realm, not an address.
  register_from(device, kRealm);
  const std::string query = device.last_text;
  // The catalog query that followed must not name the realm after @.
  EXPECT_EQ(query.find("@" + kRealm), std::string::npos) << query;
  device.send(message_text(device, "z9hG4bKdom1", kDeviceId, catalog_body(kDeviceId, "34020000001320000031", "c")));
  ASSERT_TRUE(device.receive_for("INVITE", false));
  const std::string invite = device.last_text;
  const size_t body = invite.find("\r\n\r\n");
  const std::string head = invite.substr(0, body);
  for (const char* header : {"Via:", "From:", "Contact:"}) {
    const size_t at = head.find(header);
    ASSERT_NE(at, std::string::npos) << header;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("@" + kRealm), std::string::npos) << line;
    EXPECT_EQ(line.find(" " + kRealm), std::string::npos) << line;
  }
  EXPECT_NE(invite.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("o=34020000001320000031 0 0 IN IP4 127.0.0.1\r\n"), std::string::npos) << invite;
  device.send(answer_to(device, invite, 486, ""));
  ASSERT_TRUE(device.receive_for("ACK", false));
}

TEST_F(SipFlowTest, AnswersFollowTheTopVia) {
  // Without rport the answer goes to the Via's port; with it, back to the
  // source port, which the answer's Via then carries with "received".
  fake_device sender(SIPManager::instance().server().sip_port());
  // Two sockets: one sends, the other is only named in the Via.
  fake_device listener(SIPManager::instance().server().sip_port());
  const std::string options =
      "OPTIONS sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(listener.port()) + ";branch=z9hG4bKvia1\r\nFrom: <sip:x@127.0.0.1>;tag=a\r\n"
      "To: <sip:y@127.0.0.1>\r\nCall-ID: via1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  // Without rport the 200 goes to the Via's host and port, the listener, so the sender hears
  // nothing.
  sender.send(options);
  ASSERT_TRUE(listener.receive_for("OPTIONS", true));
  EXPECT_FALSE(sender.receive(300));
  sender.send("OPTIONS sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.9.9:" +
              std::to_string(listener.port()) + ";rport;branch=z9hG4bKvia2\r\nFrom: <sip:x@127.0.0.1>;tag=a\r\n"
              "To: <sip:y@127.0.0.1>\r\nCall-ID: via2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(sender.receive_for("OPTIONS", true));
  EXPECT_NE(sender.last_text.find("rport=" + std::to_string(sender.port())), std::string::npos) << sender.last_text;
  EXPECT_NE(sender.last_text.find("received=127.0.0.1"), std::string::npos) << sender.last_text;
  EXPECT_FALSE(listener.receive(300));
}

TEST_F(SipFlowTest, SignallingSocketsAreMarkedAf31) {
  SIPServer& server = SIPManager::instance().server();
  // Both the UDP socket and the TCP listener are checked.
  for (int fd : {server.udp_socket(), server.tcp_listener()}) {
    ASSERT_GE(fd, 0);
    int tos = 0;
    socklen_t length = sizeof(tos);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &length), 0);
    // DSCP 26 sits in the upper six bits of the TOS byte: 26 << 2 = 104.
    EXPECT_EQ(tos, 26 << 2);
  }
}

TEST_F(SipFlowTest, SleepingEndpointWakesForAnotherThreadsRequestAndForStop) {
  // With nothing pending the event thread waits without a time-out; a
  // request started on this thread must make it wait for its
  // retransmission timer instead, or the device never sees a second copy.
  SIPServer& server = SIPManager::instance().server();
  // Waits up to 2000 times 10 ms for the event thread to have slept at least once.
  bool asleep = false;
  for (int i = 0; i < 2000 && !asleep; ++i) {
    asleep = server.idle_sleeps() >= 1;
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asleep);
  SipDevice device;
  device.id = kDeviceId;
  device.host = "127.0.0.1";
  device.port = std::to_string(device_->port());
  device.server_host = "127.0.0.1";
  // query_catalog is called from the test thread, outside the event thread.
  server.query_catalog("9", device);
  ASSERT_TRUE(device_->receive_for("MESSAGE", false));
  const std::string first = device_->last_text;
  // A second, identical copy within 5 s shows the thread woke for the resend timer.
  ASSERT_TRUE(device_->receive_for("MESSAGE", false, 5000));
  EXPECT_EQ(device_->last_text, first);
  // Answering stops further copies before TearDown.
  device_->send(answer_to(*device_, first, 200, ""));
  // TearDown's stop must wake the thread wherever it waits.
}

TEST_F(SipFlowTest, AnswerSdpReachesTheApplication) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000041";
  std::string invite_text;
  ASSERT_TRUE(catalog_and_invite(channel, invite_text));
  // The answer offers one video line, on port 40000.
  const std::string answer_sdp = "v=0\r\no=" + channel + " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\n"
                                 "t=0 0\r\nm=video 40000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=sendonly\r\n";
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  device_->send(answer_to(*device_, invite_text, 200, contact, answer_sdp));
  ASSERT_TRUE(device_->receive_for("ACK", false));
  SIPApplication* application = manager.find_application(kDeviceId, channel);
  ASSERT_NE(application, nullptr);
  // The application keeps the answer's SDP byte for byte.
  EXPECT_EQ(application->answer_sdp(), answer_sdp);
}

TEST_F(SipFlowTest, ReRegistrationFromANewPortMovesTheCalls) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000051";
  std::string invite_text;
  ASSERT_TRUE(catalog_and_invite(channel, invite_text));
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  device_->send(answer_to(*device_, invite_text, 200, contact, "v=0\r\n"));
  ASSERT_TRUE(device_->receive_for("ACK", false));
  // The device restarts on another port: its record follows, the old call
  // is hung up, and the next pass invites the channel at the new port.
  fake_device moved(manager.server().sip_port());
  // A new socket, so a new source port, registering as the same device.
  register_from(moved);
  SipDevice record;
  ASSERT_TRUE(manager.get_device(kDeviceId, record));
  // The record now holds the new port.
  EXPECT_EQ(record.port, std::to_string(moved.port()));
  // The old call is hung up at the old socket.
  ASSERT_TRUE(device_->receive_for("BYE", false));
  device_->send(answer_to(*device_, device_->last_text, 200, ""));
  manager.on_timer();
  // The re-INVITE goes to the new port.
  ASSERT_TRUE(moved.receive_for("INVITE", false));
  EXPECT_NE(moved.last_text.find("INVITE sip:" + channel + "@127.0.0.1:" + std::to_string(moved.port())),
            std::string::npos);
  // Refused so the call ends before TearDown.
  moved.send(answer_to(moved, moved.last_text, 486, ""));
  ASSERT_TRUE(moved.receive_for("ACK", false));
}

TEST_F(SipFlowTest, RefusalsBackOffUntilTheNextRegister) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  const std::string channel = "34020000001320000061";
  std::string invite_text;
  ASSERT_TRUE(catalog_and_invite(channel, invite_text));
  // Refuses an INVITE, waits for its ACK, then waits up to 1 s for the application to be removed.
  auto refuse = [&](const std::string& text) {
    device_->send(answer_to(*device_, text, 486, ""));
    ASSERT_TRUE(device_->receive_for("ACK", false));
    for (int i = 0; i < 100 && manager.find_application(kDeviceId, channel); ++i) usleep(10000);
    ASSERT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  };
  refuse(invite_text);
  manager.on_timer();  // the first refusal is retried at once
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  refuse(device_->last_text);
  manager.on_timer();  // the second waits 12 s: nothing now
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  // Registering again starts over.
  register_from(*device_);
  // register_from uses branches the earlier REGISTERs did not, so this is a new registration from
  // the same socket.
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  refuse(device_->last_text);
}

TEST_F(SipFlowTest, NoInviteWithoutAnRtpPort) {
  SIPManager& manager = SIPManager::instance();
  register_device();
  // Saved so they can be restored; rtp_min above rtp_max leaves no port to take.
  const uint16_t min = g_general_config.rtp_min, max = g_general_config.rtp_max;
  g_general_config.rtp_min = 40010;
  g_general_config.rtp_max = 40000;  // an empty range
  const std::string channel = "34020000001320000071";
  device_->send(message_text(*device_, "z9hG4bKnoport", kDeviceId, catalog_body(kDeviceId, channel, "c")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  EXPECT_FALSE(device_->receive_for("INVITE", false, 500));
  // With no port there is neither an INVITE nor an application.
  EXPECT_EQ(manager.find_application(kDeviceId, channel), nullptr);
  g_general_config.rtp_min = min;
  g_general_config.rtp_max = max;
  // With the range back, the next pass invites the channel.
  manager.on_timer();
  ASSERT_TRUE(device_->receive_for("INVITE", false));
  // The offer never names video port 0.
  EXPECT_EQ(device_->last_text.find("m=video 0 "), std::string::npos);
  device_->send(answer_to(*device_, device_->last_text, 486, ""));
  ASSERT_TRUE(device_->receive_for("ACK", false));
}

// An application whose port pool is a list, to see what it takes and gives back.
class counted_ports_application : public SIPApplication {
 public:
  std::vector<uint16_t> offer;  // handed out in this order
  // A multiset, so a port booked twice would show up twice.
  std::multiset<uint16_t> booked;

 protected:
  // Takes the next port from offer and books it; an empty offer gives 0, as a pool with no port
  // left would.
  uint16_t alloc_port() override {
    if (offer.empty()) return 0;
    const uint16_t port = offer.front();
    offer.erase(offer.begin());
    booked.insert(port);
    return port;
  }
  // Removes one booking of port; a port that was never booked is ignored.
  void free_port(uint16_t port) override {
    auto it = booked.find(port);
    if (it != booked.end()) booked.erase(it);
  }
};

TEST_F(SipFlowTest, PortsThatFailedToBindAreGivenBack) {
  // Someone else holds the RTP port of the first pair and the RTCP port of
  // the second: the third pair carries video, the fourth audio, and nothing
  // stays booked after stop.
  std::vector<int> holders;
  // Ports deliberately held open by this test, closed at the end.
  std::vector<uint16_t> pairs;
  // Steps by two through 41000 to 41999 until it finds four pairs whose RTP and RTCP ports can
  // both be bound right now.
  for (uint16_t port = 41000; port < 42000 && pairs.size() < 4; port += 2) {
    const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The address field is zero, so the bind is on any address.
    const bool rtp_free = bind(a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    const bool rtcp_free = bind(b, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // A pair already used elsewhere is skipped.
    if (!rtp_free || !rtcp_free) {
      close(a);
      close(b);
      continue;
    }
    pairs.push_back(port);
    if (pairs.size() == 1) {
      close(b);
      holders.push_back(a);  // RTP of the first pair stays taken
    } else if (pairs.size() == 2) {
      close(a);
      holders.push_back(b);  // RTCP of the second
    } else {
      close(a);
      close(b);
    }
  }
  // The rest of the test needs all four pairs.
  ASSERT_EQ(pairs.size(), 4u);
  counted_ports_application application;
  application.offer = pairs;
  // pairs[0] fails its RTP bind and pairs[1] its RTCP bind, so video takes pairs[2] and audio
  // pairs[3]; both failed pairs must be freed.
  application.start("rtmp://127.0.0.1/live/portcheck");
  EXPECT_EQ(application.rtp_port(), pairs[2]);
  EXPECT_EQ(application.audio_rtp_port(), pairs[3]);
  EXPECT_EQ(application.booked, (std::multiset<uint16_t>{pairs[2], pairs[3]}));
  // stop gives back both ports.
  application.stop("rtmp://127.0.0.1/live/portcheck");
  EXPECT_TRUE(application.booked.empty());
  // One usable pair: audio is offered on the video port, nothing else booked.
  counted_ports_application single;
  // Only pairs[2] binds, so audio shares it and it is booked once.
  single.offer = {pairs[0], pairs[2]};
  single.start("rtmp://127.0.0.1/live/single");
  EXPECT_EQ(single.rtp_port(), pairs[2]);
  EXPECT_EQ(single.audio_rtp_port(), pairs[2]);
  EXPECT_EQ(single.booked, (std::multiset<uint16_t>{pairs[2]}));
  single.stop("rtmp://127.0.0.1/live/single");
  EXPECT_TRUE(single.booked.empty());
  // With no port left the start fails and books nothing.
  counted_ports_application starved;
  // Only the blocked pair is offered: the port stays 0 and no booking is left behind.
  starved.offer = {pairs[0]};
  starved.start("rtmp://127.0.0.1/live/starved");
  EXPECT_EQ(starved.rtp_port(), 0);
  EXPECT_TRUE(starved.booked.empty());
  starved.stop("rtmp://127.0.0.1/live/starved");
  for (int fd : holders) close(fd);
}

// A device on a TCP connection.
class tcp_device {
 public:
  // Connects to the server's SIP port. connected records whether connect succeeded, and port_ is
  // the local port named in the Via.
  explicit tcp_device(uint16_t server_port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
    sockaddr_in own{};
    socklen_t length = sizeof(own);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length);
    port_ = ntohs(own.sin_port);
  }
  // The device's side of a connection the server opened.
  static std::unique_ptr<tcp_device> accepted(int fd) {
    // Wraps a descriptor returned by accept; a negative fd leaves connected false.
    auto device = std::unique_ptr<tcp_device>(new tcp_device());
    device->fd_ = fd;
    device->connected = fd >= 0;
    return device;
  }
  ~tcp_device() { close(fd_); }
  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE in the test process.
  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The next framed message, or null.
  sip_message_ptr receive(int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      // A whole message is cut from the front of the buffered bytes once sip_frame_length gives
      // its length. When the result is 0 or kSipFrameBad, more bytes are read instead.
      const size_t length = sip_frame_length(input_, 16384, 65536);
      if (length != 0 && length != kSipFrameBad) {
        last_text = input_.substr(0, length);
        input_.erase(0, length);
        // A frame made only of CR and LF is a keep-alive, and is skipped.
        if (last_text.find_first_not_of("\r\n") == std::string::npos) continue;
        return sip_parse_message(last_text.data(), last_text.size());
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[8192];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      // A closed connection or a read error ends with null.
      if (n <= 0) return {};
      input_.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string via(const std::string& branch) const {
    // A TCP Via, without rport.
    return "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(port_) + ";branch=" + branch + "\r\n";
  }
  uint16_t port() const { return port_; }
  bool connected = false;
  std::string last_text;

 private:
  tcp_device() = default;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string input_;
};

// A device whose signalling runs over one TCP connection, including keep-alives and split writes.
TEST_F(SipFlowTest, TcpDeviceGetsItsRequestsOnItsConnection) {
  SIPManager& manager = SIPManager::instance();
  tcp_device device(manager.server().sip_port());
  ASSERT_TRUE(device.connected);
  // The request URI's host is the realm and the Contact says transport=tcp; every REGISTER shares
  // Call-ID tcpreg.
  auto reg = [&](const std::string& branch, const std::string& auth) {
    return "REGISTER sip:" + kPlatformId + "@" + kRealm + " SIP/2.0\r\n" + device.via(branch) + "From: <sip:" +
           kDeviceId + "@" + kRealm + ">;tag=t1\r\nTo: <sip:" + kDeviceId + "@" + kRealm +
           ">\r\nCall-ID: tcpreg\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + kDeviceId + "@127.0.0.1:" +
           std::to_string(device.port()) + ";transport=tcp>\r\n" + auth +
           "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
  };
  // A keep-alive line first, and the REGISTER in two pieces.
  const std::string first = reg("z9hG4bKt1", "");
  // Two blank lines and the first 40 bytes go first; the 50 ms pause before the rest keeps the two
  // writes apart.
  device.send("\r\n\r\n" + first.substr(0, 40));
  usleep(50000);
  device.send(first.substr(40));
  sip_message_ptr challenge = device.receive();
  ASSERT_TRUE(challenge);
  ASSERT_EQ(osip_message_get_status_code(challenge.get()), 401);
  const std::string nonce = www_authenticate_nonce(device.last_text);
  device.send(reg("z9hG4bKt2", authorization(nonce)));
  sip_message_ptr ok = device.receive();
  ASSERT_TRUE(ok);
  ASSERT_EQ(osip_message_get_status_code(ok.get()), 200);
  // The catalog query comes over the same connection, with a TCP Via.
  sip_message_ptr query = device.receive();
  ASSERT_TRUE(query);
  EXPECT_EQ(sip_method(query.get()), "MESSAGE");
  // The query arrives on this same connection, with a TCP Via.
  EXPECT_NE(device.last_text.find("Via: SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << device.last_text;
  SipDevice record;
  ASSERT_TRUE(manager.get_device(kDeviceId, record));
  // The device record names a connection.
  EXPECT_NE(record.connection, 0);
  // A catalog and its answer back-to-back in one write: both are framed.
  const std::string channel = "34020000001320000081";
  const std::string body = catalog_body(kDeviceId, channel, "tcp");
  const std::string catalog = "MESSAGE sip:" + kPlatformId + "@127.0.0.1 SIP/2.0\r\n" + device.via("z9hG4bKt3") +
                              "From: <sip:" + kDeviceId + "@" + kRealm + ">;tag=m1\r\nTo: <sip:" + kPlatformId +
                              "@" + kRealm + ">\r\nCall-ID: tcpcat\r\nCSeq: 20 MESSAGE\r\n"
                              "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // answer_to uses only the request text, so a throwaway UDP device fills its first argument. The
  // 200 to the query and the catalog go out in one write.
  device.send(answer_to(fake_device(1), device.last_text, 200, "") + catalog);
  sip_message_ptr invite;
  // Reads up to four messages, skipping the catalog's 200, until the INVITE comes.
  for (int i = 0; i < 4 && !invite; ++i) {
    sip_message_ptr m = device.receive();
    if (!m) break;
    if (MSG_IS_REQUEST(m.get()) && sip_method(m.get()) == "INVITE") invite = std::move(m);
  }
  ASSERT_TRUE(invite);
  // The INVITE has a TCP Via too.
  EXPECT_NE(device.last_text.find("Via: SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << device.last_text;
  // Refused to end the call.
  device.send(answer_to(fake_device(1), device.last_text, 486, ""));
}

TEST_F(SipFlowTest, TcpDeviceWhoseConnectionClosedIsReachedAgain) {
  // The device listens where its Via says; it registers over a connection
  // of its own and closes it. The INVITE for its catalog then comes over a
  // connection the server opens to that address; the ACK and the BYE
  // follow on it.
  SIPManager& manager = SIPManager::instance();
  // Listens on a system-chosen loopback port. The REGISTER's Via and Contact name this port rather
  // than the port of the connection it is sent on.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string listening = std::to_string(ntohs(address.sin_port));
  const std::string via = "Via: SIP/2.0/TCP 127.0.0.1:" + listening + ";branch=";
  auto reg = [&](const std::string& branch, const std::string& auth) {
    return "REGISTER sip:" + kPlatformId + "@" + kRealm + " SIP/2.0\r\n" + via + branch + "\r\nFrom: <sip:" +
           kDeviceId + "@" + kRealm + ">;tag=t1\r\nTo: <sip:" + kDeviceId + "@" + kRealm +
           ">\r\nCall-ID: tcpgone\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + kDeviceId + "@127.0.0.1:" + listening +
           ";transport=tcp>\r\n" + auth + "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
  };
  {
    // The registering connection exists only inside this block; leaving the block closes it.
    tcp_device device(manager.server().sip_port());
    ASSERT_TRUE(device.connected);
    device.send(reg("z9hG4bKg1", ""));
    ASSERT_TRUE(device.receive());
    device.send(reg("z9hG4bKg2", authorization(www_authenticate_nonce(device.last_text))));
    sip_message_ptr ok = device.receive();
    ASSERT_TRUE(ok);
    ASSERT_EQ(osip_message_get_status_code(ok.get()), 200);
    sip_message_ptr query = device.receive();
    ASSERT_TRUE(query);
    device.send(answer_to(fake_device(1), device.last_text, 200, ""));
  }
  // The catalog comes by UDP once the server has seen the close (a request
  // written into a connection the peer has just closed is lost, as on any
  // TCP), so no TCP connection of the device is left.
  usleep(300000);
  // The catalog below is sent from the UDP device but names the device registered over TCP.
  const std::string channel = "34020000001320000082";
  device_->send(message_text(*device_, "z9hG4bKgcat", kDeviceId, catalog_body(kDeviceId, channel, "gone")));
  ASSERT_TRUE(device_->receive_for("MESSAGE", true));
  pollfd wait{listener, POLLIN, 0};
  // The server must open a connection to the listening port within 5 s.
  ASSERT_EQ(poll(&wait, 1, 5000), 1) << "the server never connected";
  auto reached = tcp_device::accepted(accept(listener, nullptr, nullptr));
  close(listener);
  ASSERT_TRUE(reached->connected);
  sip_message_ptr invite = reached->receive();
  ASSERT_TRUE(invite);
  ASSERT_EQ(sip_method(invite.get()), "INVITE");
  // The request URI names the listening port.
  EXPECT_EQ(sip_uri_port(invite->req_uri), listening);
  EXPECT_NE(reached->last_text.find("Via: SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << reached->last_text;
  const std::string invite_text = reached->last_text;
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + listening + ";transport=tcp>\r\n";
  reached->send(answer_to(fake_device(1), invite_text, 200, contact, "v=0\r\ns=Play\r\n"));
  // The ACK follows on the connection the server opened.
  sip_message_ptr ack = reached->receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(sip_method(ack.get()), "ACK");
  // Dropping the device hangs up: the BYE takes the same connection.
  std::deque<SipPlatform> kept;
  // Saved so they can be restored; the empty list removes the device, and its BYE must come on the
  // same connection.
  manager.get_platforms(kept);
  manager.set_platforms({});
  sip_message_ptr bye = reached->receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(sip_method(bye.get()), "BYE");
  reached->send(answer_to(fake_device(1), reached->last_text, 200, ""));
  // Restored so later tests see both platforms.
  manager.set_platforms(kept);
}

// A real SRT peer (srt-live-transmit) as a child process: a player whose
// standard output is counted, or a publisher fed through its standard input.
class srt_peer {
 public:
  srt_peer(const std::string& url, bool publish) {
    int fds[2];
    // If the pipe fails, pid_ stays -1, so running() is false.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, publish ? fds[0] : fds[1], publish ? 0 : 1);
    posix_spawn_file_actions_addopen(&actions, publish ? 1 : 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {"srt-live-transmit", "-q"};
    words.push_back(publish ? "file://con" : url);
    words.push_back(publish ? url : "file://con");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH; on failure pid_ is set to -1.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's end is closed here, so the parent holds only its own end.
    close(publish ? fds[0] : fds[1]);
    fd_ = publish ? fds[1] : fds[0];
    // Non-blocking, so reads wait only through poll.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  // Kills and reaps the child, then closes the pipe.
  ~srt_peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool running() const { return pid_ > 0; }
  // Waits until at least `want` bytes came out, or the wait ends.
  size_t read_at_least(size_t want, int wait_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (received_ < want && std::chrono::steady_clock::now() < end) {
      pollfd wait{fd_, POLLIN, 0};
      // Polls in 100 ms steps, so the deadline is checked often.
      if (poll(&wait, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n > 0) received_ += static_cast<size_t>(n);
      // End of file: the child closed its output, so nothing more will come.
      if (n == 0) break;
    }
    return received_;
  }
  void write_all(const std::string& data) {
    // Writes in a single call, and the result is discarded.
    if (fd_ >= 0) (void)!::write(fd_, data.data(), data.size());
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  size_t received_ = 0;
};

// One MPEG-PS pack with a stream map and one H.264 access unit.
std::string ps_pack(uint64_t scr, const std::string& unit) {
  // The same five-byte timestamp layout as in the demux tests.
  auto time_bytes = [](uint8_t marker, uint64_t t) {
    return std::string{static_cast<char>(marker | ((t >> 29) & 0x0E) | 1), static_cast<char>((t >> 22) & 0xFF),
                       static_cast<char>(((t >> 14) & 0xFE) | 1), static_cast<char>((t >> 7) & 0xFF),
                       static_cast<char>(((t << 1) & 0xFE) | 1)};
  };
  // Pack header with the SCR spread between fixed marker bits; the last five of its 14 bytes are
  // fixed.
  std::string out{0, 0, 1, static_cast<char>(0xBA),
                  static_cast<char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
                  static_cast<char>((scr >> 20) & 0xFF),
                  static_cast<char>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 3)),
                  static_cast<char>((scr >> 5) & 0xFF), static_cast<char>(0x04 | ((scr << 3) & 0xF8)), 1, 0x01,
                  static_cast<char>(0x89), static_cast<char>(0xC3), static_cast<char>(0xF8)};
  // A stream map whose one entry declares type 0x1B for stream 0xE0. The 14 after the start code
  // counts four fixed bytes, the two-byte entry length 4, the entry itself and four zero bytes.
  const std::string map{0, 0, 1, static_cast<char>(0xBC), 0, 14, static_cast<char>(0xE0), static_cast<char>(0xFF),
                        0, 0, 0, 4, 0x1B, static_cast<char>(0xE0), 0, 0, 0, 0, 0, 0};
  out += map;
  // The PTS equals the SCR.
  const std::string head = std::string{static_cast<char>(0x80), static_cast<char>(0x80), 5} + time_bytes(0x20, scr);
  const size_t length = head.size() + unit.size();
  // One PES holds the whole unit, so the unit plus its 8 header bytes must fit the 16-bit length.
  out += std::string{0, 0, 1, static_cast<char>(0xE0), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  return out + head + unit;
}

// An application whose hub is a recorder: what the media path publishes.
class recording_application : public SIPApplication {
 public:
  // One captured hub_put_audio call: its bytes and its header.
  struct audio_message {
    std::string data;
    rtmp_audio_hdr header;
  };
  std::vector<audio_message> audio;
  int video_messages = 0;

  // Builds an RTP packet: version 2 header, the marker bit above the payload type, the running
  // sequence number, the big-endian timestamp and SSRC 1.
  std::string rtp(uint8_t payload_type, bool marker, uint32_t timestamp, const std::string& payload) {
    std::string packet{static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | payload_type),
                       static_cast<char>(sequence_ >> 8), static_cast<char>(sequence_ & 0xFF),
                       static_cast<char>(timestamp >> 24), static_cast<char>(timestamp >> 16),
                       static_cast<char>(timestamp >> 8), static_cast<char>(timestamp), 0, 0, 0, 1};
    ++sequence_;
    return packet + payload;
  }
  // Hands the packet straight to on_rtp, with no socket in between.
  void send(const std::string& packet) { on_rtp(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()); }

 protected:
  // The hub always reports ready and ignores codec changes; only what is put is recorded.
  bool hub_ready() override { return true; }
  void hub_set_audio_codec(int32_t) override {}
  void hub_set_video_codec(int32_t) override {}
  void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) override {
    audio.push_back({std::string(reinterpret_cast<const char*>(data), length), header});
  }
  void hub_put_video(const uint8_t*, uint32_t, const rtmp_video_hdr&) override { ++video_messages; }

 private:
  // Starts at 100 and rises by one with each packet.
  uint16_t sequence_ = 100;
};

// Two packs of H.264 from `start` on (90 kHz): the first frame is complete
// once the second begins.
void start_video(recording_application& application, uint64_t start) {
  for (uint64_t frame = 0; frame < 2; ++frame) {
    // The RTP timestamp is the PTS cut to 32 bits; frames are 3600 ticks apart.
    const std::string pack = ps_pack(start + frame * 3600, srt_test::access_unit(true, srt_test::kSps));
    application.send(application.rtp(96, true, static_cast<uint32_t>(start + frame * 3600), pack));
  }
}

TEST(SipApplicationMedia, G711ApartFromTheProgramStreamJoinsTheVideoClock) {
  recording_application application;
  // A-law before any video has no place on the stream's clock yet: it is
  // dropped, and does not tie the audio clock to a video time of 0 (with a
  // program stream starting at 100 s, that held audio back for 100 s).
  application.send(application.rtp(8, true, 4000, std::string(160, '\xD5')));
  // The program stream starts at 9000000 ticks, which is 100 s.
  start_video(application, 9000000);
  EXPECT_GE(application.video_messages, 1);
  // The A-law packet sent before any video was not kept.
  EXPECT_TRUE(application.audio.empty());
  application.send(application.rtp(8, true, 4160, std::string(160, '\xD5')));
  application.send(application.rtp(8, true, 4320, std::string(160, '\xD5')));
  ASSERT_EQ(application.audio.size(), 2u);
  // Sound format 7 is A-law in FLV terms.
  EXPECT_EQ(application.audio[0].header.sound_format, 7);
  // The first kept packet lands at 0 ms; 160 samples later at 8 kHz is 20 ms.
  EXPECT_EQ(application.audio[0].header.pts, 0);
  EXPECT_EQ(application.audio[1].header.pts, 20);
}

TEST(SipApplicationMedia, AacAccessUnitsApartFromTheProgramStream) {
  recording_application application;
  // The answer says 48 kHz mono; its config (AAC LC, 48 kHz, mono) decides.
  ASSERT_TRUE(application.on_answer("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                    "m=audio 9000 RTP/AVP 102\r\na=rtpmap:102 mpeg4-generic/48000/1\r\n"
                                    "a=fmtp:102 streamtype=5;mode=AAC-hbr;config=1188;sizelength=13\r\n",
                                    "127.0.0.1"));
  start_video(application, 900000);
  // Two units in one packet: 32 bits of AU headers, sizes 10 and 12.
  application.send(application.rtp(102, true, 48000, std::string("\x00\x20\x00\x50\x00\x60", 6) +
                                                         std::string(10, 'a') + std::string(12, 'b')));
  // One unit of 20 bytes over two packets, the second one marked.
  application.send(application.rtp(102, false, 50048, std::string("\x00\x10\x00\xA0", 4) + std::string(8, 'c')));
  // Each AU header is 16 bits: 13 bits of size and 3 of index. 0x00A0 >> 3 = 20, just as 0x0050 >>
  // 3 = 10 and 0x0060 >> 3 = 12 above. The 8 and 12 bytes of these two packets join into that
  // single unit.
  application.send(application.rtp(102, true, 50048, std::string("\x00\x10\x00\xA0", 4) + std::string(12, 'c')));
  // An AU-headers-length that points past the packet carries nothing.
  application.send(application.rtp(102, true, 51072, std::string("\x01\x00\x00\x50", 4)));
  // The config plus three units. A header length of 0x0100 bits (32 bytes) overruns the packet's 4
  // bytes, so that packet adds nothing.
  ASSERT_EQ(application.audio.size(), 4u);
  // Before any unit, the config is put as the sequence header, with aac_packet_type 0 and the two
  // bytes of config=1188.
  EXPECT_EQ(application.audio[0].header.aac_packet_type, 0);
  EXPECT_EQ(application.audio[0].data, std::string("\x11\x88", 2));
  EXPECT_EQ(application.audio[1].data, std::string(10, 'a'));
  EXPECT_EQ(application.audio[2].data, std::string(12, 'b'));
  EXPECT_EQ(application.audio[3].data, std::string(20, 'c'));
  // Units in one packet are 1024 samples apart: at 48 kHz that is 21.3 ms, truncated to 21. The
  // next packet is 2048 samples on, 42.7 ms, truncated to 42.
  EXPECT_EQ(application.audio[1].header.pts, 0);
  EXPECT_EQ(application.audio[2].header.pts, 21);
  EXPECT_EQ(application.audio[3].header.pts, 42);
}

TEST_F(SipFlowTest, ServicesStopAndStartUnderTheirPlayers) {
  // The SRT and SIP services stop and start inside the process while SRT
  // players watch an SRT-published stream and a GB28181 channel's stream
  // (fed to SRT by the hub): nothing they held is touched after the stop,
  // and afterwards the same streams are published and played again.
  if (access("/usr/bin/srt-live-transmit", X_OK) != 0) GTEST_SKIP() << "srt-live-transmit is not installed";
  SIPManager& sip = SIPManager::instance();
  SRTManager& srt = SRTManager::instance();
  g_srt_config.enable = true;
  g_srt_config.ip = "127.0.0.1";
  // A free UDP port for the SRT listener.
  g_srt_config.port = test_support::free_port(SOCK_DGRAM);
  g_rtmp_config.hassrt = true;
  ASSERT_EQ(srt.start(), L"");
  register_device();
  const std::string channel = "34020000001320000091";
  std::string invite_text;
  ASSERT_TRUE(catalog_and_invite(channel, invite_text));
  const std::string contact = "Contact: <sip:" + channel + "@127.0.0.1:" + std::to_string(device_->port()) + ">\r\n";
  device_->send(answer_to(*device_, invite_text, 200, contact, "v=0\r\ns=Play\r\n"));
  ASSERT_TRUE(device_->receive_for("ACK", false));
  SIPApplication* application = sip.find_application(kDeviceId, channel);
  ASSERT_NE(application, nullptr);
  // The camera thread sends to the application's video RTP port.
  const uint16_t rtp_port = application->rtp_port();

  // The device's camera: a key frame every 40 ms as MPEG-PS over RTP.
  std::atomic<bool> stop_media{false};
  // Every 40 ms one pack is cut into RTP payloads of at most 1400 bytes, with the marker on the
  // last piece, the timestamp taken from the PTS and SSRC 0x1234.
  std::thread camera([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(rtp_port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t sequence = 1;
    for (uint64_t frame = 0; !stop_media; ++frame) {
      const uint64_t pts = 90000 + frame * 3600;
      const std::string pack = ps_pack(pts, srt_test::access_unit(true, srt_test::kSps));
      for (size_t at = 0; at < pack.size(); at += 1400) {
        const std::string piece = pack.substr(at, 1400);
        std::string packet{static_cast<char>(0x80), static_cast<char>((at + 1400 >= pack.size() ? 0x80 : 0) | 96),
                           static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF),
                           static_cast<char>(pts >> 24), static_cast<char>(pts >> 16), static_cast<char>(pts >> 8),
                           static_cast<char>(pts), 0, 0, 0x12, 0x34};
        ++sequence;
        packet += piece;
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    close(fd);
  });
  // The SRT publisher's source: H.264 in MPEG-TS, fed at 25 frames a second.
  std::string ts;
  {
    // 25 frames 3600 ticks apart make one second of video.
    srt_test::ts_writer writer;
    for (int frame = 0; frame < 25; ++frame) {
      const int64_t pts = 90000 + frame * 3600;
      writer.put(writer.video, true, pts, pts, srt_test::access_unit(true, srt_test::kSps));
    }
    ts = writer.bytes;
  }

  // Each peer names its stream and role in streamid, for example live/cycle,m=publisher.
  const std::string base = "srt://127.0.0.1:" + std::to_string(g_srt_config.port) + "?streamid=";
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The channel's stream, which the hub publishes to SRT, is played under live/<channel>.
    srt_peer gb_player(base + "live/" + channel + ",m=player", false);
    srt_peer publisher(base + "live/cycle,m=publisher", true);
    ASSERT_TRUE(gb_player.running() && publisher.running());
    std::atomic<bool> stop_feed{false};
    std::thread feeder([&] {
      while (!stop_feed) {
        // Pieces of 6580 bytes (35 TS packets) every 40 ms, looping over the whole stream.
        for (size_t at = 0; at < ts.size() && !stop_feed; at += 188 * 7 * 5) {
          publisher.write_all(ts.substr(at, 188 * 7 * 5));
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      }
    });
    // The SRT player starts once the feeder is running.
    srt_peer srt_player(base + "live/cycle,m=player", false);
    // 1316 bytes, seven TS packets, count as playing.
    EXPECT_GE(gb_player.read_at_least(188 * 7, 10000), 188u * 7) << "the GB28181 stream never played over SRT";
    EXPECT_GE(srt_player.read_at_least(188 * 7, 10000), 188u * 7) << "the SRT stream never played";
    // Both services go down and come back under their players; the SIP
    // endpoint on the same port, where the device's next keepalive goes.
    g_sip_config.port = sip.server().sip_port();
    srt.stop();
    sip.stop();
    ASSERT_EQ(srt.start(), L"");
    ASSERT_TRUE(sip.start().empty());
    // The feeder stops only after the restart, so publishing spans the stop.
    stop_feed = true;
    feeder.join();
    // The device, still registered, must reach the restarted endpoint on its old port.
    device_->send(message_text(*device_, "z9hG4bKcycle" + std::to_string(cycle), kDeviceId, keepalive_body(kDeviceId)));
    sip_message_ptr alive = device_->receive_for("MESSAGE", true);
    ASSERT_TRUE(alive);
    EXPECT_EQ(osip_message_get_status_code(alive.get()), 200);
    // The channel's stream lived on through the stop: the registry is kept.
    EXPECT_EQ(sip.find_application(kDeviceId, channel), application);
  }
  // Ends the camera thread and then the SRT service, before TearDown stops SIP.
  stop_media = true;
  camera.join();
  srt.stop();
}

TEST_F(SipFlowTest, BlackListedDevicesAreNotServed) {
  char path[] = "/tmp/sip_black_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const std::string xml = "<ipblack><udp><ipv4><ip>127.0.0.1</ip></ipv4></udp></ipblack>\n";
  ASSERT_EQ(write(file, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  close(file);
  // The wide path leaves out the terminating NUL; the file is removed once it has been loaded.
  Brennick::LoadIpBlackFrom(std::wstring(path, path + sizeof(path) - 1));
  unlink(path);
  device_->send(register_text(*device_, "z9hG4bKblack", ""));
  // A REGISTER from a listed address gets no answer.
  EXPECT_FALSE(device_->receive_for("REGISTER", true, 500));
  // Loading a path that does not exist leaves no address listed, so the next REGISTER is
  // challenged again.
  Brennick::LoadIpBlackFrom(L"/nonexistent/ipblack.xml");
  device_->send(register_text(*device_, "z9hG4bKwhite", ""));
  EXPECT_TRUE(device_->receive_for("REGISTER", true));
}

}  // namespace
