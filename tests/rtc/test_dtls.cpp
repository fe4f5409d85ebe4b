// DTLS-SRTP server side against a real OpenSSL DTLS client driven in memory:
// the full handshake, both sides' exported SRTP keys, event order, refusals
// of bad datagrams and peers, the identity's fingerprint as the openssl tool
// prints it, identity files in each accepted form, and the filter BIO.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtc/bf_dwrap.h"
#include "rtc/dtls_certificate.h"
#include "rtc/dtls_socket.h"
#include "rtc/dtls_transport.h"
#include "dtls_test_client.h"

namespace {

using bytes = std::vector<uint8_t>;

using test_support::dtls_client_options;
using test_support::dtls_srtp_material;
using test_support::dtls_test_client;
using test_support::dtls_test_identity;

// Records what a DtlsTransport reports through its callbacks. order keeps the sequence of events
// so tests can check for things like keys before the final flight, writes keeps each outgoing
// datagram for feeding to the client, and the strings keep the last done and failure arguments.
struct server_events {
  std::vector<std::string> order;  // "write", "done", "fail"
  std::vector<bytes> writes;
  std::string profile, local, remote, failure;
};

// Each lambda captures ev by reference, so ev must stay alive for as long as the transport may
// still call back.
void attach(DtlsTransport& transport, server_events& ev) {
  transport.set_write_callback([&ev](const uint8_t* p, size_t n) {
    ev.order.push_back("write");
    ev.writes.emplace_back(p, p + n);
  });
  transport.set_done_callback([&ev](const std::string& profile, const std::string& local, const std::string& remote) {
    ev.order.push_back("done");
    ev.profile = profile;
    ev.local = local;
    ev.remote = remote;
  });
  transport.set_failure_callback([&ev](const std::string& text) {
    ev.order.push_back("fail");
    ev.failure = text;
  });
}

// Runs client and server against each other; the client's last flight is kept.
int run_handshake(dtls_test_client& client, DtlsTransport& server, server_events& ev, bytes* last_client_flight = nullptr) {
  // Each round steps the client, hands its whole output to the server as one datagram, and then
  // feeds the client every server write not yet delivered. seen indexes ev.writes so that no write
  // is fed twice.
  int state = 0;
  size_t seen = 0;
  // The handshake needs only a few rounds, so 20 is a bound that keeps a stuck exchange from
  // looping forever.
  for (int round = 0; round < 20; ++round) {
    state = client.step();
    bytes flight = client.take_output();
    if (!flight.empty()) {
      if (last_client_flight) *last_client_flight = flight;
      EXPECT_TRUE(server.handle_packet(flight.data(), flight.size()));
    }
    while (seen < ev.writes.size()) client.feed(ev.writes[seen++]);
    // Stops once the client is finished or failed (state 1 or -1) and has nothing left to send.
    // With state 0 the loop keeps going until the round bound.
    if (state != 0 && flight.empty()) break;
  }
  // One more step after the server's last writes were fed; it returns 1 only when the client has
  // processed the server's Finished.
  return client.step();
}

class DtlsTest : public ::testing::Test {
 protected:
  // Drops any identity left by another suite and loads with empty paths. A 0 result from both
  // calls means an identity is in place for every test here.
  static void SetUpTestSuite() {
    dtls_free_certificate();
    ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
    ASSERT_EQ(dtls_certificate_ready(), 0);
  }
};

TEST_F(DtlsTest, FullHandshakeBothSidesExportTheSameSrtpKeys) {
  DtlsTransport server;
  server_events ev;
  attach(server, ev);
  dtls_test_client client;

  // The ClientHello alone: one flight back and nothing else.
  ASSERT_EQ(client.step(), 0);
  // The client's first flight is the ClientHello; 22 is the TLS/DTLS handshake content type in the
  // record's first byte.
  bytes hello = client.take_output();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], 22);
  ASSERT_TRUE(server.handle_packet(hello.data(), hello.size()));
  // The server answers the ClientHello with exactly one write and reports no keys yet.
  ASSERT_EQ(ev.order, std::vector<std::string>{"write"});
  client.feed(ev.writes[0]);

  bytes finished;
  // finished receives the client's last flight so it can be replayed after completion.
  ASSERT_EQ(run_handshake(client, server, ev, &finished), 1);
  ASSERT_TRUE(server.connection()->handshake_completed());
  // Keys first, then the server's ChangeCipherSpec and Finished.
  ASSERT_EQ(ev.order, (std::vector<std::string>{"write", "done", "write"})) << ev.failure;
  EXPECT_EQ(ev.profile, "SRTP_AES128_CM_SHA1_80");
  // 30 bytes is one 16-byte AES key plus one 14-byte salt, the SRTP_AES128_CM_SHA1_80 sizes.
  ASSERT_EQ(ev.local.size(), 30u);
  ASSERT_EQ(ev.remote.size(), 30u);

  SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(client.ssl);
  ASSERT_NE(profile, nullptr);
  EXPECT_STREQ(profile->name, "SRTP_AES128_CM_SHA1_80");
  dtls_srtp_material material;
  ASSERT_TRUE(client.export_srtp_material(&material));
  // The exporter output is split the way the client helper splits it, so the server's local keys
  // must equal the client's server half.
  EXPECT_EQ(ev.local, material.server);   // what the server sends with
  EXPECT_EQ(ev.remote, material.client);  // what the browser sends with
  EXPECT_NE(ev.local, ev.remote);

  // The browser sees the identity whose fingerprint goes into the SDP.
  X509* seen = SSL_get1_peer_certificate(client.ssl);
  ASSERT_NE(seen, nullptr);
  // The certificate the client received must hash to the fingerprint the server publishes.
  EXPECT_EQ(dtls_fingerprint_of(seen), server.get_fingerprint());
  X509_free(seen);

  // A retransmitted Finished after completion is ignored.
  ASSERT_FALSE(finished.empty());
  // The replay is still accepted as a DTLS datagram (true), but it must add no event to the three
  // already recorded.
  EXPECT_TRUE(server.handle_packet(finished.data(), finished.size()));
  EXPECT_EQ(ev.order.size(), 3u);
}

TEST_F(DtlsTest, FingerprintMatchesTheOpensslTool) {
  X509* cert = dtls_acquire_certificate();
  ASSERT_NE(cert, nullptr);
  // The pid in the file name keeps parallel test processes from sharing one file.
  std::string path = testing::TempDir() + "dtls_identity_" + std::to_string(getpid()) + ".pem";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  fclose(f);
  std::string fp = dtls_fingerprint_of(cert);
  X509_free(cert);

  FILE* pipe = popen(("openssl x509 -in '" + path + "' -noout -fingerprint -sha256").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  pclose(pipe);
  std::filesystem::remove(path);
  std::string tool = line;
  // The tool prints a label, then '=', then the colon-separated digest; only the part after '=' is
  // compared.
  tool = tool.substr(tool.find('=') + 1);
  while (!tool.empty() && (tool.back() == '\n' || tool.back() == '\r')) tool.pop_back();

  EXPECT_EQ(fp, tool);
  // SHA-256 gives 32 bytes: 32 × 2 hex digits plus 31 colons = 95 characters.
  ASSERT_EQ(fp.size(), 95u);
  for (size_t i = 0; i < fp.size(); ++i) {
    // Positions 2, 5, 8 and so on (i % 3 == 2) hold colons; all others must be upper-case hex
    // digits.
    if (i % 3 == 2)
      EXPECT_EQ(fp[i], ':');
    else
      EXPECT_TRUE(isdigit(fp[i]) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
  }
  // A second start keeps the identity; every context shows the same one.
  EXPECT_EQ(dtls_init_certificate_from("", ""), 0);
  // The second init returned 0 and the published fingerprint is still the one computed above.
  EXPECT_EQ(dtls_certificate_fingerprint(), fp);
  dtls::DtlsSocketContext bare;
  // A context shows a fingerprint only after it has made a connection.
  EXPECT_EQ(bare.get_fingerprint(), "");  // no connection yet
  bare.create_connection();
  EXPECT_EQ(bare.get_fingerprint(), fp);
}

TEST_F(DtlsTest, BadDatagramsAreRefusedCleanly) {
  DtlsTransport server;
  server_events ev;
  attach(server, ev);
  dtls::DtlsConnection* conn = server.connection();
  ASSERT_NE(conn, nullptr);

  struct {
    uint8_t first;
    bool dtls;
  } const table[] = {{0, false},  {1, false},   {19, false}, {20, true},   {22, true},
                     {63, true},  {64, true},   {65, false}, {127, false}, {128, false},
                     {191, false}, {255, false}};
  // Per the table, first bytes 20 through 64 count as DTLS; 19 and 65 bound the range.
  for (const auto& row : table) {
    EXPECT_EQ(dtls_is_dtls(&row.first), row.dtls) << int(row.first);
  }
  EXPECT_FALSE(dtls_is_dtls(nullptr));
  // A null pointer, zero length, a STUN-like all-zero header, an RTP-like 0x80 packet and one byte
  // over dtls_max_datagram are all refused with false.
  EXPECT_FALSE(conn->handle_packet(nullptr, 10));
  uint8_t one = 22;
  EXPECT_FALSE(conn->handle_packet(&one, 0));
  bytes stun(20, 0);
  EXPECT_FALSE(conn->handle_packet(stun.data(), stun.size()));
  bytes rtp(100, 0x80);
  EXPECT_FALSE(conn->handle_packet(rtp.data(), rtp.size()));
  bytes huge(dtls_max_datagram + 1, 22);
  EXPECT_FALSE(conn->handle_packet(huge.data(), huge.size()));
  // None of the refused inputs may trigger a write, done or fail callback.
  EXPECT_TRUE(ev.order.empty());

  // Random records that pass the first-byte test: never keys, never a crash.
  std::mt19937 rng(1234);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 1 to 400 bytes.
    bytes junk(1 + rng() % 400);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // 20 + rng() % 45 gives 20..64, exactly the range the table treats as DTLS, so every junk
    // datagram passes the first-byte check.
    junk[0] = static_cast<uint8_t>(20 + rng() % 45);
    // On odd rounds, bytes 1 and 2 become 0xfe 0xfd, the DTLS 1.2 wire version, so the record
    // looks real past its first byte.
    if (junk.size() > 3 && i % 2) {  // a plausible DTLS 1.2 record header
      junk[1] = 0xfe;
      junk[2] = 0xfd;
    }
    // Junk that passes the first-byte check is still accepted (true); any rejection shows only as
    // events, never as keys.
    EXPECT_TRUE(conn->handle_packet(junk.data(), junk.size()));
  }
  for (const auto& e : ev.order) EXPECT_NE(e, "done");
  EXPECT_FALSE(conn->handshake_completed());
}

TEST_F(DtlsTest, ClientWithoutCertificateFails) {
  DtlsTransport server;
  server_events ev;
  attach(server, ev);
  // With no client certificate the handshake must not finish, and a non-empty failure text must be
  // reported.
  dtls_test_client client(dtls_client_options{.present_certificate = false});
  EXPECT_NE(run_handshake(client, server, ev), 1);
  EXPECT_FALSE(server.connection()->handshake_completed());
  EXPECT_TRUE(std::find(ev.order.begin(), ev.order.end(), "fail") != ev.order.end());
  EXPECT_TRUE(std::find(ev.order.begin(), ev.order.end(), "done") == ev.order.end());
  EXPECT_FALSE(ev.failure.empty());
}

TEST_F(DtlsTest, NoCommonSrtpProfileGivesNoKeys) {
  DtlsTransport server;
  server_events ev;
  attach(server, ev);
  // The client offers only an AES-GCM profile, and the server is expected to give up with this
  // exact text instead of reporting keys.
  dtls_test_client client(dtls_client_options{.srtp_profiles = "SRTP_AEAD_AES_128_GCM"});
  run_handshake(client, server, ev);
  EXPECT_TRUE(std::find(ev.order.begin(), ev.order.end(), "done") == ev.order.end());
  EXPECT_EQ(ev.failure, "no usable srtp profile");
}

TEST_F(DtlsTest, ExpectedFingerprintIsEnforced) {
  struct row {
    bool match;
  } const table[] = {{true}, {false}};
  for (const auto& r : table) {
    DtlsTransport server;
    server_events ev;
    attach(server, ev);
    dtls_test_client client;
    std::string fp = dtls_fingerprint_of(client.id.cert);
    // Swapping the first character between 'A' and 'B' keeps the fingerprint well formed while
    // making it differ by one hex digit.
    if (!r.match) fp[0] = fp[0] == 'A' ? 'B' : 'A';
    server.connection()->set_expected_fingerprint(fp);
    run_handshake(client, server, ev);
    bool done = std::find(ev.order.begin(), ev.order.end(), "done") != ev.order.end();
    // Keys are reported only when the expected fingerprint matches the client's certificate.
    EXPECT_EQ(done, r.match);
    if (!r.match) {
      EXPECT_EQ(ev.failure, "peer certificate fingerprint mismatch");
    }
  }
}

// The client's retransmission timer (microseconds) for flights it starts from now on.
std::atomic<unsigned> client_timer_us{1000000};

TEST_F(DtlsTest, LostFinalFlightIsSentAgainWhenThePeerRetransmits) {
  DtlsTransport server;
  server_events ev;
  attach(server, ev);
  dtls_test_client client;
  // One second for the opening flights, so the ClientHello is not resent while the test is
  // working.
  client_timer_us = 1000000;
  // The callback is a capture-less lambda, so it converts to the plain function pointer OpenSSL
  // needs and reads the timer from the global atomic.
  DTLS_set_timer_cb(client.ssl, [](SSL*, unsigned int) -> unsigned int { return client_timer_us.load(); });
  // ClientHello, and the server's first flight back.
  ASSERT_EQ(client.step(), 0);
  bytes hello = client.take_output();
  ASSERT_TRUE(server.handle_packet(hello.data(), hello.size()));
  ASSERT_EQ(ev.writes.size(), 1u);
  client.feed(ev.writes[0]);
  // The client's last flight, resent soon when no answer comes.
  // (Long enough that a slow build does not time out inside one read loop.)
  client_timer_us = 100000;
  // With the server's first flight fed, this step produces the client's final flight, and the
  // server completes on it.
  ASSERT_EQ(client.step(), 0);
  bytes last = client.take_output();
  ASSERT_TRUE(server.handle_packet(last.data(), last.size()));
  ASSERT_TRUE(server.connection()->handshake_completed()) << ev.failure;
  // The server's ChangeCipherSpec and Finished never arrive.
  size_t seen = ev.writes.size();
  bytes again;
  // Up to 30 × 50 ms = 1.5 s of polling; with a 100 ms timer the client should resend its final
  // flight well inside that.
  for (int tries = 0; tries < 30 && again.empty(); ++tries) {
    usleep(50000);
    DTLSv1_handle_timeout(client.ssl);
    again = client.take_output();
  }
  ASSERT_FALSE(again.empty());
  const size_t before = ev.writes.size();
  // The server must answer the resent flight by writing its last records again.
  EXPECT_TRUE(server.handle_packet(again.data(), again.size()));
  ASSERT_GT(ev.writes.size(), before);
  while (seen < ev.writes.size()) client.feed(ev.writes[seen++]);
  // Feeding those records lets the client finish.
  EXPECT_EQ(client.step(), 1);
  // The keys were reported once; the resend is records only.
  EXPECT_EQ(std::count(ev.order.begin(), ev.order.end(), "done"), 1);
  EXPECT_TRUE(ev.failure.empty()) << ev.failure;
}

TEST_F(DtlsTest, PeerSdpFingerprintIsReadAndEnforcedAlsoAfterTheHandshake) {
  const std::string digest =
      "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
  struct row {
    std::string sdp;
    std::string expected;
  } const rows[] = {
      {"v=0\r\na=fingerprint:sha-256 " + digest + "\r\nm=audio 9 x 0\r\n", digest},
      {"v=0\nm=video 9 x 0\na=fingerprint:SHA-256 " + digest + "\n", digest},
      {"a=fingerprint:sha-1 AA:BB\r\na=fingerprint:sha-256 " + digest + " \r\n", digest},
      {"a=fingerprint:sha-256 " + digest.substr(0, 94) + "\r\n", ""},
      {"a=fingerprint:sha-256 " + digest.substr(0, 93) + "ZZ\r\n", ""},
      {"x a=fingerprint:sha-256 " + digest + "\r\n", ""},
      {"v=0\r\n", ""},
      {"", ""},
  };
  // The rows show the rules: CRLF or LF endings, either case of sha-256, a sha-1 line skipped,
  // trailing space allowed; a short digest, non-hex digits, text before a=, or no fingerprint line
  // gives an empty result.
  for (const row& r : rows) EXPECT_EQ(sdp_sha256_fingerprint(r.sdp), r.expected) << r.sdp;

  // After the handshake: the answer must name the certificate that keyed it.
  for (bool match : {true, false}) {
    DtlsTransport server;
    server_events ev;
    attach(server, ev);
    dtls_test_client client;
    ASSERT_EQ(run_handshake(client, server, ev), 1);
    std::string fp = dtls_fingerprint_of(client.id.cert);
    if (!match) fp[0] = fp[0] == 'A' ? 'B' : 'A';
    // expect_peer_sdp reports whether the SDP names the certificate that keyed the finished
    // handshake.
    EXPECT_EQ(server.expect_peer_sdp("a=fingerprint:sha-256 " + fp + "\r\n"), match);
    // peer_fingerprint stays the real certificate's fingerprint whatever the SDP said.
    EXPECT_EQ(server.connection()->peer_fingerprint(), dtls_fingerprint_of(client.id.cert));
  }
  DtlsTransport fresh;
  // A transport with no handshake and no fingerprint in its SDP rejects it.
  EXPECT_FALSE(fresh.expect_peer_sdp("v=0\r\n"));
}

TEST_F(DtlsTest, SrtpProfileTable) {
  struct {
    const char* name;
    int id;
    size_t key, salt;
  } const table[] = {{"SRTP_AEAD_AES_256_GCM", 0, 32, 12},
                     {"SRTP_AEAD_AES_128_GCM", 1, 16, 12},
                     {"SRTP_AES128_CM_SHA1_80", 2, 16, 14},
                     {"SRTP_AES128_CM_SHA1_32", 3, 16, 14},
                     {"SRTP_NULL", 4, 0, 0}};
  for (const auto& row : table) {
    dtls_srtp_sizes s = dtls_srtp_profile_sizes(row.name);
    EXPECT_EQ(s.id, row.id);
    EXPECT_EQ(s.key, row.key);
    EXPECT_EQ(s.salt, row.salt);
    // The largest profile, AES-256-GCM, needs 2 × (32 + 12) = 88 bytes, under 90.
    EXPECT_LT(2 * (s.key + s.salt), 90u);
  }
}

// Identity files: written here in every accepted form, then loaded.
class DtlsIdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps folders of parallel test processes apart.
    dir_ = testing::TempDir() + "dtls_files_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    dtls_free_certificate();
    // Restores the generated identity so later suites do not inherit a file-loaded one.
    ASSERT_EQ(dtls_init_certificate_from("", ""), 0);  // leave the generated identity for others
  }
  // Opens the file, lets body write one format into it, and returns the path.
  std::string write(const std::string& name, const std::function<void(FILE*)>& body) {
    std::string path = dir_ + name;
    FILE* f = fopen(path.c_str(), "wb");
    body(f);
    fclose(f);
    return path;
  }
  std::string dir_;
  dtls_test_identity id_{"operator"};
};

TEST_F(DtlsIdentityFiles, EachFormLoadsOrFailsWithItsCode) {
  std::string pem_cert = write("c.pem", [&](FILE* f) { PEM_write_X509(f, id_.cert); });
  std::string der_cert = write("c.der", [&](FILE* f) { i2d_X509_fp(f, id_.cert); });
  std::string pem_key = write("k.pem", [&](FILE* f) { PEM_write_PrivateKey(f, id_.key, nullptr, nullptr, 0, nullptr, nullptr); });
  std::string p12_key = write("k.p12", [&](FILE* f) {
    // A PKCS#12 bundle with no password that holds both the key and the certificate.
    PKCS12* p12 = PKCS12_create(nullptr, nullptr, id_.key, id_.cert, nullptr, 0, 0, 0, 0, 0);
    i2d_PKCS12_fp(f, p12);
    PKCS12_free(p12);
  });
  std::string enc_key = write("e.pem", [&](FILE* f) {
    const char pass[] = "secret";
    // A PEM key encrypted with a passphrase; the loader is expected to refuse it with -2.
    PEM_write_PrivateKey(f, id_.key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass), 6, nullptr,
                         nullptr);
  });
  std::string junk = write("junk", [](FILE* f) { fputs("not a certificate", f); });
  std::string expected = dtls_fingerprint_of(id_.cert);

  struct {
    std::string cert, key;
    int code;
  } const table[] = {{pem_cert, pem_key, 0},  {der_cert, pem_key, 0},        {pem_cert, p12_key, 0},
                     {der_cert, enc_key, -2}, {pem_cert, junk, -2},          {junk, pem_key, -1},
                     {dir_ + "absent", pem_key, -1}, {pem_cert, dir_ + "absent", -2}};
  for (const auto& row : table) {
    dtls_free_certificate();
    EXPECT_EQ(dtls_init_certificate_from(row.cert, row.key), row.code) << row.cert << " " << row.key;
    // The identity counts as ready only after a successful load.
    EXPECT_EQ(dtls_certificate_ready(), row.code == 0 ? 0 : -1);
    if (row.code == 0) {
      EXPECT_EQ(dtls_certificate_fingerprint(), expected);
    }
    // check_key_cert_files takes the key path first and returns 0 only for the pairs that load.
    EXPECT_EQ(check_key_cert_files(row.key, row.cert), row.code == 0 ? 0 : -1);
  }
  EXPECT_EQ(check_key_cert_files("", pem_cert), -1);
  EXPECT_EQ(check_key_cert_files(pem_key, ""), -1);
}

TEST(DtlsWrapperBio, PassesDataAndKeepsTheTimerFlag) {
  BIO* mem = BIO_new(BIO_s_mem());
  // The wrapper sits on top of the memory BIO, and reads, writes and pending counts go through to
  // it.
  BIO* chain = dtls_wrap_bio(mem);
  ASSERT_NE(chain, nullptr);
  EXPECT_STREQ(BIO_method_name(chain), "dtls_wrapper");
  EXPECT_EQ(BIO_write(chain, "abc", 3), 3);
  EXPECT_EQ(BIO_write(chain, "", 0), 0);
  EXPECT_EQ(BIO_ctrl_pending(chain), 3u);  // passed through to the memory BIO
  char buf[8] = {};
  EXPECT_EQ(BIO_read(chain, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "abc");
  // Reading the empty memory BIO fails, and the wrapper copies its retry flag so callers see "try
  // again".
  EXPECT_LE(BIO_read(chain, buf, sizeof(buf)), 0);
  EXPECT_TRUE(BIO_should_retry(chain));  // the empty memory BIO's retry is copied up
  EXPECT_EQ(BIO_puts(chain, "x"), 0);
  // The receive-timer flag starts clear. SET_RECV_TIMEOUT sets it, and a GET reports it once and
  // clears it, so the next GET returns 0.
  EXPECT_EQ(BIO_ctrl(chain, BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP, 0, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(chain, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(chain, BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(chain, BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP, 0, nullptr), 0);
  // Freeing the chain frees the wrapper and the memory BIO under it.
  BIO_free_all(chain);
}

}  // namespace
