// Route predicates, home-folder mapping, deny lists and the application split
// of live and recording paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "http/route_rules.h"
#include "http/url_coding.h"

namespace {

// Every test starts from the built-in defaults of the values it reads and
// leaves them as it found them.
class RouteRules : public testing::Test {
 protected:
  // SetUp copies the whole HTTP configuration and the live application name, then pins home to
  // "/srv/www", empties both deny lists and sets live to "live", so every table below is read
  // against these values; the "/srv/www/a b.html" expectation further down depends on the home set
  // here.
  void SetUp() override {
    saved_http_ = g_http_config;
    saved_live_ = g_rtmp_config.live;
    g_http_config.home = L"/srv/www";
    g_http_config.denyfile.clear();
    g_http_config.denypath.clear();
    g_rtmp_config.live = "live";
  }
  // TearDown assigns the saved copies back, which undoes whatever a test changed in home,
  // denyfile, denypath or live; only the live field of the RTMP configuration is saved, so only
  // that field is restored.
  void TearDown() override {
    g_http_config = saved_http_;
    g_rtmp_config.live = saved_live_;
  }

 private:
  HttpConfig saved_http_;
  std::string saved_live_;
};

// Each predicate gets its own bit, so a path's full set of matching routes fits in one unsigned
// value and a table row can require one match and the absence of every other at once; for example
// "/live/a.wms" expects kLive | kWms = 0x20 | 0x08 = 0x28.
enum route : unsigned {
  kApi = 1u << 0,
  kVod = 1u << 1,
  kIms = 1u << 2,
  kWms = 1u << 3,
  kRec = 1u << 4,
  kLive = 1u << 5,
  kWebrtc = 1u << 6,
  kWhip = 1u << 7,
  kWhep = 1u << 8,
  kIptv = 1u << 9,
};

// Runs all ten predicates on the same path and ORs in the bit of each one that returns true; 0
// means no route claims the path, which is what the table expects for home files such as "/" and
// "/index.html".
unsigned routes_of(const std::string& path) {
  unsigned r = 0;
  if (is_api_path(path)) r |= kApi;
  if (is_vod_path(path)) r |= kVod;
  if (is_ims_path(path)) r |= kIms;
  if (is_wms_path(path)) r |= kWms;
  if (is_rec_path(path)) r |= kRec;
  if (is_live_path(path)) r |= kLive;
  if (is_webrtc_socket_path(path)) r |= kWebrtc;
  if (is_whip_path(path)) r |= kWhip;
  if (is_whep_path(path)) r |= kWhep;
  if (is_iptv_path(path)) r |= kIptv;
  return r;
}

// expected is the exact OR of route bits, so an extra match fails a row just as a missing one
// does.
struct route_case {
  const char* path;
  unsigned expected;
};

// The live and rec prefixes are case-sensitive and need their trailing "/" ("/live" and "/livex/"
// match nothing). API paths match exact names, and "/api/vod" and "/api/rec" also take sub-paths.
// "/vod" and "/ims" match bare or with a slash. "/webrtc/socket" is a plain prefix, so
// "/webrtc/socketx" also matches. WHIP and WHEP accept only v1. ".wms" is a case-sensitive suffix
// and can add to a live match.
TEST_F(RouteRules, PredicatesTable) {
  const route_case cases[] = {
      // live media
      {"/live/a.flv", kLive},
      {"/live/a.m3u8", kLive},
      {"/live/a.mpd", kLive},
      {"/live/cam1/12.ts", kLive},
      {"/live/", kLive},
      {"/live", 0},
      {"/livex/a.flv", 0},
      {"/Live/a.flv", 0},
      {"live/a.flv", 0},
      {"/live/a.wms", kLive | kWms},
      // recordings
      {"/rec/site/2024/a.mp4", kRec},
      {"/rec/", kRec},
      {"/rec", 0},
      {"/recx/a", 0},
      {"/REC/a", 0},
      // API
      {"/api/status", kApi},
      {"/api/live", kApi},
      {"/api/whip", kApi},
      {"/api/policy", kApi},
      {"/api/version", kApi},
      {"/api/config", kApi},
      {"/api/ipblack", kApi},
      {"/api/forward", kApi},
      {"/api/gb28181", kApi},
      {"/api/statistics", kApi},
      {"/api/vod", kApi},
      {"/api/rec", kApi},
      {"/api/vod/a/b", kApi},
      {"/api/rec/", kApi},
      {"/api/vodx", 0},
      {"/api/recx", 0},
      {"/api/Status", 0},
      {"/api/status/", 0},
      {"/api/statusx", 0},
      {"/api/", 0},
      {"/api", 0},
      // downloads and uploads
      {"/vod", kVod},
      {"/vod/x.mp4", kVod},
      {"/vodx", 0},
      {"/VOD/x.mp4", 0},
      {"/ims", kIms},
      {"/ims/note.txt", kIms},
      {"/imsx", 0},
      // gates
      {"/webrtc/socket", kWebrtc},
      {"/webrtc/socketx", kWebrtc},
      {"/webrtc/sock", 0},
      {"/whip/v1", kWhip},
      {"/whip/v1/abc", kWhip},
      {"/whip/v2", 0},
      {"/whep/v1/abc", kWhep},
      {"/iptv/", kIptv},
      {"/iptv/list.m3u", kIptv},
      {"/iptv", 0},
      {"/x.wms", kWms},
      {"/x.WMS", 0},
      {"/x.wmsx", 0},
      // home files
      {"/", 0},
      {"/index.html", 0},
      {"", 0},
  };
  // The path is quoted in the failure message so that an empty path shows up visibly.
  for (const auto& c : cases) EXPECT_EQ(routes_of(c.path), c.expected) << '"' << c.path << '"';
}

// With live set to "tv", the first segment is compared with the configured name: "/tv/" matches,
// the default "/live/" no longer does, and the longer segment "/tvx/" does not match either.
TEST_F(RouteRules, LivePathFollowsConfiguredApplication) {
  g_rtmp_config.live = "tv";
  EXPECT_TRUE(is_live_path("/tv/a.flv"));
  EXPECT_FALSE(is_live_path("/live/a.flv"));
  EXPECT_FALSE(is_live_path("/tvx/a.flv"));
}

// path is a std::string, so rows built with an explicit length can carry embedded NUL bytes.
struct home_case {
  std::string path;
  std::string expected;  // empty: refused
};

// A Windows-style home shows that the mapping joins home and path unchanged, with "/" turned into
// "/index.html", so the result mixes "\\" and "/". Names such as ".hidden" or "a..b" pass because
// only whole "." or ".." elements are refused. Backslashes, paths not starting with "/", control
// bytes including NUL and DEL, and escapes that stand for dots, separators or control bytes all
// give "". "%20" is kept as a literal name.
TEST_F(RouteRules, HomeFilePathTable) {
  g_http_config.home = L"C:\\web";
  const home_case cases[] = {
      {"/", "C:\\web/index.html"},
      {"/index.html", "C:\\web/index.html"},
      {"/a/b.html", "C:\\web/a/b.html"},
      {"/.hidden", "C:\\web/.hidden"},
      {"/a..b/c...d", "C:\\web/a..b/c...d"},
      {"/a%20b.html", "C:\\web/a%20b.html"},  // a literal name; the file system does not decode
      {"/\xE4\xBD\xA0.html", "C:\\web/\xE4\xBD\xA0.html"},
      // raw traversal and other ways out
      {"/..", ""},
      {"/../etc/passwd", ""},
      {"/a/../../x", ""},
      {"/a/..", ""},
      {"/.", ""},
      {"/a/./b", ""},
      {"/a\\..\\..\\x", ""},
      {"/a\\b.html", ""},
      {"", ""},
      {"a.html", ""},  // would extend the folder name itself
      {"2/x.html", ""},
      {"..", ""},
      // control characters
      {std::string("/a\0b.html", 9), ""},
      {"/a\x01.html", ""},
      {"/a\n.html", ""},
      {"/a\x7f.html", ""},
      // doubly encoded: still encoded after the parser's one decoding
      {"/%2e%2e/etc/passwd", ""},
      {"/%2E%2E/etc/passwd", ""},
      {"/a/%2e%2e%2f%2e%2e%2fx", ""},
      {"/.%2e/x", ""},
      {"/a%2f..%2fb", ""},
      {"/a%5c..%5cb", ""},
      {"/a%00.html", ""},
      {"/a%0d%0a.html", ""},
  };
  // A refused path comes back as the empty string, not as an error, so each row is one exact
  // string compare.
  for (const auto& c : cases)
    EXPECT_EQ(home_file_path(c.path), c.expected) << '"' << c.path << '"';
}

// With an empty home even "/" is refused, instead of the bare path such as "/etc/passwd" being
// returned as an absolute file name.
TEST_F(RouteRules, HomeFilePathNeedsAHomeFolder) {
  g_http_config.home.clear();
  EXPECT_EQ(home_file_path("/etc/passwd"), "");
  EXPECT_EQ(home_file_path("/"), "");
}

TEST_F(RouteRules, PercentEncodedTraversalRefusedAfterDecoding) {
  // What a peer sends, decoded once as the parser does, must never map
  // outside the home folder.
  const char* const targets[] = {
      "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2Fetc%2Fpasswd", "/..%2fetc%2fpasswd",
      "/a/%2e%2e/%2e%2e/x",        "/%252e%252e/etc/passwd", "/..%5c..%5cetc",
      "/a/%2e%2e%00/x",              "/%2e/x",                 "/x%0a.html",
  };
  for (const char* target : targets) {
    // Decoded once, some targets are still encoded ("%252e" becomes "%2e"), some turn into ".."
    // elements or backslashes, and "/x%0a.html" yields a newline. Because url_decode stops at a
    // NUL, "/a/%2e%2e%00/x" decodes to "/a/..". Every result must still be refused.
    std::string decoded = url_decode(target);
    EXPECT_EQ(home_file_path(decoded), "") << target << " -> " << decoded;
  }
  // The one accepted case: "%20" decodes to a blank, and the result is joined to the "/srv/www"
  // home set in SetUp.
  EXPECT_EQ(home_file_path(url_decode("/a%20b.html")), "/srv/www/a b.html");
}

// The path is wide because is_denied_file and both deny lists use wide text.
struct deny_case {
  std::wstring path;
  bool denied;
};

// Extensions are compared as whole comma items with the text after the last dot of the file name,
// case-sensitively. Folders are compared with the file's whole folder part, so
// "/private/old/x.html" is denied but "/admin/sub/x.html" and "/sub/admin/x.html" pass. Doubled or
// backslash separators and a missing leading "/" are folded before the compare. A control
// character denies "/a\x1f.html" even though "html" is not listed.
TEST_F(RouteRules, DenyListsCompareWholeItems) {
  g_http_config.denyfile = L"exe,bat";
  g_http_config.denypath = L"admin,private/old";
  const deny_case cases[] = {
      {L"/a/x.exe", true},
      {L"/x.bat", true},
      {L"/a/x.EXE", false},  // case-sensitive, as the file system is
      {L"/a/x.ex", false},
      {L"/a/x.ba", false},
      {L"/a/x.exex", false},
      {L"/a/x.exe.txt", false},
      {L"/a/xexe", false},
      {L"/a.exe/x", false},  // a folder's dot is no extension
      {L"/x.html", false},
      {L"/admin/x.html", true},
      {L"/admin/", true},
      {L"/admin/sub/x.html", false},
      {L"/administrator/x.html", false},
      {L"/sub/admin/x.html", false},
      {L"/Admin/x.html", false},
      {L"/private/old/x.html", true},
      {L"/private/x.html", false},
      {L"/private/older/x.html", false},
      // spellings the file system folds into a denied folder
      {L"//admin/x.html", true},
      {L"/admin//x.html", true},
      {L"/private//old/x.html", true},
      {L"\\admin\\x.html", true},
      {L"/admin\\x.html", true},
      {L"admin/x.html", true},
      // elements that could leave or re-enter a folder, control characters
      {L"/./admin/x.html", true},
      {L"/a/../admin/x.html", true},
      {L"/..", true},
      {std::wstring(L"/a\0.exe", 7), true},
      {L"/a\x1f.html", true},
  };
  // The wide path is narrowed one character at a time for the message, which is enough for these
  // ASCII rows.
  for (const auto& c : cases)
    EXPECT_EQ(is_denied_file(c.path), c.denied) << '"' << std::string(c.path.begin(), c.path.end()) << '"';
}

// Empty lists deny nothing by name, yet "/a/../x.html" is still denied, so the ".." refusal does
// not depend on either list.
TEST_F(RouteRules, EmptyDenyListsServeEverySafePath) {
  const wchar_t* const paths[] = {L"/x.exe", L"/admin/x.html", L"/index.html", L"/README"};
  for (const wchar_t* path : paths) EXPECT_FALSE(is_denied_file(path));
  EXPECT_TRUE(is_denied_file(L"/a/../x.html"));
}

TEST_F(RouteRules, EmptyDenyItems) {
  // A trailing "," is an empty item: files without an extension...
  g_http_config.denyfile = L"exe,";
  EXPECT_TRUE(is_denied_file(L"/a/README"));
  EXPECT_FALSE(is_denied_file(L"/a/x.txt"));
  // Cleared so the folder rows below are judged by denypath alone.
  g_http_config.denyfile.clear();
  // ...and, for folders, the home folder's own root.
  g_http_config.denypath = L"admin,";
  // A file directly in the home folder has an empty folder part, and "/" counts as one as well;
  // "sub" matches no item, so "/sub/x.html" passes.
  EXPECT_TRUE(is_denied_file(L"/index.html"));
  EXPECT_TRUE(is_denied_file(L"/"));
  EXPECT_FALSE(is_denied_file(L"/sub/x.html"));
}

// A real temporary tree: root_ holds the home folder www, with index.html, app.js, admin/x.html,
// tool.exe and an empty sub/dir, and beside it secret.txt and www2.txt outside the home, so any
// escape that reaches an outside file is detected.
class HomeFolder : public RouteRules {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the configuration copy is taken before home is replaced;
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's name.
    RouteRules::SetUp();
    char pattern[] = "/tmp/route_rules_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/www";
    ASSERT_TRUE(createDirectory(ascii_wide(home_ + "/admin")));
    ASSERT_TRUE(createDirectory(ascii_wide(home_ + "/sub/dir")));
    write(home_ + "/index.html", "<html></html>");
    write(home_ + "/app.js", "x");
    write(home_ + "/admin/x.html", "x");
    write(home_ + "/tool.exe", "x");
    write(root_ + "/secret.txt", "outside");
    write(root_ + "/www2.txt", "outside");
    // home is pointed at the tree only after every file exists, widened byte by byte.
    g_http_config.home = std::wstring(home_.begin(), home_.end());
  }
  void TearDown() override {
    // The whole temporary tree is removed before the base TearDown restores the configuration.
    deleteDirectory(ascii_wide(root_), L"", false);
    RouteRules::TearDown();
  }
  static std::wstring ascii_wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the temp paths are ASCII
  }
  static void write(const std::string& path, const std::string& bytes) {
    // An ASSERT inside a void helper returns from write only, not from SetUp, so a failed write is
    // reported but setup goes on.
    ASSERT_EQ(writeFile(path, bytes), 0) << path;
  }
  std::string root_, home_;
};

// find_home_file returns true and sets file to home plus the path ("/" as "/index.html") only when
// the path maps, is not denied and names an existing non-folder file; otherwise file keeps its old
// value. "//app.js" is served with its doubled slash kept, while "//admin/x.html" is still denied
// by folder. "2.txt" joined to home would name <root>/www2.txt, so it must be refused.
TEST_F(HomeFolder, FindHomeFileTable) {
  g_http_config.denyfile = L"exe";
  g_http_config.denypath = L"admin";
  struct find_case {
    std::string path;
    std::string expected;  // relative to the home folder; empty: not served
  } const cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"//app.js", "//app.js"},
      {"/missing.html", ""},
      {"/sub", ""},      // a folder
      {"/sub/dir", ""},  // a folder
      {"/admin/x.html", ""},
      {"//admin/x.html", ""},
      {"/tool.exe", ""},
      {"/../secret.txt", ""},  // exists, but outside
      {"/sub/../../secret.txt", ""},
      {"/%2e%2e/secret.txt", ""},
      {"2.txt", ""},  // would name <root>/www2.txt
  };
  for (const auto& c : cases) {
    // The sentinel shows that a refusal leaves the output argument untouched.
    std::string file = "unchanged";
    bool found = find_home_file(c.path, file);
    EXPECT_EQ(found, !c.expected.empty()) << c.path;
    // A found file must be exactly home_ followed by the path, with no folding of "//".
    EXPECT_EQ(file, found ? home_ + c.expected : std::string("unchanged")) << c.path;
  }
}

// "/" is judged as "/index.html": denyfile "html" refuses it, and denypath "," (two empty items)
// refuses it as a file in the home root; it is served only once both lists are empty.
TEST_F(HomeFolder, RootPathIsJudgedAsIndexPage) {
  std::string file;
  g_http_config.denyfile = L"html";
  EXPECT_FALSE(find_home_file("/", file));
  g_http_config.denyfile.clear();
  g_http_config.denypath = L",";
  EXPECT_FALSE(find_home_file("/", file));
  g_http_config.denypath.clear();
  EXPECT_TRUE(find_home_file("/", file));
  EXPECT_EQ(file, home_ + "/index.html");
}

// The *_after fields are the values after the call; refused rows expect the path unchanged, app
// still empty and is_rec still true.
struct split_case {
  std::string path;
  bool result;
  std::string path_after;
  std::string app_after;
  bool is_rec_after;
};

// The application segment ("rec", or the configured live name) is accepted as the first or second
// piece and cut out together with any leading "/": "/site/rec/2024/a.mp4" becomes
// "site/2024/a.mp4". The call refuses a segment in a later piece, wrong case, no piece after the
// application, empty, "." or ".." pieces, backslashes and NUL.
TEST_F(RouteRules, SplitAppPathTable) {
  const split_case cases[] = {
      {"/live/a.m3u8", true, "a.m3u8", "live", false},
      {"/site/rec/2024/a.mp4", true, "site/2024/a.mp4", "rec", true},
      {"/rec/a.mp4", true, "a.mp4", "rec", true},
      {"10.0.0.5/live/cam1/12.ts", true, "10.0.0.5/cam1/12.ts", "live", false},
      {"10.0.0.5/live/cam1.m3u8", true, "10.0.0.5/cam1.m3u8", "live", false},
      {"10.0.0.5/rec/a/b/c.m4v", true, "10.0.0.5/a/b/c.m4v", "rec", true},
      // refused: path, app and flag untouched
      {"/x/a.m3u8", false, "/x/a.m3u8", "", true},
      {"/a/b/live/c", false, "/a/b/live/c", "", true},
      {"/Live/a.m3u8", false, "/Live/a.m3u8", "", true},
      {"/live", false, "/live", "", true},
      {"/live/", false, "/live/", "", true},  // a trailing "/" adds no piece
      {"", false, "", "", true},
      {"/", false, "/", "", true},
      {"h//live/a", false, "h//live/a", "", true},
      {"/live/../a.m3u8", false, "/live/../a.m3u8", "", true},
      {"h/live/../../x.ts", false, "h/live/../../x.ts", "", true},
      {"h/live/.", false, "h/live/.", "", true},
      {"/live/a\\..\\b.ts", false, "/live/a\\..\\b.ts", "", true},
      {std::string("/live/a\0.ts", 11), false, std::string("/live/a\0.ts", 11), "", true},
      {"..", false, "..", "", true},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string app;
    // is_rec starts true, so a live split must write false and a refusal must leave it as it was.
    bool is_rec = true;
    EXPECT_EQ(split_app_path(path, is_rec, app), c.result) << c.path;
    EXPECT_EQ(path, c.path_after) << c.path;
    EXPECT_EQ(app, c.app_after) << c.path;
    EXPECT_EQ(is_rec, c.is_rec_after) << c.path;
  }
}

// app is appended to, not replaced: "x-" becomes "x-tv". With live set to "tv", "h/live/cam.mpd"
// is refused and left unchanged; is_rec is still false from the first call.
TEST_F(RouteRules, SplitAppPathAppendsAndFollowsConfiguredApplication) {
  g_rtmp_config.live = "tv";
  std::string path = "h/tv/cam.mpd";
  std::string app = "x-";
  bool is_rec = true;
  EXPECT_TRUE(split_app_path(path, is_rec, app));
  EXPECT_EQ(path, "h/cam.mpd");
  EXPECT_EQ(app, "x-tv");
  EXPECT_FALSE(is_rec);

  path = "h/live/cam.mpd";
  EXPECT_FALSE(split_app_path(path, is_rec, app));
  EXPECT_EQ(path, "h/live/cam.mpd");
}

}  // namespace
