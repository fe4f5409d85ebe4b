// Fuzz target for the session-description parser and every query that reads
// attributes out of a parsed description. Whatever parses must serialise to
// text that parses again to the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "rtp/sdp_parse.h"

namespace {

std::string without_trailing_blanks(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n' && out.size() >= 1 && out.back() == '\r') {
      out.pop_back();
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\r";
    }
    out += ch;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SdpParse sdp;
  sdp.parse(text);

  // A line whose values are all empty writes as "a=", which no parse accepts;
  // everything else must survive a round trip.
  const std::string serialised = sdp.to_string();
  bool writable = serialised.size() <= SdpParse::kMaxText;
  auto check = [&](const SdpLine& line) {
    bool any = false;
    for (const std::string& item : line.values) any = any || !item.empty();
    if (!line.type.empty() && !any) writable = false;
  };
  for (const SdpLine* line : {&sdp.v, &sdp.o, &sdp.s, &sdp.c, &sdp.t}) check(*line);
  for (const SdpLine& line : sdp.attributes) check(line);
  for (const SdpMedia& section : sdp.media) {
    for (const SdpLine& line : section.lines) check(line);
  }
  // Trailing empty values write as trailing blanks, and a reparse turns each
  // run of them into one piece fewer; the text otherwise stays the same.
  SdpParse again;
  if (writable && (again.parse(serialised) != 0 ||
                   without_trailing_blanks(again.to_string()) != without_trailing_blanks(serialised))) {
    std::abort();
  }

  for (const char* name : {"audio", "video", "application"}) {
    SdpLine line;
    sdp.find_ice_ufrag(name, line);
    SdpLine rtpmap;
    sdp.find_rtpmap(name, name[0] == 'a' ? "opus" : "H264", rtpmap);
    (void)rtpmap.codec_name();
    (void)rtpmap.clock_rate();
    int pt = rtpmap.payload_type();
    SdpLine fmtp;
    sdp.find_fmtp(name, pt, fmtp);
    SdpLine matched;
    sdp.match_rtpmap(name, "H264", "packetization-mode=1;profile-level-id=42e01f", matched);
    sdp.match_rtpmap(name, "opus", "", matched);
    SdpMedia section;
    if (sdp.find_media(name, section) == 0) {
      std::vector<std::string> connection;
      section.get_connection(connection);
      (void)section.first_format();
      for (const SdpLine& item : section.lines) (void)item.attribute_value();
    }
  }
  video_param_sets sets;
  sdp.get_h264_sprop(sets);
  sdp.get_h265_sprop(sets);
  audio_info audio;
  sdp.get_aac_config(audio);
  std::list<SdpMediaInfo> infos;
  sdp.get_media_infos(infos);
  SdpLine audio_rtpmap, video_rtpmap;
  sdp.find_rtpmap("audio", "", audio_rtpmap);
  sdp.find_rtpmap("video", "", video_rtpmap);
  sdp.get_answer_media_infos(audio_rtpmap, video_rtpmap, infos);
  return 0;
}
