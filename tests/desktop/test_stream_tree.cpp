// The stream tree: roots of a snapshot, details filled in once by a double
// click, detail lines copied, images by entry kind.
#include <gtest/gtest.h>

#include "desktop/stream_tree.h"
#include "foundation/string_util.h"

namespace {

// Serves fixed snapshots and counts detail lookups. An unknown name yields a default stream_info,
// and every whip application reports opus and H264.
struct fake_streams {
  std::deque<std::string> apps;
  std::deque<std::string> whips;
  std::map<std::string, stream_info> infos;
  int lookups = 0;

  stream_tree_sources sources() {
    stream_tree_sources s;
    s.app_urls = [this] { return apps; };
    s.whip_urls = [this] { return whips; };
    s.stream_info_of = [this](const std::string& name) {
      ++lookups;
      auto it = infos.find(name);
      return it == infos.end() ? stream_info() : it->second;
    };
    s.whip_application = [](const std::string&) {
      webrtc_application_info info;
      info.audio_description = "opus";
      info.video_description = "H264";
      return info;
    };
    return s;
  }
};

// Maps item indices to their texts for comparison.
std::vector<std::wstring> texts(const StreamTree& tree, const std::vector<int>& items) {
  std::vector<std::wstring> out;
  for (int i : items) out.push_back(tree.items()[i].text);
  return out;
}

TEST(StreamTree, NoStreamsGiveAnEmptyTree) {
  fake_streams f;
  StreamTree tree;
  tree.build(f.sources());
  EXPECT_TRUE(tree.items().empty());
}

// A count line appears for each list, rtmp first and whip second, followed by the rtmp apps and
// then the whip apps, each in snapshot order.
TEST(StreamTree, RootsComeInTheirOrder) {
  fake_streams f;
  f.apps = {"live/a", "live/b"};
  f.whips = {"live/w"};
  StreamTree tree;
  tree.build(f.sources());
  EXPECT_EQ(texts(tree, tree.roots()),
            (std::vector<std::wstring>{L"rtmp application count is : 2", L"whip application count is : 1",
                                       L"rtmp-app(live/a)", L"rtmp-app(live/b)", L"whip-app(live/w)"}));
  // Item 0 is the rtmp count line and item 2 the first app, so items are stored in root order.
  EXPECT_EQ(tree.items()[0].image, kImageTotals);
  EXPECT_EQ(tree.items()[2].image, kImageApp);
}

TEST(StreamTree, DoubleClickFillsDetailsOnceAndCopiesDetailLines) {
  fake_streams f;
  f.apps = {"live/a"};
  stream_info info;
  info.gop_size = 50;
  info.gop_duration = 2000;
  info.uptime = "00:00:05";
  info.address = "127.0.0.1:5000";
  info.audio.text = "aac";
  info.video.codec = "h264";
  // The entry of kind 0 with an empty address gets no line. Five outputs therefore yield four
  // lines, and six children in all with the media and summary lines.
  info.outputs = {{kOutputRtmpPublisher, "rtmp://x/live/a", "rtmp-publisher(a)"},
                  {0, "", "never shown"},
                  {kOutputHls, "http://x/live/a.m3u8", "hls(a)"},
                  {kOutputSrt, "srt://x", "srt(a)"},
                  {kOutputHttpFlv, "http://x/live/a.flv", "flv(a)"}};
  f.infos["live/a"] = info;
  StreamTree tree;
  tree.build(f.sources());
  // With apps but no whips, only the rtmp count line precedes the app, so the app is roots()[1].
  // The whip tests likewise find their app at roots()[1].
  const int app = tree.roots()[1];
  std::wstring copy;
  EXPECT_EQ(tree.double_click(app, f.sources(), copy), StreamTree::kClickExpanded);
  const auto& children = tree.items()[app].children;
  ASSERT_EQ(children.size(), 6u);
  EXPECT_EQ(tree.items()[children[0]].text,
            utf8ToWide("media-attr(" + info.audio.describe(false) + ", " + info.video.describe(false) + ")"));
  EXPECT_EQ(tree.items()[children[0]].image, kImageMedia);
  EXPECT_EQ(tree.items()[children[1]].image, kImageSummary);
  EXPECT_NE(tree.items()[children[1]].text.find(L"gopsize: 50, goptime: 2000"), std::wstring::npos);
  EXPECT_EQ(texts(tree, {children[2], children[3], children[4], children[5]}),
            (std::vector<std::wstring>{L"rtmp-publisher(a)", L"hls(a)", L"srt(a)", L"flv(a)"}));
  // Each output line's image follows its output kind.
  EXPECT_EQ(tree.items()[children[2]].image, kImageSummary);
  EXPECT_EQ(tree.items()[children[3]].image, kImageSegments);
  EXPECT_EQ(tree.items()[children[4]].image, kImageOutput);
  EXPECT_EQ(tree.items()[children[5]].image, kImageMedia);

  // Again: nothing added, nothing asked.
  const int lookups = f.lookups;
  // The children already exist, so a second click adds nothing and never queries the source.
  EXPECT_EQ(tree.double_click(app, f.sources(), copy), StreamTree::kClickNothing);
  EXPECT_EQ(tree.items()[app].children.size(), 6u);
  EXPECT_EQ(f.lookups, lookups);

  // A click on a detail line copies its text instead of expanding anything.
  EXPECT_EQ(tree.double_click(children[3], f.sources(), copy), StreamTree::kClickCopy);
  EXPECT_EQ(copy, L"hls(a)");
  // The count item has no details.
  EXPECT_EQ(tree.double_click(tree.roots()[0], f.sources(), copy), StreamTree::kClickNothing);
}

// Lookup of an unknown name yields a default stream_info, which gives the app no children.
TEST(StreamTree, AStreamGoneSinceTheSnapshotGetsNoDetails) {
  fake_streams f;
  f.apps = {"live/gone"};
  StreamTree tree;
  tree.build(f.sources());
  std::wstring copy;
  tree.double_click(tree.roots()[1], f.sources(), copy);
  EXPECT_TRUE(tree.items()[tree.roots()[1]].children.empty());
}

TEST(StreamTree, WhipRootGetsItsMediaLine) {
  fake_streams f;
  f.whips = {"live/w"};
  StreamTree tree;
  tree.build(f.sources());
  std::wstring copy;
  // A whip app gets a single media line built from whip_application's codecs.
  tree.double_click(tree.roots()[1], f.sources(), copy);
  const auto& children = tree.items()[tree.roots()[1]].children;
  ASSERT_EQ(children.size(), 1u);
  const std::wstring& text = tree.items()[children[0]].text;
  EXPECT_EQ(text.rfind(L"whip-media(obj: ", 0), 0u);
  EXPECT_NE(text.find(L", audio codec: opus, video codec: H264)"), std::wstring::npos);
}

TEST(StreamTree, ImageByKind) {
  // Kind 0 maps to -1, and the unknown kind 99 falls back to 2.
  const int expected[12] = {-1, 1, 2, 1, 3, 3, 2, 2, 4, 4, 3, 3};
  for (int kind = 0; kind < 12; ++kind) EXPECT_EQ(subscriber_image(kind), expected[kind]) << kind;
  EXPECT_EQ(subscriber_image(99), 2);
}

}  // namespace
