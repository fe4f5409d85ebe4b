// Session-description parsing and the queries that read attributes out of it.
#include "rtp/sdp_parse.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <unordered_set>

#include "foundation/digest.h"

namespace {

// Plain substring test with no token boundaries: "rtpmap" is found inside any value, wherever it
// sits.
bool contains(const std::string& text, const std::string& key) {
  return text.find(key) != std::string::npos;
}

// Only the first value is tested, and a line without values never matches.
bool first_value_contains(const SdpLine& line, const std::string& key) {
  return !line.values.empty() && contains(line.values[0], key);
}

// True when `key` occurs in `text` not followed by another digit, so that
// "fmtp:9" does not find the line of payload type 96.
bool contains_pt_key(const std::string& text, const std::string& key) {
  // Each occurrence is tried in turn, resuming one past the last hit: in "fmtp:96 fmtp:9" with key
  // "fmtp:9" the first hit is followed by '6' and rejected, while the second ends the text and
  // matches.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t next = at + key.size();
    if (next >= text.size() || !std::isdigit(static_cast<unsigned char>(text[next]))) return true;
  }
  return false;
}

// Optional blanks, optional sign, digits; saturates instead of overflowing.
// No digits give 0.
int64_t leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Digits stop accumulating once the value reaches INT32_MAX, so it never exceeds ten times
    // that plus nine and fits in int64_t; the clamp below then caps it. Example: " -12x" gives
    // -12, "99999999999" gives INT32_MAX.
    if (value < INT32_MAX) value = value * 10 + (text[i] - '0');
  }
  value = std::min<int64_t>(value, INT32_MAX);
  return negative ? -value : value;
}

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Lines of any type count, and the first match in section order wins.
const SdpLine* first_line_containing(const SdpMedia& media, const std::string& key) {
  for (const SdpLine& line : media.lines) {
    if (first_value_contains(line, key)) return &line;
  }
  return nullptr;
}

// media, mid, ssrcs and extmap of a section; false when it has no mid line.
bool fill_common(const SdpMedia& media, SdpMediaInfo& info) {
  const SdpLine* mid = nullptr;
  for (const SdpLine& line : media.lines) {
    if (line.type == "a" && first_value_contains(line, "mid")) {
      mid = &line;
      break;
    }
  }
  if (mid == nullptr) return false;
  info.media = media.name;
  // "mid:audio" yields "audio"; a value lacking "mid:" is taken whole.
  info.mid = substr_after(mid->values[0], "mid:", true);
  // A peer may list thousands of ssrc lines: look repeats up in a set.
  std::unordered_set<std::string> seen;
  for (const SdpLine& line : media.lines) {
    if (first_value_contains(line, "ssrc:")) {
      // For "ssrc:1234 cname:x" the id is "1234"; repeats are dropped and first-seen order is
      // kept.
      std::string id = line.attribute_value();
      if (!id.empty() && seen.insert(id).second) info.ssrcs.push_back(id);
    }
    // Every extmap line is appended in wire form, CRLF included.
    if (first_value_contains(line, "extmap")) info.extmap += line.to_string();
  }
  return true;
}

// Uses the section's first rtpmap and first fmtp, which need not share a payload type; an
// unparsable payload type is written as "0".
void fill_own_codec(const SdpMedia& media, SdpMediaInfo& info) {
  if (const SdpLine* rtpmap = first_line_containing(media, "rtpmap")) {
    info.clock_rate = rtpmap->clock_rate();
    info.payload_type = std::to_string(rtpmap->payload_type());
  }
  if (const SdpLine* fmtp = first_line_containing(media, "fmtp")) info.fmtp = fmtp->value(1);
}

// The fmtp is matched to the chosen payload type through contains_pt_key, so for 9 the line of 96
// is not taken; with no match info.fmtp stays empty.
void fill_chosen_codec(const SdpMedia& media, const SdpLine& rtpmap, SdpMediaInfo& info) {
  info.codec = rtpmap.codec_name();
  info.clock_rate = rtpmap.clock_rate();
  int pt = rtpmap.payload_type();
  info.payload_type = std::to_string(pt);
  const std::string key = "fmtp:" + std::to_string(pt);
  for (const SdpLine& line : media.lines) {
    if (!line.values.empty() && contains_pt_key(line.values[0], key)) {
      info.fmtp = line.value(1);
      break;
    }
  }
}

// Each element of `inner` equals some element of `outer`. Both lists can
// come from peers, so the lookup is not quadratic.
bool all_found(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  // Built from outer once, so the cost is linear in both sizes; an empty inner list always counts
  // as found.
  const std::unordered_set<std::string> present(outer.begin(), outer.end());
  for (const std::string& item : inner) {
    if (present.count(item) == 0) return false;
  }
  return true;
}

}  // namespace

// One leading separator is skipped; adjacent separators give empty pieces, a trailing one gives
// none, and a nonzero limit makes its last piece the rest of the text. Examples: ("/x//y", '/')
// gives x, empty, y; ("a=b=c", '=', 2) gives a and b=c; an empty text gives no pieces.
std::vector<std::string> sdp_split(const std::string& text, char separator, size_t limit) {
  std::vector<std::string> pieces;
  size_t pos = !text.empty() && text[0] == separator ? 1 : 0;
  while (pos < text.size()) {
    if (limit != 0 && pieces.size() + 1 == limit) {
      pieces.push_back(text.substr(pos));
      break;
    }
    size_t next = text.find(separator, pos);
    if (next == std::string::npos) {
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return pieces;
}

std::string substr_after(const std::string& text, const std::string& token, bool whole_if_missing) {
  size_t at = text.find(token);
  if (at == std::string::npos) return whole_if_missing ? text : std::string();
  return text.substr(at + token.size());
}

// ---- SdpLine ----

std::string SdpLine::to_string() const {
  // Type a with values rtpmap:96 and H264/90000 is written as a=rtpmap:96 H264/90000 followed by
  // CRLF.
  std::string joined;
  for (const std::string& item : values) {
    if (!joined.empty()) joined += ' ';
    joined += item;
  }
  return type + "=" + joined + "\r\n";
}

std::string SdpLine::value(size_t i) const { return i < values.size() ? values[i] : std::string(); }

std::string SdpLine::attribute_value() const {
  if (values.empty()) return std::string();
  std::vector<std::string> pieces = sdp_split(values[0], ':');
  // Only the second colon-separated piece is returned: "a:b:c" gives "b", and "a" gives empty.
  return pieces.size() < 2 ? std::string() : pieces[1];
}

std::string SdpLine::rtpmap_encoding() const {
  // values[1] counts as the encoding only when the first value names rtpmap; any other line gives
  // empty, and so do codec_name and clock_rate.
  if (values.size() < 2 || !contains(values[0], "rtpmap")) return std::string();
  return values[1];
}

std::string SdpLine::codec_name() const {
  std::vector<std::string> pieces = sdp_split(rtpmap_encoding(), '/');
  return pieces.empty() ? std::string() : pieces[0];
}

std::string SdpLine::clock_rate() const {
  // "opus/48000/2" splits into opus, 48000 and 2: the clock rate comes back as the text "48000",
  // and the channel count is not returned.
  std::vector<std::string> pieces = sdp_split(rtpmap_encoding(), '/');
  return pieces.size() < 2 ? std::string() : pieces[1];
}

// The first value mentioning rtpmap decides: "rtpmap:96" gives 96, while a value with no colon or
// a second one gives 0, as does a non-numeric suffix.
int SdpLine::payload_type() const {
  for (const std::string& item : values) {
    if (!contains(item, "rtpmap")) continue;
    std::vector<std::string> pieces = sdp_split(item, ':');
    if (pieces.size() != 2) return 0;
    return static_cast<int>(leading_number(pieces[1]));
  }
  return 0;
}

// ---- SdpMedia ----

std::string SdpMedia::to_string() const {
  std::string text;
  for (const SdpLine& line : lines) text += line.to_string();
  return text;
}

// out keeps its prior contents when no a line matches.
void SdpMedia::find_attribute(const std::string& key, SdpLine& out) const {
  for (const SdpLine& line : lines) {
    if (line.type == "a" && first_value_contains(line, key)) {
      out = line;
      return;
    }
  }
}

void SdpMedia::find_attributes(const std::string& key, std::deque<SdpLine>& out) const {
  for (const SdpLine& line : lines) {
    if (line.type == "a" && first_value_contains(line, key)) out.push_back(line);
  }
}

void SdpMedia::get_codec_groups(const std::string& codec, std::deque<std::deque<SdpLine>>& out) const {
  size_t i = 0;
  while (i < lines.size()) {
    const SdpLine& line = lines[i];
    // Encoding names are case-insensitive (RFC 4855).
    bool starts = line.type == "a" && line.values.size() >= 2 && contains(line.values[0], "rtpmap") &&
                  contains(lower(line.values[1]), lower(codec));
    if (!starts) {
      ++i;
      continue;
    }
    std::deque<SdpLine> group{line};
    size_t j = i + 1;
    // An "a" line without values joins: it carries nothing and ends nothing.
    while (j < lines.size() && lines[j].type == "a" && !first_value_contains(lines[j], "rtpmap")) {
      group.push_back(lines[j]);
      ++j;
    }
    out.push_back(std::move(group));
    i = j;
  }
}

// Only the section's first c line is used, its values appended to out; -1 when the section has
// none.
int SdpMedia::get_connection(std::vector<std::string>& out) const {
  for (const SdpLine& line : lines) {
    if (line.type == "c") {
      out.insert(out.end(), line.values.begin(), line.values.end());
      return 0;
    }
  }
  return -1;
}

std::string SdpMedia::first_format() const {
  // The fourth value of the m line is the first listed format: m=video 9 UDP/TLS/RTP/SAVPF 96 97
  // gives "96".
  if (lines.empty() || lines[0].type != "m" || lines[0].values.size() < 4) return std::string();
  return lines[0].values[3];
}

// ---- SdpParse ----

void SdpParse::clear() {
  v = SdpLine();
  o = SdpLine();
  s = SdpLine();
  c = SdpLine();
  t = SdpLine();
  attributes.clear();
  media.clear();
}

int SdpParse::parse(const std::string& text) {
  clear();
  // The size limit is checked after clear, so an oversized text leaves the description empty and
  // returns -1.
  if (text.size() > kMaxText) return -1;
  bool media_seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines end at LF with an optional CR before it, so CRLF and bare LF input parse alike.
    size_t end = text.find('\n', pos);
    // Senders that stop without a final line break still mean that line.
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // Blank lines (a trailing CRLF CRLF from RTSP bodies) carry nothing.
    if (raw.empty()) continue;

    // Only the first '=' splits: a=fmtp:96 x=1 has type a and rest fmtp:96 x=1; values then split
    // at single blanks, so double blanks leave empty values.
    std::vector<std::string> halves = sdp_split(raw, '=', 2);
    // "==x" splits into an empty type and "x": a line starting with "=" all the same.
    if (halves.size() != 2 || halves[0].empty()) return -1;
    SdpLine line;
    line.type = std::move(halves[0]);
    line.values = sdp_split(halves[1], ' ');

    // From the first m line on, every line, v, o, c and t included, belongs to the newest section;
    // session fields are taken only before it.
    if (line.type == "m") {
      media_seen = true;
      if (!line.values.empty()) {
        SdpMedia section;
        section.name = line.values[0];
        section.lines.push_back(std::move(line));
        media.push_back(std::move(section));
      }
    } else if (media_seen) {
      // Lines after a value-less "m=" with no section yet have nowhere to go.
      if (!media.empty()) media.back().lines.push_back(std::move(line));
    } else if (line.type == "v") {
      v = std::move(line);
    } else if (line.type == "o") {
      o = std::move(line);
    } else if (line.type == "s") {
      s = std::move(line);
    } else if (line.type == "c") {
      c = std::move(line);
    } else if (line.type == "t") {
      t = std::move(line);
    } else {
      attributes.push_back(std::move(line));
    }
  }
  return 0;
}

std::string SdpParse::to_string() const {
  std::string text;
  // A fixed line the description never had is left out rather than written
  // as a bare "=" that no reader would accept.
  for (const SdpLine* line : {&v, &o, &s, &c, &t}) {
    // Output order is fixed: v, o, s, c, t, then session attributes, then each section, whatever
    // order the parsed text had.
    if (!line->type.empty()) text += line->to_string();
  }
  for (const SdpLine& line : attributes) text += line.to_string();
  for (const SdpMedia& section : media) text += section.to_string();
  return text;
}

// Returns the first section of that name, pointing into media, so the pointer is valid only until
// media changes.
const SdpMedia* SdpParse::section(const std::string& name) const {
  for (const SdpMedia& item : media) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

int SdpParse::find_media(const std::string& name, SdpMedia& out) const {
  const SdpMedia* found = section(name);
  if (found == nullptr) return -1;
  out = *found;
  return 0;
}

void SdpParse::remove_media(const std::string& name) {
  // Erases every section of that name, not only the first.
  media.erase(std::remove_if(media.begin(), media.end(), [&](const SdpMedia& item) { return item.name == name; }),
              media.end());
}

int SdpParse::find_ice_ufrag(const std::string& media_name, SdpLine& out) const {
  const SdpMedia* found = section(media_name);
  if (found == nullptr) return -1;
  // Returns 0 even when the section has no ice-ufrag line; out then keeps its prior contents.
  found->find_attribute("ice-ufrag", out);
  return 0;
}

int SdpParse::find_rtpmaps(const std::string& media_name, std::deque<SdpLine>& out) const {
  const SdpMedia* found = section(media_name);
  if (found == nullptr) return -1;
  for (const SdpLine& line : found->lines) {
    if (first_value_contains(line, "rtpmap")) out.push_back(line);
  }
  return 0;
}

int SdpParse::find_attribute_for_pt(const std::string& media_name, int pt, const std::string& key,
                                    SdpLine& out) const {
  const SdpMedia* found = section(media_name);
  if (found == nullptr) return -1;
  // A payload type of 0 or below returns 0 without searching; otherwise key fmtp and pt 96 look
  // for fmtp:96 not followed by another digit.
  if (pt <= 0) return 0;
  const std::string wanted = key + ":" + std::to_string(pt);
  for (const SdpLine& line : found->lines) {
    if (!line.values.empty() && contains_pt_key(line.values[0], wanted)) {
      out = line;
      break;
    }
  }
  return 0;
}

int SdpParse::find_fmtp(const std::string& media_name, int pt, SdpLine& out) const {
  return find_attribute_for_pt(media_name, pt, "fmtp", out);
}

int SdpParse::find_rtpmap(const std::string& media_name, const std::string& codec, SdpLine& out) const {
  std::deque<SdpLine> rtpmaps;
  // 2017 covers both a missing section and a section with no rtpmap.
  if (find_rtpmaps(media_name, rtpmaps) != 0) return 2017;
  const SdpLine* first = nullptr;
  for (const SdpLine& line : rtpmaps) {
    if (!line.values.empty()) {
      first = &line;
      break;
    }
  }
  if (first == nullptr) return 2017;
  // Every value of every rtpmap is compared in lower case as a substring, so codec h264 finds
  // H264/90000; with no match, or an empty codec, the first rtpmap is returned.
  if (!codec.empty()) {
    const std::string wanted = lower(codec);
    for (const SdpLine& line : rtpmaps) {
      for (const std::string& item : line.values) {
        if (contains(lower(item), wanted)) {
          out = line;
          return 0;
        }
      }
    }
  }
  out = *first;
  return 0;
}

int SdpParse::match_rtpmap(const std::string& media_name, const std::string& codec,
                           const std::string& fmtp_params, SdpLine& out) const {
  const SdpMedia* found = section(media_name);
  if (found == nullptr) return -1;
  // Each codec group is tried in order; within it the rtpmap is the candidate, and the fmtp lines
  // after it are compared as sets of ';'-separated parameters.
  const std::vector<std::string> wanted = sdp_split(fmtp_params, ';');
  std::deque<std::deque<SdpLine>> groups;
  found->get_codec_groups(codec, groups);
  for (const auto& group : groups) {
    const SdpLine* candidate = nullptr;
    for (const SdpLine& line : group) {
      if (first_value_contains(line, "rtpmap")) {
        candidate = &line;
        // An empty parameter list takes the first group's rtpmap outright.
        if (fmtp_params.empty()) {
          out = line;
          return 0;
        }
        continue;
      }
      if (candidate == nullptr || line.values.size() < 2 || !contains(line.values[0], "fmtp")) continue;
      const std::vector<std::string> offered = sdp_split(line.values[1], ';');
      // The shorter list must lie within the longer: wanted
      // packetization-mode=1;profile-level-id=42e01f matches an offered fmtp that also has
      // level-asymmetry-allowed=1. Parameters compare as exact strings.
      bool match = wanted.size() <= offered.size() ? all_found(wanted, offered) : all_found(offered, wanted);
      if (match) {
        out = *candidate;
        return 0;
      }
    }
  }
  // No match still returns 0, with out left as it was.
  return 0;
}

int SdpParse::get_h264_sprop(video_param_sets& out) const {
  const SdpMedia* video = section("video");
  if (video == nullptr) return -1;
  // Reads the first fmtp of the video section, whatever its payload type; no fmtp returns 0 with
  // out untouched.
  const SdpLine* fmtp = first_line_containing(*video, "fmtp");
  if (fmtp == nullptr) return 0;
  for (const std::string& item : fmtp->values) {
    if (!contains(item, "sprop-parameter-sets")) continue;
    // sprop-parameter-sets=AAAA,BBBB; decodes AAAA as the SPS and BBBB as the PPS once the
    // trailing ';' is dropped; with no comma the PPS is empty.
    std::string sets = substr_after(item, "=", false);
    size_t comma = sets.find(',');
    std::string sps = sets.substr(0, comma);
    std::string pps = comma == std::string::npos ? std::string() : sets.substr(comma + 1);
    if (!pps.empty() && pps.back() == ';') pps.pop_back();
    out.sps = base64Decode(sps);
    out.pps = base64Decode(pps);
    break;
  }
  return 0;
}

int SdpParse::get_h265_sprop(video_param_sets& out) const {
  const SdpMedia* video = section("video");
  if (video == nullptr) return -1;
  const SdpLine* fmtp = first_line_containing(*video, "fmtp");
  // -2 when the video section has no fmtp, unlike the H.264 reader, which returns 0 then.
  if (fmtp == nullptr) return -2;
  for (const std::string& item : fmtp->values) {
    // Each value naming one of the three sets overwrites its field, so a repeated key keeps the
    // last.
    std::string* target = contains(item, "sprop-vps")   ? &out.vps
                          : contains(item, "sprop-sps") ? &out.sps
                          : contains(item, "sprop-pps") ? &out.pps
                                                        : nullptr;
    if (target == nullptr) continue;
    std::string text = substr_after(item, "=", false);
    if (!text.empty() && text.back() == ';') text.pop_back();
    *target = base64Decode(text);
  }
  return 0;
}

int SdpParse::get_aac_config(audio_info& out) const {
  const SdpMedia* audio = section("audio");
  if (audio == nullptr) return -1;
  // Zeroed first, so both stay 0 when the rtpmap is missing or names no MPEG4-GENERIC encoding.
  out.channels = 0;
  out.sample_rate = 0;

  if (const SdpLine* rtpmap = first_line_containing(*audio, "rtpmap")) {
    for (const std::string& item : rtpmap->values) {
      // Encoding names are case-insensitive: "mpeg4-generic" is as common.
      size_t at = lower(item).find("mpeg4-generic");
      if (at == std::string::npos) continue;
      std::vector<std::string> pieces = sdp_split(item.substr(at), '/');
      if (pieces.size() >= 2) {
        out.sample_rate = static_cast<uint32_t>(std::clamp<int64_t>(leading_number(pieces[1]), 0, INT32_MAX));
        int64_t channels = pieces.size() >= 3 ? leading_number(pieces[2]) : 1;
        out.channels = static_cast<uint8_t>(std::clamp<int64_t>(channels, 0, 255));
      }
      break;
    }
  }

  const SdpLine* fmtp = first_line_containing(*audio, "fmtp");
  // -2 for a missing fmtp, -3 for a config shorter than four characters or not hexadecimal.
  if (fmtp == nullptr) return -2;

  std::string config;
  for (const std::string& item : fmtp->values) {
    size_t at = item.find("config");
    if (at == std::string::npos) continue;
    config = substr_after(item.substr(at), "=", false);
    break;
  }
  // out.text holds the raw config until the digits check out, and keeps it when -3 is returned.
  out.text = config;
  if (config.size() < 4) return -3;
  int digits[4];
  for (int i = 0; i < 4; ++i) {
    digits[i] = hex_digit(config[i]);
    // A config that is not hexadecimal cannot be an AudioSpecificConfig.
    if (digits[i] < 0) return -3;
  }
  // Only the first four hex digits count: "1210" becomes the two bytes 0x12 0x10.
  out.text.assign({static_cast<char>(digits[0] << 4 | digits[1]), static_cast<char>(digits[2] << 4 | digits[3])});

  // Senders write sizelength and indexlength either in one value or as
  // separate blank-separated values; both lengths count, wherever they are.
  int64_t bits = 0;
  // Example: sizelength=13; indexlength=3; indexdeltalength=3; adds 13 and 3 for 16 bits; each
  // length and the sum are clamped to 0..65535.
  for (const std::string& item : fmtp->values) {
    if (!contains(item, "length")) continue;
    for (const std::string& piece : sdp_split(item, ';')) {
      if (contains(piece, "indexdeltalength")) continue;
      if (contains(piece, "sizelength") || contains(piece, "indexlength")) {
        bits += std::clamp<int64_t>(leading_number(substr_after(piece, "=", false)), 0, UINT16_MAX);
      } else {
        std::printf("sdp aac au header %s no support\r\n", piece.c_str());
      }
    }
  }
  out.au_header_bits = static_cast<uint16_t>(std::min<int64_t>(bits, UINT16_MAX));
  return 0;
}

int SdpParse::get_media_infos(std::list<SdpMediaInfo>& out) const {
  for (const SdpMedia& section_item : media) {
    SdpMediaInfo info;
    // Sections without a mid line are skipped; each other one gets its own first rtpmap and fmtp
    // and is appended to out.
    if (!fill_common(section_item, info)) continue;
    fill_own_codec(section_item, info);
    out.push_back(std::move(info));
  }
  return 0;
}

int SdpParse::get_answer_media_infos(const SdpLine& audio_rtpmap, const SdpLine& video_rtpmap,
                                     std::list<SdpMediaInfo>& out) const {
  for (const SdpMedia& section_item : media) {
    SdpMediaInfo info;
    if (!fill_common(section_item, info)) continue;
    // Audio and video sections take the caller's chosen rtpmap, so payload type, clock rate and
    // fmtp follow that choice; other sections keep their own first codec.
    if (section_item.name == "audio") {
      fill_chosen_codec(section_item, audio_rtpmap, info);
    } else if (section_item.name == "video") {
      fill_chosen_codec(section_item, video_rtpmap, info);
    } else {
      fill_own_codec(section_item, info);
    }
    out.push_back(std::move(info));
  }
  return 0;
}
