// The stream tree of the main dialog: a snapshot of the hub's stream
// applications and the HTTP service's WHIP/WHEP applications as root items;
// a double click on a root fills in its details once, a double click on a
// detail line copies it.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "http/whip_registry.h"
#include "rtmp/stream_status.h"

// Where the snapshot comes from; the real sources are the hub and the HTTP
// service, tests give their own.
struct stream_tree_sources {
  std::function<std::deque<std::string>()> app_urls;
  std::function<stream_info(const std::string&)> stream_info_of;
  std::function<std::deque<std::string>()> whip_urls;
  std::function<webrtc_application_info(const std::string&)> whip_application;
};
stream_tree_sources hub_stream_tree_sources();

// Images of the tree's image list.
enum tree_image { kImageApp = 0, kImageSummary = 1, kImageMedia = 2, kImageOutput = 3, kImageSegments = 4, kImageTotals = 5 };

std::string FormatAppMediaAttr(const stream_info& info);
std::string FormatAppSummary(const stream_info& info);
std::string FormatWhipMedia(const webrtc_application_info& info);
// The image of an entry line by its kind; -1 for kind 0 (no line).
int subscriber_image(int32_t kind);

class StreamTree {
 public:
  struct item {
    std::wstring text;
    int image = 0;
    int parent = -1;  // -1: a root
    std::vector<int> children;
  };
  enum click_result { kClickNothing, kClickExpanded, kClickCopy };

  // Drops every item and takes a new snapshot.
  void build(const stream_tree_sources& sources);
  // For a detail line: kClickCopy with its text in copy. For a root without
  // details: adds them (possibly none) and returns kClickExpanded.
  click_result double_click(int index, const stream_tree_sources& sources, std::wstring& copy);

  const std::vector<item>& items() const { return items_; }
  std::vector<int> roots() const;

 private:
  int add(int parent, const std::string& text, int image);
  void add_subscriber_item(int parent, const stream_output& entry);

  std::vector<item> items_;
};
