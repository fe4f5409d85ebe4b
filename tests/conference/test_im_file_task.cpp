// IM file transfer without sockets: chunk lists, the local path rule and its
// refusals, downloads and uploads driven through a recording sender, the
// bounds a peer cannot cross, and datagrams read one by one.
#include <gtest/gtest.h>
#include <json/json.h>

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "conference/im_file_task.h"
#include "conference/im_frame.h"
#include "conference/im_packet_pool.h"
#include "conference/im_server.h"
#include "foundation/clock.h"
#include "foundation/ring_buffer.h"
#include "support/temp_folder.h"

namespace {

struct sent_unit {
  std::string bytes;
};

// Decodes what a task sent: control messages as JSON, chunks by index.
struct decoded {
  std::vector<Json::Value> controls;
  std::vector<std::pair<int32_t, std::string>> chunks;
};

// Starts the packet pool, writes every unit into one ring so a frame may run across units, and
// expects the parser to take them all without error. A message frame is read as a control JSON and
// any other frame as a chunk keyed by its seq; each popped message is released.
decoded decode(const std::vector<std::string>& units) {
  decoded out;
  IMCSSMemory::instance().start();
  IMCSSParse parser(false);
  ring_buffer ring;
  for (const std::string& unit : units) ring.write(unit.data(), static_cast<int32_t>(unit.size()));
  EXPECT_EQ(parser.input(ring), 0);
  while (IMCSSPacket* message = parser.pop_message()) {
    std::string payload;
    append_im_payload(message, payload);
    if (message->is_message()) {
      Json::Value value;
      Json::Reader().parse(payload, value);
      out.controls.push_back(value);
    } else {
      out.chunks.emplace_back(message->seq, payload);
    }
    release_im_message(message);
  }
  return out;
}

struct task_fixture {
  test_support::temp_folder folder{"velmora_im"};
  std::vector<std::string> sent;
  IMFileTask task;

  // The transport is 2 for UDP and 1 for TCP, and peer.from_tcp agrees with it. The root ends in
  // "/" because files live under root + "ims/". The sender only records the bytes and reports
  // success, so every test reads what the task would have sent.
  task_fixture(const std::string& cmd, bool udp) {
    task.cmd = cmd;
    task.transport = udp ? 2 : 1;
    task.peer.from_tcp = !udp;
    task.root = folder.wide() + L"/";
    task.id = 7;
    task.task = 3;
    task.sender = [this](const IMPeer&, const std::string& bytes) {
      sent.push_back(bytes);
      return 0;
    };
  }
  // Decodes and clears, so each take sees only what was sent since the previous one.
  decoded take() {
    decoded d = decode(sent);
    sent.clear();
    return d;
  }
};

// Builds a peer's control message: tid names the transaction a reply belongs to, and qos is a
// chunk list in the write_im_qos form.
Json::Value control(const char* cmd, uint32_t begin, uint32_t end, int tid, const std::string& qos) {
  Json::Value v(Json::objectValue);
  v["cmd"] = cmd;
  v["begin"] = begin;
  v["end"] = end;
  v["tid"] = tid;
  v["qos"] = qos;
  return v;
}

// As the expectations show, a list is three '.'-separated groups of two-digit offsets from the
// base: 0-99, 100-199, then 200 up to 256, so 230 is "30" in the third group. Offsets below the
// base or above 256 are left out, so {266, 267, 5} with base 10 keeps only offset 256, written
// "..56". Odd-length groups, missing or extra dots, non-digits and the empty text give 110.
TEST(ImQos, ListsRoundTripAndMalformedOnesAreRefused) {
  EXPECT_EQ(write_im_qos({3, 17, 105, 230}, 0), "0317.05.30");
  EXPECT_EQ(write_im_qos({}, 0), "..");
  EXPECT_EQ(write_im_qos({10 + 256, 10 + 257, 5}, 10), "..56") << "offset 256 is the last that can be written";
  std::vector<uint32_t> indices;
  ASSERT_EQ(parse_im_qos("0317.05.30", 1000, indices), 0);
  EXPECT_EQ(indices, (std::vector<uint32_t>{1003, 1017, 1105, 1230}));
  ASSERT_EQ(parse_im_qos("..", 0, indices), 0);
  EXPECT_TRUE(indices.empty());
  for (const char* bad : {"3..", "03", "03.", "0a..", "..1", "03...", ""}) EXPECT_EQ(parse_im_qos(bad, 0, indices), 110) << bad;
}

// Lists the indices from begin to end that were not received: 4 is absent from 0-9, giving "04..".
// With begin 300, the hole 302 is offset 2, and 1 and 2 are dropped from the received list.
TEST(ImQos, MissingListForgetsAnsweredWindows) {
  std::deque<uint32_t> received = {0, 1, 2, 3, 5, 6, 7, 8, 9};
  EXPECT_EQ(build_im_missing_list(0, 10, received), "04..");
  received = {1, 2, 300, 301};
  EXPECT_EQ(build_im_missing_list(300, 303, received), "02..");
  EXPECT_EQ(received, (std::deque<uint32_t>{300, 301})) << "indices of earlier windows are dropped";
}

// A name resolves to root + "ims/" + url, with a backslash read as "/" and one leading "/"
// dropped. Any "." or ".." piece, empty piece, trailing "/", drive prefix, control byte or empty
// name gives an empty path.
TEST(ImLocalPath, NamesStayInsideTheImsFolder) {
  const std::wstring root = L"/srv/app/";
  struct {
    const char* url;
    const wchar_t* path;
  } cases[] = {
      {"x.txt", L"/srv/app/ims/x.txt"},
      {"/x.txt", L"/srv/app/ims/x.txt"},
      {"a/b/c.txt", L"/srv/app/ims/a/b/c.txt"},
      {"a\\b.txt", L"/srv/app/ims/a/b.txt"},
      {"../x.txt", L""},
      {"a/../../x.txt", L""},
      {"a/./x.txt", L""},
      {"a//x.txt", L""},
      {"//etc/passwd", L""},
      {"a/", L""},
      {"", L""},
      {"/", L""},
      {"C:/x.txt", L""},
      {"..", L""},
      {"x\x01.txt", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(im_local_path(root, c.url, false), c.path) << c.url;
  // The 14-byte text has a NUL after "x.txt"; the whole text is refused instead of being read as
  // "x.txt".
  std::string with_nul("x.txt\0../../etc", 14);
  EXPECT_EQ(im_local_path(root, with_nul, false), L"");
}

TEST(ImFileTask, TcpDownloadOfFiveThousandBytes) {
  task_fixture f("download", false);
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  f.folder.file("ims/d.bin", content);
  f.task.url = "d.bin";
  // open picks 4096-byte chunks for TCP, so 5000 bytes make two chunks of 4096 and 904. start
  // sends both and then one ask for the range 0 to 2. An ack with the empty list ".." ends the
  // transfer with askfin.
  ASSERT_EQ(f.task.open(), 0);
  EXPECT_EQ(f.task.mtu, 4096);
  EXPECT_EQ(f.task.count, 2u);
  ASSERT_EQ(f.task.start(f.task.peer), 0);
  decoded d = f.take();
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0].second.size(), 4096u);
  EXPECT_EQ(d.chunks[1].second.size(), 904u);
  EXPECT_EQ(d.chunks[0].second + d.chunks[1].second, content);
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0]["cmd"].asString(), "ask");
  EXPECT_EQ(d.controls[0]["begin"].asUInt(), 0u);
  EXPECT_EQ(d.controls[0]["end"].asUInt(), 2u);

  ASSERT_EQ(f.task.on_ack(control("ack", 0, 2, 0, "..")), 0);
  d = f.take();
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0]["cmd"].asString(), "askfin");
}

TEST(ImFileTask, EmptyFileIsAnsweredWithAskfinAtOnce) {
  task_fixture f("download", true);
  f.folder.file("ims/empty", "");
  f.task.url = "empty";
  ASSERT_EQ(f.task.open(), 0);
  EXPECT_EQ(f.task.count, 0u);
  // With count 0, chunk 0 is refused with 2009, and start answers with askfin alone.
  EXPECT_EQ(f.task.send_chunk(0), 2009) << "count - 1 must not wrap for an empty file";
  ASSERT_EQ(f.task.start(f.task.peer), 0);
  decoded d = f.take();
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0]["cmd"].asString(), "askfin");
}

TEST(ImFileTask, UdpDownloadResendsListedChunksAndIgnoresOldAcks) {
  task_fixture f("download", true);
  f.folder.file("ims/big", std::string(307200, 'z'));
  f.task.url = "big";
  ASSERT_EQ(f.task.open(), 0);
  // 307200 bytes in 300 chunks means 1024 bytes each over UDP. The first round stops at the
  // 256-chunk window.
  EXPECT_EQ(f.task.count, 300u);
  ASSERT_EQ(f.task.start(f.task.peer), 0);
  decoded d = f.take();
  EXPECT_EQ(d.chunks.size(), 256u);
  // "03.05." names offsets 3 and 105. Only those two are resent, followed by a reask with the same
  // list, and tid moves on to 1.
  ASSERT_EQ(f.task.on_ack(control("ack", 0, 256, 0, "03.05.")), 0);
  d = f.take();
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0].first, 3);
  EXPECT_EQ(d.chunks[1].first, 105);
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0]["cmd"].asString(), "reask");
  EXPECT_EQ(d.controls[0]["qos"].asString(), "03.05.");
  EXPECT_EQ(f.task.tid, 1);
  // The reack for tid 0 returns 0 and sends nothing. The reack for tid 1 releases chunks 256 to
  // 299, which is 44 of them.
  EXPECT_EQ(f.task.on_ack(control("reack", 0, 256, 0, "..")), 0) << "an old transaction is ignored";
  EXPECT_TRUE(f.sent.empty());
  ASSERT_EQ(f.task.on_ack(control("reack", 0, 256, 1, "..")), 0);
  d = f.take();
  EXPECT_EQ(d.chunks.size(), 44u);
  EXPECT_EQ(d.chunks.back().first, 299);
  // The group "3" has a single digit, so the list is malformed and the ack fails with 110.
  EXPECT_EQ(f.task.on_ack(control("ack", 256, 300, 2, "3..")), 110) << "odd-length group";
}

TEST(ImFileTask, UdpDownloadRepeatsItsQuestionAndGivesUp) {
  Brennick::manual_clock clock;
  task_fixture f("download", true);
  f.folder.file("ims/f", std::string(10, 'a'));
  f.task.url = "f";
  ASSERT_EQ(f.task.open(), 0);
  ASSERT_EQ(f.task.start(f.task.peer), 0);
  f.sent.clear();
  // Right after start, on_timer returns -2 and repeats nothing. Each round then moves the test
  // clock on by 600 ms until on_timer returns 0. By then resends has reached 21 and at least 20
  // repeats were sent. The 100-round cap only keeps the loop finite.
  EXPECT_EQ(f.task.on_timer(), -2);
  EXPECT_TRUE(f.sent.empty()) << "nothing is repeated before 600 ms";
  int rounds = 0;
  while (f.task.on_timer() != 0 && rounds < 100) {
    clock.advance(600);
    ++rounds;
  }
  EXPECT_EQ(f.task.resends, 21);
  EXPECT_GE(f.sent.size(), 20u);
}

TEST(ImFileTask, UploadRefusesWhatCannotWorkAndChunksOutsideTheFile) {
  struct {
    uint16_t mtu, window;
    uint64_t size;
    bool udp;
    int result;
  } cases[] = {
      {0, 256, 100, false, 2015},  {1024, 257, 100, false, 2015}, {1024, 0, 100, false, 2015},
      {4097, 10, 100, false, 2015}, {2048, 10, 100, true, 2015},  {1024, 256, 100, true, 0},
      {4096, 256, 0, false, 0},
  };
  // Refused with 2015: mtu 0 or above 4096, window 0 or above 256, and an mtu of 2048 over UDP. An
  // mtu of 1024 over UDP and an empty TCP upload are accepted.
  for (const auto& c : cases) {
    task_fixture f("upload", c.udp);
    f.task.url = "u.bin";
    f.task.mtu = c.mtu;
    f.task.window = c.window;
    f.task.size = c.size;
    EXPECT_EQ(f.task.open(), c.result) << c.mtu << " " << c.window << " " << c.size;
  }

  task_fixture f("upload", true);
  f.task.url = "sub/u.bin";
  f.task.mtu = 4;
  f.task.window = 256;
  f.task.size = 10;
  ASSERT_EQ(f.task.open(), 0);
  // An mtu of 4 and a size of 10 give three chunks of 4, 4 and 2 bytes. With chunks 0 and 2
  // written, the ask reply lists offset 1 as "01..", and a reask repeats it while chunk 1 is still
  // absent.
  EXPECT_EQ(f.task.count, 3u);
  EXPECT_EQ(f.task.write_chunk(0, "abcd"), 0);
  EXPECT_EQ(f.task.write_chunk(2, "ij"), 0);
  EXPECT_EQ(f.task.on_ask(control("ask", 0, 3, 0, "")), 0);
  decoded d = f.take();
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0]["qos"].asString(), "01..");
  EXPECT_EQ(f.task.on_reask(control("reask", 0, 3, 1, "01..")), 0);
  d = f.take();
  EXPECT_EQ(d.controls[0]["qos"].asString(), "01..") << "chunk 1 is still missing";
  EXPECT_EQ(f.task.write_chunk(1, "efgh"), 0);
  EXPECT_EQ(f.task.write_chunk(3, "zz"), 2009) << "beyond the announced size";
  // The failed write past the announced size leaves the whole task in kFailed, not just that chunk
  // refused.
  EXPECT_EQ(f.task.state, IMFileTask::kFailed);

  const auto tcp_upload = [](task_fixture& t) {
    t.task.url = "v.bin";
    t.task.mtu = 4096;
    t.task.window = 256;
    t.task.size = 5000;
    return t.task.open();
  };
  task_fixture g("upload", false);
  ASSERT_EQ(tcp_upload(g), 0);
  EXPECT_EQ(g.task.write_chunk(0xFFFFFF, "x"), 2009) << "a huge index is not turned into a far seek";
  task_fixture h("upload", false);
  ASSERT_EQ(tcp_upload(h), 0);
  // Even after this failure, on_ask still answers with a control message, which the next check
  // decodes.
  EXPECT_EQ(h.task.write_chunk(0, ""), 2018) << "a chunk without payload fails the task";
  EXPECT_EQ(h.task.on_ask(control("ask", 0, 2, 0, "")), 0);
  EXPECT_EQ(decode(h.sent).controls[0]["qos"].asString(), "..") << "TCP acknowledgements list nothing";
}

TEST(ImFileTask, TraversalUrlOpensNothing) {
  task_fixture f("download", false);
  f.folder.file("secret", "top");
  f.task.url = "../secret";
  // The url climbs out of ims/ to a file that exists in the folder, yet open returns 2018 and no
  // file is opened.
  EXPECT_EQ(f.task.open(), 2018);
  EXPECT_EQ(f.task.file, nullptr);
}

// Datagrams are read alone: one sender's broken bytes never reach another's
// frames, and a datagram that ends inside a frame yields nothing.
TEST(ImUdpDatagram, EachDatagramIsReadOnItsOwn) {
  IMCSSMemory::instance().start();
  std::string json = "{\"type\":\"media\"}";
  IMCSSOutMessage out;
  out.type = 6;
  out.length = static_cast<uint32_t>(json.size());
  out.payload = reinterpret_cast<const uint8_t*>(json.data());
  std::string frame;
  // One type-6 frame around a small JSON text; the pool is started first, as decode also does.
  write_im_message(frame, out);

  // The two peers differ only by port, 1111 and 2222, so got records which sender each message
  // came from.
  sockaddr_storage a{}, b{};
  a.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(1111);
  b.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&b)->sin_port = htons(2222);
  std::vector<std::pair<uint16_t, std::string>> got;
  // Records the sender's port and the payload, checks that the message is not marked as from TCP,
  // and releases it.
  auto post = [](IMCSSPacket* message, void* user) {
    auto* list = static_cast<std::vector<std::pair<uint16_t, std::string>>*>(user);
    std::string payload;
    append_im_payload(message, payload);
    list->emplace_back(ntohs(reinterpret_cast<sockaddr_in*>(&message->peer)->sin_port), payload);
    EXPECT_FALSE(im_packet_from_tcp(message));
    release_im_message(message);
  };
  // Seven bytes of a frame from a give 110 and post nothing, and b's whole frame after it is read
  // on its own. Two frames in one datagram post two messages. A whole frame followed by a cut one
  // posts neither, so got ends with three entries.
  const std::string half = frame.substr(0, 7);
  EXPECT_EQ(IMUdpServer::read_datagram(reinterpret_cast<const uint8_t*>(half.data()), half.size(), a, post, &got), 110);
  EXPECT_EQ(IMUdpServer::read_datagram(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), b, post, &got), 0);
  const std::string two = frame + frame;
  EXPECT_EQ(IMUdpServer::read_datagram(reinterpret_cast<const uint8_t*>(two.data()), two.size(), a, post, &got), 0);
  const std::string cut = frame + frame.substr(0, frame.size() - 1);
  EXPECT_EQ(IMUdpServer::read_datagram(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), a, post, &got), 110)
      << "a datagram cut inside a frame is dropped whole";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(uint16_t{2222}, json)) << "the half frame of sender a did not swallow b's";
  EXPECT_EQ(got[1].first, 1111);
}

}  // namespace
