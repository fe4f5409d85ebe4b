// RTP UDP server over real loopback sockets: peer routing by sender address
// (claim, decline, re-registration) and the decoder feed with its echo of
// datagrams too short for RTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ip_black_list.h"
#include "support/loopback.h"
#include "rtp/rtp_udp_server.h"

namespace {

using Brennick::udp_event;
using test_support::wait_until;
using client = test_support::udp_peer;

// What the handlers saw: handler name, first flag, payload.
struct call_log {
  // Every member takes `lock` because the handlers run on the server's receiving side while the
  // test thread polls `size()` and `take()`.
  std::mutex lock;
  std::vector<std::string> entries;
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(entry);
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    // Move-constructing the returned vector leaves `entries` empty. After each `take()`, `size()`
    // counts again from zero, which is how the tests wait for exactly the next one or two handler
    // calls.
    return std::move(entries);
  }
};

// A handler that claims a peer only for datagrams starting with its tag.
UdpPeerHandler tagged_handler(const std::string& name, char tag, call_log& log) {
  UdpPeerHandler h;
  // Only the family is set on this handler's address.
  h.address.ss_family = AF_INET;
  // The return value decides the claim: 0 when the payload starts with `tag`, 1 otherwise, an
  // empty payload included. `first` picks "offer" or "data" in the log, so "a:offer:A1" is a
  // datagram offered to handler a and "a:data:A2" is one delivered after the peer was bound. `log`
  // is captured by reference, and the tests call `stop()` while their log is still in scope.
  h.handler = [name, tag, &log](udp_event* d, bool first) {
    const std::string payload(reinterpret_cast<const char*>(d->data), d->length);
    log.add(name + (first ? ":offer:" : ":data:") + payload);
    return (!payload.empty() && payload[0] == tag) ? 0 : 1;
  };
  return h;
}

TEST(RTPUdpServer, RouteModeBindsEachSenderToTheHandlerThatClaimsIt) {
  RTPUdpServer server(true);
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  call_log log;
  server.add_handler(1, tagged_handler("a", 'A', log));
  server.add_handler(2, tagged_handler("b", 'B', log));

  client one, two;  // one host, two ports: two address keys
  one.send(server.port, "A1");
  // Waiting for each binding before the next send keeps the two offers apart.
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 1; }));
  two.send(server.port, "B1");
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 2; }));
  EXPECT_EQ(server.pending_count(), 0u);
  log.take();

  // Once bound, each sender's datagrams reach only its own handler with `first` false. Waiting for
  // each log entry before the next send fixes the order compared below.
  one.send(server.port, "A2");
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  two.send(server.port, "B2");
  ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a:data:A2", "b:data:B2"}));
  server.stop();
}

TEST(RTPUdpServer, DeclinedPeerIsOfferedAgainAndUnclaimedDatagramsAreDropped) {
  RTPUdpServer server(true);
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  call_log log;
  server.add_handler(7, tagged_handler("a", 'A', log));
  client peer;
  peer.send(server.port, "x");  // declined: dropped
  // "x" is declined by handler a but still logged as an offer. The peer stays unbound, so its next
  // datagram is offered again with `first` true.
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  peer.send(server.port, "A");  // the same peer offered again, now claimed
  ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a:offer:x", "a:offer:A"}));
  EXPECT_EQ(server.bound_count(), 1u);
  EXPECT_EQ(server.pending_count(), 0u);
  server.stop();
}

TEST(RTPUdpServer, ReRegisteringABoundIdMakesItClaimItsPeerAgain) {
  RTPUdpServer server(true);
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  call_log log;
  server.add_handler(3, tagged_handler("a", 'A', log));
  client peer;
  peer.send(server.port, "A1");
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 1; }));
  // Registering id 3 again unbinds its peer and puts the id back among the pending ones. The
  // counts are read at once, without waiting: bound 0, pending 1.
  server.add_handler(3, tagged_handler("n", 'A', log));
  EXPECT_EQ(server.bound_count(), 0u);
  EXPECT_EQ(server.pending_count(), 1u);
  peer.send(server.port, "A2");
  ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
  // The new handler "n" gets "A2" as a fresh offer, not as data for the old binding.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a:offer:A1", "n:offer:A2"}));

  // `remove_handler` clears id 3 from both the bound and the pending sets.
  server.remove_handler(3);
  EXPECT_EQ(server.bound_count(), 0u);
  EXPECT_EQ(server.pending_count(), 0u);
  peer.send(server.port, "A3");  // nobody left: dropped
  // An absence cannot be waited for, so a fixed 50 ms pause gives "A3" time to arrive before
  // checking that nothing was logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.size(), 0u);
  server.stop();
}

// Builds a 12-byte RTP header followed by `payload` bytes: 0x80 in byte 0, the payload type in
// byte 1, `seq` big-endian in bytes 2-3, and 0x11 in every other byte. Example: `rtp_bytes(96, 5,
// 20)` is 32 bytes with byte 3 equal to 5, the length and byte the decoder test checks.
std::string rtp_bytes(uint8_t payload_type, uint16_t seq, size_t payload) {
  std::string bytes(12 + payload, '\x11');
  bytes[0] = char(0x80);
  bytes[1] = char(payload_type);
  bytes[2] = char(seq >> 8);
  bytes[3] = char(seq);
  return bytes;
}

// Gives an IPv4 host in a zeroed `sockaddr_storage` with port 0, used both for
// `set_allowed_source` and for the black list key.
sockaddr_storage ipv4_host(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

// Lists 127.0.0.1 on the UDP black list for the test's lifetime.
struct udp_black_listed_loopback {
  udp_black_listed_loopback() {
    Brennick::IpBlackList& lists = Brennick::ip_black_list();
    CAutoLock guard(lists.lock);
    lists.udp_ipv4.insert(Brennick::black_list_key(ipv4_host("127.0.0.1")));
  }
  // The destructor empties the whole `udp_ipv4` set, not just the loopback key.
  ~udp_black_listed_loopback() {
    Brennick::IpBlackList& lists = Brennick::ip_black_list();
    CAutoLock guard(lists.lock);
    lists.udp_ipv4.clear();
  }
};

// A decoder-mode server taking H.264 on payload type 96, bound on loopback.
void start_h264_decoder(RTPUdpServer& server) {
  // Payload type 96 is the one the decoder takes; the tests below send 50 to show other types are
  // refused.
  server.decoder().set_h264_payload_type(96);
  server.decoder().start(true);
  // A failed ASSERT in a void helper only returns from the helper, so callers wrap this call in
  // `ASSERT_NO_FATAL_FAILURE` to end the test as well.
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
}

TEST(RTPUdpServer, DecoderModeQueuesRtpAndEchoesShortDatagramsOnlyToItsSource) {
  RTPUdpServer server(false);
  ASSERT_NO_FATAL_FAILURE(start_h264_decoder(server));
  client peer;

  // No known source: a short datagram is not reflected to whatever address
  // it claims to come from.
  peer.send(server.port, std::string("\x01\x02\x03\x04", 4));
  // `receive(200)` waits up to 200 ms; "" means no reply came back.
  EXPECT_EQ(peer.receive(200), "");

  server.set_allowed_source(ipv4_host("127.0.0.1"));
  peer.send(server.port, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(peer.receive(3000), std::string("\x01\x02\x03\x04", 4));
  // The short pause lets the datagram finish its path through the server before checking it was
  // echoed only and not also queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.decoder().queued_count(), 0u);

  peer.send(server.port, rtp_bytes(96, 5, 20));
  peer.send(server.port, rtp_bytes(50, 6, 20));  // unknown payload type: refused
  // Both packets were sent before this wait. Settling on exactly one queued event shows type 96
  // was taken and type 50 dropped.
  ASSERT_TRUE(wait_until([&] { return server.decoder().queued_count() == 1; }));
  udp_event* queued = server.decoder().pop_queued();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->length, 32);
  EXPECT_EQ(queued->data[3], 5);
  EXPECT_EQ(peer.receive(50), "");  // a full RTP packet is not echoed
  server.release_event(queued);
  server.stop();
}

TEST(RTPUdpServer, DecoderModeTakesOnlyItsSourceHost) {
  RTPUdpServer server(false);
  ASSERT_NO_FATAL_FAILURE(start_h264_decoder(server));
  server.set_allowed_source(ipv4_host("127.0.0.2"));
  client stranger;
  stranger.send(server.port, rtp_bytes(96, 1, 20));
  stranger.send(server.port, std::string("\x01\x02", 2));
  EXPECT_EQ(stranger.receive(200), "");
  EXPECT_EQ(server.decoder().queued_count(), 0u);

  server.set_allowed_source(ipv4_host("127.0.0.1"));
  stranger.send(server.port, rtp_bytes(96, 2, 20));
  EXPECT_TRUE(wait_until([&] { return server.decoder().queued_count() == 1; }));
  udp_event* queued = server.decoder().pop_queued();
  // Only EXPECT guards the wait above, so the pop may find nothing; the event is released only if
  // one was popped.
  if (queued != nullptr) server.release_event(queued);
  server.stop();
}

TEST(RTPUdpServer, BlackListedPeersAreRefusedInBothModes) {
  // `listed` lives for the whole test, so loopback is black-listed for both servers.
  udp_black_listed_loopback listed;
  RTPUdpServer decoder_server(false);
  ASSERT_NO_FATAL_FAILURE(start_h264_decoder(decoder_server));
  decoder_server.set_allowed_source(ipv4_host("127.0.0.1"));
  client peer;
  peer.send(decoder_server.port, rtp_bytes(96, 1, 20));
  peer.send(decoder_server.port, std::string("\x01\x02", 2));
  // Loopback is both the allowed source and black-listed; the black list wins, with no echo and
  // nothing queued.
  EXPECT_EQ(peer.receive(200), "");
  EXPECT_EQ(decoder_server.decoder().queued_count(), 0u);
  decoder_server.stop();

  RTPUdpServer route_server(true);
  call_log log;
  // Here the handler is registered before `start_on`, unlike the other route tests.
  route_server.add_handler(1, tagged_handler("a", 'a', log));
  ASSERT_EQ(route_server.start_on("127.0.0.1", 0), L"");
  peer.send(route_server.port, "a1");
  // A fixed pause again, as the test checks that no handler call ever happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(route_server.bound_count(), 0u);
  route_server.stop();
}

TEST(RTPUdpServer, TakeEventNeedsAStartedDecoderServer) {
  RTPUdpServer idle(false);
  // `take_event` returns null from a decoder-mode server that was never started, and from a
  // started route-mode server.
  EXPECT_EQ(idle.take_event(), nullptr);
  RTPUdpServer route(true);
  ASSERT_EQ(route.start_on("127.0.0.1", 0), L"");
  EXPECT_EQ(route.take_event(), nullptr);
  route.stop();

  RTPUdpServer server(false);
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  // Only a started decoder-mode server hands out an event. It comes back empty (worker 0, length
  // 0) and the caller returns it with `release_event`.
  udp_event* event = server.take_event();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->worker, 0);
  EXPECT_EQ(event->length, 0);
  server.release_event(event);
  server.stop();
}

}  // namespace
