/*
 * Builds a flat item list for the dialog's stream tree from replaceable sources. build adds only
 * the root items, and double_click either adds detail lines under a root on demand or returns a
 * detail line's text for copying. Items refer to one another by their index in items_: each child
 * records its parent and each parent lists its children, and the roots are the items without a
 * parent.
 */
#include "desktop/stream_tree.h"

#include <sstream>

#include "foundation/string_util.h"
#include "http/http_manager.h"
#include "rtmp/rtmp_manager.h"

// Each source reaches its singleton when it is called, not when the sources are built.
stream_tree_sources hub_stream_tree_sources() {
  stream_tree_sources s;
  s.app_urls = [] { return RTMPManager::instance().get_app_urls(); };
  s.stream_info_of = [](const std::string& url) { return RTMPManager::instance().get_stream_info(url); };
  s.whip_urls = [] { return HTTPManager::instance().list_application_urls(); };
  s.whip_application = [](const std::string& key) { return HTTPManager::instance().find_application(key); };
  return s;
}

std::string FormatAppMediaAttr(const stream_info& info) {
  return "media-attr(" + info.audio.describe(false) + ", " + info.video.describe(false) + ")";
}

std::string FormatAppSummary(const stream_info& info) {
  std::ostringstream out;
  // The snapshot carries no bit-rate of its own: the rate is left empty and
  // the publisher's address closes the line.
  out << "rtmp-app(obj: " << static_cast<const void*>(info.owner) << ", rec: " << (info.record ? "yes" : "no")
      << ", gopsize: " << info.gop_size << ", goptime: " << info.gop_duration << ", rate: "
      << ", time: " << info.uptime << ", " << info.address << ")";
  return out.str();
}

std::string FormatWhipMedia(const webrtc_application_info& info) {
  std::ostringstream out;
  out << "whip-media(obj: " << static_cast<const void*>(info.application)
      << ", audio codec: " << info.audio_description << ", video codec: " << info.video_description << ")";
  return out.str();
}

// Kinds without a case of their own get the media image. Kind 0 returns -1, which
// add_subscriber_item treats as no line.
int subscriber_image(int32_t kind) {
  switch (kind) {
    case 0: return -1;
    case 1: case 3: return kImageSummary;
    case 4: case 5: case 10: case 11: return kImageOutput;
    case 8: case 9: return kImageSegments;
    default: return kImageMedia;
  }
}

// The returned index is the item's position in items_. parent must be an existing index, or
// negative for a root.
int StreamTree::add(int parent, const std::string& text, int image) {
  item entry;
  entry.text = utf8ToWide(text);
  entry.image = image;
  entry.parent = parent;
  items_.push_back(std::move(entry));
  const int index = static_cast<int>(items_.size()) - 1;
  if (parent >= 0) items_[parent].children.push_back(index);
  return index;
}

std::vector<int> StreamTree::roots() const {
  std::vector<int> out;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].parent < 0) out.push_back(static_cast<int>(i));
  return out;
}

// The count lines come first, then one root per application, and all of them are roots. Nothing is
// added for a source that is missing or returns an empty list.
void StreamTree::build(const stream_tree_sources& sources) {
  items_.clear();
  const std::deque<std::string> apps = sources.app_urls ? sources.app_urls() : std::deque<std::string>();
  const std::deque<std::string> whips = sources.whip_urls ? sources.whip_urls() : std::deque<std::string>();
  if (!apps.empty()) add(-1, "rtmp application count is : " + std::to_string(apps.size()), kImageTotals);
  if (!whips.empty()) add(-1, "whip application count is : " + std::to_string(whips.size()), kImageTotals);
  for (const std::string& url : apps) add(-1, "rtmp-app(" + url + ")", kImageApp);
  for (const std::string& key : whips) add(-1, "whip-app(" + key + ")", kImageApp);
}

void StreamTree::add_subscriber_item(int parent, const stream_output& entry) {
  const int image = subscriber_image(entry.kind);
  if (image < 0) return;
  add(parent, entry.description, image);
}

// A root that already has children does nothing, so details are added at most once per build.
// Example: "rtmp-app(live)" is 14 characters long, and substr(9, 4) gives "live".
StreamTree::click_result StreamTree::double_click(int index, const stream_tree_sources& sources, std::wstring& copy) {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return kClickNothing;
  if (items_[index].parent >= 0) {
    copy = items_[index].text;
    return kClickCopy;
  }
  if (!items_[index].children.empty()) return kClickNothing;
  const std::string text = wideToUtf8(items_[index].text);
  // The name between the opening text ("rtmp-app(" or "whip-app(") and the
  // closing parenthesis.
  if (text.size() < 10) return kClickNothing;
  const std::string name = text.substr(9, text.size() - 10);
  if (text.rfind("rtmp-app", 0) == 0) {
    if (!sources.stream_info_of) return kClickNothing;
    const stream_info info = sources.stream_info_of(name);
    // With no outputs nothing is added, so the root stays childless and a later double click
    // queries the source again.
    if (info.outputs.empty()) return kClickExpanded;
    add(index, FormatAppMediaAttr(info), kImageMedia);
    add(index, FormatAppSummary(info), kImageSummary);
    for (const stream_output& entry : info.outputs) add_subscriber_item(index, entry);
    return kClickExpanded;
  }
  if (text.rfind("whip-app", 0) == 0) {
    if (!sources.whip_application) return kClickNothing;
    add(index, FormatWhipMedia(sources.whip_application(name)), kImageMedia);
    return kClickExpanded;
  }
  return kClickNothing;  // the count items have no details
}
