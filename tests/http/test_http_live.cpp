// Live HLS and DASH requests: path to file mapping, content types, segments
// streamed through the output pump, playlists read on the task threads,
// viewer registration, and the 2-second wait with "404" answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "http/stream_outputs.h"
#include "http_session_test_support.h"
#include "http_test_support.h"

using http_session_test::detached_session;
using http_session_test::scoped_dir;
using http_session_test::status_lines;
using http_session_test::wait_until;
using http_session_test::write_text;

namespace {

// The playlist names one segment, "cam1/12.ts"; tests look for that line to tell the cam1 playlist
// apart.
const std::string kPlaylist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:5,\ncam1/12.ts\n";
const std::string kManifest = "<?xml version=\"1.0\"?><MPD type=\"dynamic\"></MPD>\n";

class HttpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_http_ = g_http_config;
    saved_rtmp_ = g_rtmp_config;
    g_http_config.livepath = std::wstring(live_.path.begin(), live_.path.end()) + L"/";
    g_http_config.recparallel.clear();
    g_rtmp_config.port = 1935;
    std::filesystem::create_directories(live_.path + "/10.0.0.5/cam1");
    std::filesystem::create_directories(live_.path + "/10.0.0.5/cam2");
    write_text(live_.path + "/10.0.0.5/cam1/live.m3u8", kPlaylist);
    write_text(live_.path + "/10.0.0.5/cam2/live.m3u8", kPlaylist);
    write_text(live_.path + "/10.0.0.5/cam1/live.mpd", kManifest);
    write_text(live_.path + "/10.0.0.5/cam1/12.ts", std::string(3000, 'T'));
    write_text(live_.path + "/10.0.0.5/cam1/1200.m4v", std::string(700, 'V'));
    HTTPManager& manager = HTTPManager::instance();
    // The manager is a process-wide singleton, and the previous test's TearDown left stopping set,
    // so it is cleared before the threads start.
    manager.stopping = false;
    ASSERT_EQ(manager.task.start([](int index, const std::function<int()>& keep_running) {
      return HTTPManager::instance().worker_loop(index, keep_running);
    }), 0);
  }
  void TearDown() override {
    HTTPManager& manager = HTTPManager::instance();
    // stopping is raised and the task threads are stopped before the saved configs come back, so
    // no worker runs against the restored settings.
    manager.stopping = true;
    manager.task.stop();
    g_http_config = saved_http_;
    g_rtmp_config = saved_rtmp_;
  }

  static std::string request(const std::string& method, const std::string& target,
                             const std::string& version = "HTTP/1.1") {
    return method + " " + target + " " + version + "\r\nHost: 10.0.0.5:8080\r\n\r\n";
  }
  // Waits for the task thread's answer (it leaves the session off its list).
  static std::string answer_of(detached_session& s) {
    // Output queued on each poll is appended to text. The wait ends once the session is off the
    // task list and something has arrived, and a last queued() picks up anything added after that.
    std::string text;
    wait_until([&] {
      text += s.queued();
      return !s.session.queued_on_task.load() && !text.empty();
    });
    return text + s.queued();
  }
  static std::string header_of(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    // The offset skips "\r\n" (2), the name and ": " (2). For "\r\nContent-Length: 3000\r\n", from
    // is at + 14 + 4, the first digit of "3000".
    const size_t from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
  }

  scoped_dir live_;
  HttpConfig saved_http_;
  RtmpConfig saved_rtmp_;
};

}  // namespace

// Both kinds of segment answer a HEAD from the file's size. ".ts" gives video/MP2T with type hls;
// ".m4v" gives video/mp4 with type dash. With no body to stream, fill_output returns -1.
TEST_F(HttpLive, SegmentHeadAnswersSizeAndTypeWithoutBody) {
  const struct {
    const char* target;
    const char* type;
    const char* length;
    HttpSessionType kind;
  } rows[] = {
      {"/live/cam1/12.ts", "video/MP2T", "3000", http_session_hls},
      {"/live/cam1/1200.m4v", "video/mp4", "700", http_session_dash},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    detached_session s;
    s.feed(request("HEAD", row.target));
    const std::string answer = s.queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(header_of(answer, "Content-Type"), row.type);
    EXPECT_EQ(header_of(answer, "Content-Length"), row.length);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
    EXPECT_EQ(s.session.type, row.kind);
    EXPECT_EQ(s.session.fill_output(), -1) << "no body follows a HEAD";
  }
}

TEST_F(HttpLive, SegmentGetStreamsTheFile) {
  // With httpchunk at 1024, the 3000-byte segment needs three blocks (1024, 1024, 952). The loop
  // calls fill_output until it returns non-zero, which must be 2009 once the file is done.
  g_http_config.httpchunk = 1024;
  detached_session s;
  HttpPackage get;
  get.set_method("GET");
  get.set_version("HTTP/1.1");
  get.set_url("/live/cam1/12.ts");
  get.add_header("Host", "10.0.0.5:8080");
  s.session.version = "HTTP/1.1";
  // handle_hls_dash is called directly with a built package. The session's version is set by hand
  // because no request text is parsed here.
  EXPECT_EQ(s.session.handle_hls_dash(httpVhostPath("10.0.0.5:8080", "/live/cam1/12.ts"), get), 0);
  std::string answer = s.queued();
  EXPECT_EQ(header_of(answer, "Content-Length"), "3000");
  int result = 0;
  for (int i = 0; i < 10 && result == 0; ++i) result = s.session.fill_output();
  EXPECT_EQ(result, 2009);
  answer += s.queued();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(3000, 'T'));
}

TEST_F(HttpLive, PlaylistIsReadOnTheTaskThreadAndRegistersTheViewer) {
  {
    // An HTTP/1.0 GET gets the whole playlist in an HTTP/1.1 answer (and
    // its connection may close as soon as the answer is queued).
    detached_session once;
    once.feed(request("GET", "/live/cam1.m3u8", "HTTP/1.0"));
    const std::string answer = answer_of(once);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(header_of(answer, "Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kPlaylist);
  }
  detached_session s;
  s.feed(request("GET", "/live/cam1.m3u8"));
  // 17 is the length of "HTTP/1.1 200 OK\r\n".
  EXPECT_EQ(answer_of(s).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // A HEAD gets the same head, and no body (HTTP allows none).
  s.feed(request("HEAD", "/live/cam1.m3u8"));
  const std::string head = answer_of(s);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(kPlaylist.size()));
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  // The first playlist on a connection registers the viewer under an rtmp URL made from the Host's
  // address and the stream path, counted as one HLS player.
  EXPECT_EQ(s.session.viewer_url, "rtmp://10.0.0.5/live/cam1");
  uint32_t hls = 0, dash = 0;
  HTTPManager::instance().count_hls_dash_players("rtmp://10.0.0.5/live/cam1", hls, dash);
  EXPECT_EQ(hls, 1u);
  EXPECT_EQ(dash, 0u);

  // Another stream on the same connection keeps the first registration.
  s.feed(request("GET", "/live/cam2.m3u8"));
  EXPECT_NE(answer_of(s).find(kPlaylist), std::string::npos);
  // viewer_url is unchanged, so a second stream on the same connection is not registered.
  EXPECT_EQ(s.session.viewer_url, "rtmp://10.0.0.5/live/cam1");

  // The manifest is counted as DASH once the session's type says so.
  s.feed(request("GET", "/live/cam1.mpd"));
  const std::string manifest = answer_of(s);
  EXPECT_EQ(header_of(manifest, "Content-Type"), "application/dash+xml");
  EXPECT_EQ(manifest.substr(manifest.find("\r\n\r\n") + 4), kManifest);
  // After the manifest, the same registration is counted as DASH and no longer as HLS, so one
  // connection counts once.
  HTTPManager::instance().count_hls_dash_players("rtmp://10.0.0.5/live/cam1", hls, dash);
  EXPECT_EQ(hls, 0u);
  EXPECT_EQ(dash, 1u);
}

TEST_F(HttpLive, UnlistedSuffixAndBadPlaylistPath) {
  const struct {
    const char* target;
    const char* status;
  } rows[] = {
      {"/index.html", "HTTP/1.1 301 Moved Permanently"},
      {"/other/cam1.m3u8", "HTTP/1.1 400 Bad request"},
      {"/other/cam1.mpd", "HTTP/1.1 400 Bad request"},
      {"/live/../cam1/12.ts", "HTTP/1.1 301 Moved Permanently"},
  };
  // A target with no listed suffix or with a ".." segment gets 301. A playlist or manifest outside
  // /live gets 400.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    detached_session s;
    s.feed(request("HEAD", row.target));
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{row.status});
  }
}

TEST_F(HttpLive, MissingFileIsAnsweredAfterTheWait) {
  Brennick::manual_clock clock;
  detached_session s;
  s.feed(request("HEAD", "/live/cam9.m3u8"));
  EXPECT_EQ(s.session.type, http_session_wait_file);
  // Not at once: the task thread keeps it for 2000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(s.queued(), "");
  EXPECT_TRUE(s.session.queued_on_task.load());
  clock.advance(2000);
  EXPECT_EQ(status_lines(answer_of(s)), std::vector<std::string>{"HTTP/1.1 404 Not found"});
  EXPECT_EQ(s.session.not_found_count, 1u);
  // Once answered, the session leaves the wait type so the next request on the connection is read.
  EXPECT_NE(s.session.type, http_session_wait_file) << "the next request must be read";

  // An existing file resets the count.
  s.feed(request("HEAD", "/live/cam1/12.ts"));
  // An existing segment sets the missing-file count back to 0.
  EXPECT_EQ(s.session.not_found_count, 0u);
}

TEST_F(HttpLive, TooManyMissingFilesCloseTheConnection) {
  Brennick::manual_clock clock;
  detached_session s;
  // With 33 misses already counted, one more miss must close the connection without any answer and
  // write a log line.
  s.session.not_found_count = 33;
  http_test::log_capture log;
  s.feed(request("HEAD", "/live/cam1/99.ts"));
  clock.advance(2000);
  ASSERT_TRUE(wait_until([&] { return !s.session.queued_on_task.load(); }));
  EXPECT_TRUE(s.session.closing.load());
  EXPECT_EQ(s.queued(), "");
  EXPECT_NE(log.text().find("force closed(too many request:404)"), std::string::npos);
}

// A stream published to one host name is reached under another (as over
// HTTP-FLV): the stream's own folder answers when the asked host has none,
// and a host with a folder of its own keeps it.
TEST_F(HttpLive, OtherHostNameReachesTheStreamsOwnFolder) {
  std::filesystem::create_directories(live_.path + "/localhost/cam2");
  write_text(live_.path + "/localhost/cam2/live.m3u8", "#EXTM3U\n#own\n");
  register_live_folder("live/cam1", "10.0.0.5");
  register_live_folder("live/cam2", "10.0.0.5");
  const struct {
    const char* target;
    const char* expected;
  } rows[] = {
      {"/live/cam1.m3u8", "cam1/12.ts"},  // no localhost folder: the stream's own
      {"/live/cam1/12.ts", "TTTT"},
      {"/live/cam1.mpd", "<MPD"},
      {"/live/cam2.m3u8", "#own"},        // a folder under the asked host wins
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    detached_session s;
    s.feed(std::string("GET ") + row.target + " HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
    std::string answer = answer_of(s);
    // Segments are streamed by fill_output, so up to 10 calls drain the body. Playlists arrive
    // whole from the task thread.
    for (int i = 0; i < 10 && s.session.fill_output() == 0; ++i) answer += s.queued();
    answer += s.queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(row.expected), std::string::npos) << answer.substr(0, 200);
  }
  // Unregistering both streams leaves no mapping, so find_live_folder returns an empty string and
  // later tests start clean.
  unregister_live_folder("live/cam1", "10.0.0.5");
  unregister_live_folder("live/cam2", "10.0.0.5");
  EXPECT_EQ(find_live_folder("live/cam1"), "");
}
