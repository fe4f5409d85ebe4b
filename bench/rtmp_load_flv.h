// The FLV file the load tool publishes: read whole into memory as a list of
// tags (audio, video, script data), with the checks a file from disk needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct flv_tag {
  uint8_t type = 0;        // 8 audio, 9 video, 18 script data
  uint32_t timestamp = 0;  // milliseconds, as the file gives it
  std::string body;

  // An AVC/HEVC decoder configuration or an AAC audio specific config: sent
  // once at the start of a publication, not on every pass over the file.
  bool is_sequence_header() const;
};

struct flv_file {
  std::vector<flv_tag> tags;
  uint32_t first_timestamp = 0;
  uint32_t last_timestamp = 0;
  uint64_t media_bytes = 0;  // audio and video bodies
};

// Reads path into file. False with error text when the file is missing, not
// FLV, larger than max_bytes, truncated inside a header, or holds no media.
// A last tag cut short (an interrupted recording) is dropped, not an error.
bool read_flv_file(const std::string& path, uint64_t max_bytes, flv_file& file, std::string& error);

// The same over bytes already in memory (what read_flv_file uses).
bool parse_flv(const uint8_t* data, size_t size, flv_file& file, std::string& error);
