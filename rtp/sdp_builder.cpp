// The descriptions the server answers DESCRIBE with for a bridged RTMP
// stream: video is always track "streamid=0" and first, audio "streamid=1".
#include "rtp/sdp_builder.h"

#include <cstdio>

#include "foundation/digest.h"
#include "rtp/sdp_parse.h"

namespace {

// Builds one description line; SdpLine::to_string later joins its values with single blanks.
SdpLine make_line(const char* type, std::vector<std::string> values) {
  SdpLine line;
  line.type = type;
  line.values = std::move(values);
  return line;
}

SdpMedia make_section(const char* name, uint16_t payload_type) {
  SdpMedia section;
  section.name = name;
  // Each section starts with its m line, port always 0 and profile RTP/AVP: payload type 96 for
  // video gives m=video 0 RTP/AVP 96.
  section.lines.push_back(make_line("m", {name, "0", "RTP/AVP", std::to_string(payload_type)}));
  return section;
}

// Upper-case hex of up to count bytes starting at from; it stops at the end of the string, so a
// short input yields fewer digits. The 3-char buffer holds two digits and the terminator.
std::string hex_bytes(const std::string& bytes, size_t from, size_t count) {
  std::string text;
  char digits[3];
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof(digits), "%02X", static_cast<uint8_t>(bytes[i]));
    text += digits;
  }
  return text;
}

}  // namespace

std::string sdp_aac_config_hex(const std::string& header) {
  // Example: a header whose bytes 2 and 3 are 0x12 and 0x10 gives "1210".
  return header.size() < 4 ? std::string() : hex_bytes(header, 2, 2);
}

std::string sdp_h264_profile_level_id(const std::string& sps) {
  return sps.size() < 4 ? std::string() : hex_bytes(sps, 1, 3);
}

// Its trailing ';' is stripped again by SdpParse::get_h264_sprop when a description is read back.
std::string sdp_h264_sprop_sets(const video_param_sets& sets) {
  return base64Encode(sets.sps) + "," + base64Encode(sets.pps) + ";";
}

void SdpParse::build_session(const std::string& host, bool ipv6) {
  const char* family = ipv6 ? "IP6" : "IP4";
  // The origin names loopback; only the connection line carries the host.
  const char* loopback = ipv6 ? "::1" : "127.0.0.1";
  v.type = "v";
  v.values.push_back("0");
  o.type = "o";
  o.values.insert(o.values.end(), {"-", "0", "0", "IN", family, loopback});
  s.type = "s";
  s.values.push_back("Corvane");
  c.type = "c";
  c.values.insert(c.values.end(), {"IN", family, host});
  t.type = "t";
  t.values.insert(t.values.end(), {"0", "0"});
}

void SdpParse::add_g711_track(uint16_t payload_type) {
  // Any audio section already present is removed first, so a second call replaces the track rather
  // than adding another.
  remove_media("audio");
  SdpMedia section = make_section("audio", payload_type);
  section.lines.push_back(make_line("a", {"control:streamid=1"}));
  media.push_back(std::move(section));
}

void SdpParse::add_aac_track(uint16_t payload_type, const audio_info& audio) {
  remove_media("audio");
  const std::string pt = std::to_string(payload_type);
  SdpMedia section = make_section("audio", payload_type);
  section.lines.push_back(make_line("a", {"rtpmap:" + pt, "MPEG4-GENERIC/" + std::to_string(audio.sample_rate) +
                                                              "/" + std::to_string(audio.channels)}));
  // Written as a=fmtp:97 streamtype=5; ... config=<text>; get_aac_config reads sizelength 13 plus
  // indexlength 3 back as 16 header bits and skips indexdeltalength.
  section.lines.push_back(make_line("a", {"fmtp:" + pt, "streamtype=5;", "profile-level-id=15;", "mode=AAC-hbr;",
                                          "sizelength=13;", "indexlength=3;", "indexdeltalength=3;",
                                          "config=" + audio.text}));
  section.lines.push_back(make_line("a", {"control:streamid=1"}));
  media.push_back(std::move(section));
}

void SdpParse::add_h264_track(uint16_t payload_type, const video_param_sets& sets) {
  remove_media("video");
  const std::string pt = std::to_string(payload_type);
  SdpMedia section = make_section("video", payload_type);
  section.lines.push_back(make_line("a", {"rtpmap:" + pt, "H264/90000"}));
  section.lines.push_back(make_line("a", {"fmtp:" + pt, "packetization-mode=1;",
                                          "profile-level-id=" + sdp_h264_profile_level_id(sets.sps) + ";",
                                          "sprop-parameter-sets=" + sdp_h264_sprop_sets(sets)}));
  section.lines.push_back(make_line("a", {"control:streamid=0"}));
  // push_front keeps video ahead of audio whatever order the tracks are added in.
  media.push_front(std::move(section));
}

void SdpParse::add_h265_track(uint16_t payload_type, const video_param_sets& sets) {
  remove_media("video");
  const std::string pt = std::to_string(payload_type);
  SdpMedia section = make_section("video", payload_type);
  section.lines.push_back(make_line("a", {"rtpmap:" + pt, "H265/90000"}));
  // H.265 carries its parameter sets as three separate base64 values, the last without a trailing
  // ';'.
  section.lines.push_back(make_line("a", {"fmtp:" + pt, "sprop-vps=" + base64Encode(sets.vps) + ";",
                                          "sprop-sps=" + base64Encode(sets.sps) + ";",
                                          "sprop-pps=" + base64Encode(sets.pps)}));
  section.lines.push_back(make_line("a", {"control:streamid=0"}));
  media.push_front(std::move(section));
}
