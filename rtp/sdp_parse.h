// The session-description model shared by RTSP, WebRTC, conferencing and
// GB28181. Parsing keeps every line as a type and its blank-separated values
// without interpreting them; the query operations below know the attributes
// (rtpmap, fmtp, mid, ssrc, extmap, ice-ufrag, sprop parameters, AAC config).
// Every query hands out copies. No lock: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/stream_records.h"

// One "type=value value ..." line.
struct SdpLine {
  std::string type;
  std::vector<std::string> values;

  // type "=" values joined by single blanks, then CRLF.
  std::string to_string() const;
  // Value i, or "" when out of range.
  std::string value(size_t i) const;
  // Second ":" piece of the first value ("mid:audio" -> "audio").
  std::string attribute_value() const;
  // "H264/90000" of a=rtpmap:96 H264/90000; "" when not an rtpmap line.
  std::string rtpmap_encoding() const;
  std::string codec_name() const;
  std::string clock_rate() const;
  // 96 of rtpmap:96; 0 when missing or unreadable.
  int payload_type() const;
};

// One media section: its "m=" line first, then every line up to the next.
struct SdpMedia {
  std::string name;
  std::deque<SdpLine> lines;

  std::string to_string() const;
  // First "a" line whose first value contains `key`; `out` unchanged if none.
  void find_attribute(const std::string& key, SdpLine& out) const;
  void find_attributes(const std::string& key, std::deque<SdpLine>& out) const;
  // One group per rtpmap line of `codec` with the attribute lines after it.
  void get_codec_groups(const std::string& codec, std::deque<std::deque<SdpLine>>& out) const;
  // Values of the section's first "c=" line; 0, or -1 when there is none.
  int get_connection(std::vector<std::string>& out) const;
  // First payload format of the "m=" line, or "".
  std::string first_format() const;
};

// One negotiated media description, as the WebRTC answers need it.
struct SdpMediaInfo {
  std::string media;
  std::string mid;
  std::string codec;
  std::string clock_rate;
  std::string extmap;  // serialised a=extmap lines, each with CRLF
  std::string payload_type;
  std::string fmtp;
  std::deque<std::string> ssrcs;  // distinct, in order of first appearance
};

class SdpParse {
 public:
  // Longer descriptions are refused: every blank may become a value, so the
  // model's size is bounded by the text's.
  static constexpr size_t kMaxText = 256 * 1024;

  SdpParse() = default;
  virtual ~SdpParse() = default;

  void clear();
  // 0, or -1 on a malformed line (lines before it stay) or an oversized text.
  int parse(const std::string& text);
  std::string to_string() const;

  int find_media(const std::string& name, SdpMedia& out) const;
  void remove_media(const std::string& name);
  int find_ice_ufrag(const std::string& media, SdpLine& out) const;
  int find_rtpmaps(const std::string& media, std::deque<SdpLine>& out) const;
  int find_attribute_for_pt(const std::string& media, int pt, const std::string& key,
                            SdpLine& out) const;
  int find_fmtp(const std::string& media, int pt, SdpLine& out) const;
  // 0, or 2017 when the section is missing or has no rtpmap line.
  int find_rtpmap(const std::string& media, const std::string& codec, SdpLine& out) const;
  // 0 with or without a match (out unchanged then); -1 when the section is missing.
  int match_rtpmap(const std::string& media, const std::string& codec,
                   const std::string& fmtp_params, SdpLine& out) const;

  // SPS and PPS from sprop-parameter-sets: 0, or -1 without a video section.
  int get_h264_sprop(video_param_sets& out) const;
  // VPS, SPS, PPS: 0, -1 without a video section, -2 without an fmtp line.
  int get_h265_sprop(video_param_sets& out) const;
  // Channels, sample rate, AU-header bits and the two AudioSpecificConfig
  // bytes: 0, -1 no audio section, -2 no fmtp line, -3 unusable config.
  int get_aac_config(audio_info& out) const;

  int get_media_infos(std::list<SdpMediaInfo>& out) const;
  int get_answer_media_infos(const SdpLine& audio_rtpmap, const SdpLine& video_rtpmap,
                             std::list<SdpMediaInfo>& out) const;

  // Builders for descriptions the server writes itself (sdp_builder.cpp).
  // build_session appends values, so it is called once on an empty model.
  void build_session(const std::string& host, bool ipv6);
  // Replace the audio section, which stays last.
  void add_g711_track(uint16_t payload_type);
  void add_aac_track(uint16_t payload_type, const audio_info& audio);
  // Replace the video section, which always goes first.
  void add_h264_track(uint16_t payload_type, const video_param_sets& sets);
  void add_h265_track(uint16_t payload_type, const video_param_sets& sets);

  SdpLine v;
  SdpLine o;
  SdpLine s;
  SdpLine c;
  SdpLine t;
  std::deque<SdpLine> attributes;
  std::deque<SdpMedia> media;

 private:
  const SdpMedia* section(const std::string& name) const;
};

// Text after the first `token`; when absent, `text` itself if
// `whole_if_missing`, else "".
std::string substr_after(const std::string& text, const std::string& token, bool whole_if_missing);

// Splits at `separator`: one leading separator is skipped, adjacent ones give
// an empty piece, a trailing one gives no piece. With `limit` 2 the second
// piece is the whole rest. limit 0 means no limit.
std::vector<std::string> sdp_split(const std::string& text, char separator, size_t limit = 0);
