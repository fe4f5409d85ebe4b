// The mapping of a "/rec/" request onto the recording tree beside the
// program: what kind of answer a recording path asks for, where a recorded
// segment lives (a plain file or an entry of a box file with its ".info"
// index), and the JSON listing of recording folders and files.
#pragma once

#include <string>
#include <vector>

#include "http/file_range.h"

// A recording path is the request path with the virtual host after "/rec/":
// "/rec/" + vhost + "/" + the rest.
enum class rec_route {
  mp4,       // a download
  playlist,  // ".m3u8" or ".mpd", read whole on a task thread
  segment,   // ".ts", ".m4a", ".m4v"
  other,     // a listing (fewer than 5 pieces) or a whole file (5 or more)
};

rec_route classify_rec_path(const std::string& rec_path);

// The recording path cut at "/": a leading "/" skipped, empty pieces between
// two "/" kept, no empty last piece.
std::vector<std::string> rec_path_pieces(const std::string& rec_path);

struct rec_segment {
  std::string content_type;
  std::wstring local_name;  // the segment as a plain file
  bool ts = false;          // box file is the folder + ".ts"
  bool dash = false;        // box file is the folder + ".dash"
};

// Where a recorded segment lives. module_dir ends with a separator; record_dir
// is module_dir + "rec/". 0, or 400 for a ".ts" path that does not have
// exactly 8 pieces (or a path that is not a segment).
int locate_rec_segment(const std::wstring& module_dir, const std::wstring& record_dir, const std::string& rec_path,
                       rec_segment& out);

// Opens the segment's entry in its box file: the local name's folder with the
// box suffix is the container, the folder itself the index base and the file
// name the entry. 0; 400 when the local name has no "/"; 1006 when the box
// or the entry cannot be opened (the file is reset).
int open_rec_box_entry(HttpFile& file, const rec_segment& segment);

// The listing of a recording folder: with an empty listing_name the
// sub-folders as {"dirs": [...]}, else the plain files whose names contain
// ".mp4", ".mpd", then ".m3u8" as {"files": [...]}, styled JSON. A missing or
// empty folder gives the member null. False with error set when the JSON
// cannot be built.
bool build_rec_listing(const std::wstring& folder, const std::wstring& listing_name, std::string& json,
                       std::string& error);
