// Session descriptions: real ones from ffmpeg and a browser offer, the edge
// cases of the line grammar, the attribute queries, and the descriptions the
// server builds for RTSP players (round-tripped through the parser).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/digest.h"
#include "media/codec_config.h"
#include "rtp/sdp_builder.h"
#include "rtp/sdp_parse.h"

namespace {

// What ffmpeg writes for an RTSP ANNOUNCE of an H.264 + AAC stream.
const char kFfmpegH264Aac[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat 60.16.100\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=AS:148\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z/QADZGbKCg/YCIAAAMAAgAAAwBkHihTLA==,aOvjxEhE; "
    "profile-level-id=F4000D\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "b=AS:120\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
    "config=119056E500\r\n"
    "a=control:streamid=1\r\n";

// ffmpeg's H.265 description: no final ";" after sprop-pps.
const char kFfmpegH265[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat 60.16.100\r\n"
    "m=video 5008 RTP/AVP 96\r\n"
    "b=AS:112\r\n"
    "a=rtpmap:96 H265/90000\r\n"
    "a=fmtp:96 sprop-vps=QAEMAf//BAgAAAMAnggAAAMAADyVmAk=; "
    "sprop-sps=QgEBBAgAAAMAnggAAAMAADyQAUEB4ssrNJJleAtwICAAQAAAAwBAAAAGQg==; sprop-pps=RAHBcoYMRiQ=\r\n";

// A browser's WHIP offer, bundled audio and video, trimmed to the lines the
// server reads plus enough neighbours to confuse a careless lookup.
const char kBrowserOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 6f3a\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:gS8v\r\n"
    "a=ice-pwd:w9aFv2pL1ZkV3QdBv1jK6sbN\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 8B:1D:5C:4E:20:8A:91:2F:5E:63:1A:CC:30:9D:57:0B:6B:CF:45:D1:0E:89:77:F4:22:A8:41:3E:90:BC:66:11\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=sendonly\r\n"
    "a=msid:6f3a 2d1c\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=ssrc:3735928559 cname:Xy7k\r\n"
    "a=ssrc:3735928559 msid:6f3a 2d1c\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 45\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:gS8v\r\n"
    "a=ice-pwd:w9aFv2pL1ZkV3QdBv1jK6sbN\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:3 urn:3gpp:video-orientation\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=rtcp-fb:103 nack pli\r\n"
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:45 AV1/90000\r\n"
    "a=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:Xy7k\r\n"
    "a=ssrc:2222 cname:Xy7k\r\n"
    "a=ssrc:1111 msid:6f3a 9e0b\r\n";

// A GB28181 device's answer: LF line ends, y= and f= lines in the section.
const char kDeviceAnswer[] =
    "v=0\n"
    "o=34020000001320000001 0 0 IN IP4 192.168.1.64\n"
    "s=Play\n"
    "c=IN IP4 192.168.1.64\n"
    "t=0 0\n"
    "m=video 15060 RTP/AVP 96\n"
    "a=sendonly\n"
    "a=rtpmap:96 PS/90000\n"
    "y=0100000001\n"
    "f=\n";

// Builds a byte string from integer literals, each truncated to a `char`, so values above 0x7F can
// be written as plain numbers.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

SdpMedia section_of(const SdpParse& sdp, const std::string& name) {
  SdpMedia out;
  // EXPECT rather than ASSERT: a missing section is reported and an empty `SdpMedia` is returned,
  // letting the caller's own checks fail next. `find_media` returns 0 when the section is found.
  EXPECT_EQ(sdp.find_media(name, out), 0) << name;
  return out;
}

// ---- whole descriptions ----

struct real_case {
  const char* label;
  const char* text;
  int result;
  std::vector<std::string> sections;
  size_t session_attributes;
  // False for inputs that cannot come back byte for byte, such as the device answer with its LF
  // line ends, since `to_string` writes every line with CRLF.
  bool exact_round_trip;  // to_string gives the input back byte for byte
};

TEST(SdpParse, RealDescriptions) {
  const real_case cases[] = {
      {"ffmpeg h264+aac", kFfmpegH264Aac, 0, {"video", "audio"}, 1, true},
      {"ffmpeg h265", kFfmpegH265, 0, {"video"}, 1, true},
      {"browser offer", kBrowserOffer, 0, {"audio", "video"}, 3, true},
      // "f=" has nothing after "=": the lines before it stay.
      {"device answer", kDeviceAnswer, -1, {"video"}, 0, false},
  };
  // The session attribute counts follow from the texts: ffmpeg has only "a=tool" before its first
  // m= line, and the browser offer has three (group, extmap-allow-mixed, msid-semantic).
  for (const real_case& item : cases) {
    SCOPED_TRACE(item.label);
    SdpParse sdp;
    ASSERT_EQ(sdp.parse(item.text), item.result);
    ASSERT_EQ(sdp.media.size(), item.sections.size());
    for (size_t i = 0; i < item.sections.size(); ++i) EXPECT_EQ(sdp.media[i].name, item.sections[i]);
    EXPECT_EQ(sdp.attributes.size(), item.session_attributes);
    EXPECT_EQ(sdp.v.to_string(), "v=0\r\n");
    // Only the inputs marked exact are compared whole; the re-parse below runs for every case.
    if (item.exact_round_trip) {
      EXPECT_EQ(sdp.to_string(), item.text);
    }
    // Serialising and parsing again is stable whatever the input was.
    SdpParse again;
    // Re-parsing the output must give 0 even for the device answer, because the line that made it
    // fail is never stored.
    ASSERT_EQ(again.parse(sdp.to_string()), 0);
    EXPECT_EQ(again.to_string(), sdp.to_string());
  }
}

TEST(SdpParse, DeviceAnswerKeepsSectionLinesBeforeTheBadOne) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(kDeviceAnswer), -1);
  SdpMedia video = section_of(sdp, "video");
  // The section's lines include its own m= line: m=, a=sendonly, a=rtpmap and y= make 4, and
  // parsing stopped at the "f=" line.
  ASSERT_EQ(video.lines.size(), 4u);
  // The LF-ended input line is written back with CRLF.
  EXPECT_EQ(video.lines[3].to_string(), "y=0100000001\r\n");
  EXPECT_EQ(video.first_format(), "96");
  EXPECT_EQ(sdp.c.value(2), "192.168.1.64");
}

struct grammar_case {
  const char* label;
  std::string text;
  int result;
  size_t sections;
  // Counts the first section's m= line too.
  size_t first_section_lines;
};

TEST(SdpParse, LineGrammar) {
  const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n";
  // Each case's last two numbers are the section count and the first section's line count
  // including m=. Example: the "a= fails" case returns -1 yet keeps one section holding only its
  // m= line. In the "m= with a blank" case, no section opens, the following "a=x" is dropped, and
  // "m=audio" opens the one section.
  const grammar_case cases[] = {
      {"unterminated last line is taken", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000", 0, 1, 2},
      {"unterminated last line with CR is taken", head + "m=video 0 RTP/AVP 96\r\na=control:x\r", 0, 1, 2},
      {"blank line at the end parses", head + "m=video 0 RTP/AVP 96\r\n\r\n", 0, 1, 1},
      {"blank line in the middle is passed over", head + "m=video 0 RTP/AVP 96\r\n\r\na=control:x\r\n", 0, 1, 2},
      {"LF LF at the end parses", head + "m=video 0 RTP/AVP 96\n\n", 0, 1, 1},
      {"a= fails", head + "m=video 0 RTP/AVP 96\r\na=\r\n", -1, 1, 1},
      {"s= fails", "v=0\r\ns=\r\n", -1, 0, 0},
      {"line without = fails", head + "junk\r\n", -1, 0, 0},
      {"line starting with = fails", head + "=x\r\n", -1, 0, 0},
      {"line starting with == fails", head + "==x\r\n", -1, 0, 0},
      {"empty text", "", 0, 0, 0},
      {"only LF", "\n", 0, 0, 0},
      {"m= with a blank opens nothing and drops what follows", head + "m= \r\na=x\r\nm=audio 0 RTP/AVP 0\r\n", 0,
       1, 1},
      {"value with = inside", head + "m=video 0 RTP/AVP 96\r\na=fmtp:96 a=b=c\r\n", 0, 1, 2},
  };
  for (const grammar_case& item : cases) {
    SCOPED_TRACE(item.label);
    SdpParse sdp;
    EXPECT_EQ(sdp.parse(item.text), item.result);
    ASSERT_EQ(sdp.media.size(), item.sections);
    if (item.sections > 0) {
      EXPECT_EQ(sdp.media[0].lines.size(), item.first_section_lines);
    }
  }
}

// This text has no v= line at all and still parses with result 0.
TEST(SdpParse, ValuesSplitAtEachBlank) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("m=video 0 RTP/AVP 96\r\na=fmtp:96  x\r\na=fmtp:96 packetization-mode=1; "
                      "profile-level-id=42e01f\r\n"),
            0);
  const SdpMedia& video = sdp.media.at(0);
  // A double blank yields an empty middle value, and `to_string` joins the values with single
  // blanks, giving the original spacing back.
  EXPECT_EQ(video.lines[1].values, (std::vector<std::string>{"fmtp:96", "", "x"}));
  EXPECT_EQ(video.lines[1].to_string(), "a=fmtp:96  x\r\n");
  EXPECT_EQ(video.lines[2].values,
            (std::vector<std::string>{"fmtp:96", "packetization-mode=1;", "profile-level-id=42e01f"}));
  // A field index past the end gives "" rather than failing.
  EXPECT_EQ(video.lines[2].value(7), "");
}

TEST(SdpParse, SessionLinesAfterMediaBelongToTheSection) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 0 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\nv=9\r\n"), 0);
  std::vector<std::string> connection;
  EXPECT_EQ(sdp.media[0].get_connection(connection), 0);
  EXPECT_EQ(connection, (std::vector<std::string>{"IN", "IP4", "10.0.0.2"}));
  EXPECT_EQ(sdp.c.value(2), "10.0.0.1");
  EXPECT_EQ(sdp.v.value(0), "0");
  // A section holding only its m= line has no connection line: `get_connection` returns -1 and
  // leaves the output empty.
  SdpMedia none;
  none.lines.push_back(sdp.media[0].lines[0]);
  connection.clear();
  EXPECT_EQ(none.get_connection(connection), -1);
  EXPECT_TRUE(connection.empty());
}

TEST(SdpParse, RepeatedFixedLineWinsAndParseClears) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("s=one\r\ns=two\r\nm=video 0 RTP/AVP 96\r\n"), 0);
  // A repeated fixed line replaces the earlier one.
  EXPECT_EQ(sdp.s.value(0), "two");
  // `parse` starts from an empty state, so nothing from the previous text survives.
  ASSERT_EQ(sdp.parse("v=0\r\n"), 0);
  EXPECT_TRUE(sdp.s.type.empty());
  EXPECT_TRUE(sdp.media.empty());
}

// A description without some fixed lines (browser offers have no session
// "c=") serialises without them instead of a bare "=" line.
TEST(SdpParse, MissingFixedLinesAreNotWritten) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("v=0\r\na=x\r\n"), 0);
  // Unset fixed lines are skipped by `SdpParse::to_string`, unlike `SdpLine().to_string()`, which
  // writes a bare "=" line (see the accessor test).
  EXPECT_EQ(sdp.to_string(), "v=0\r\na=x\r\n");
  SdpParse empty;
  EXPECT_EQ(empty.to_string(), "");
}

TEST(SdpParse, OversizedTextIsRefused) {
  std::string text = "v=0\r\n";
  while (text.size() <= SdpParse::kMaxText) text += "a=" + std::string(1000, ' ') + "x\r\n";
  SdpParse sdp;
  EXPECT_EQ(sdp.parse(text), -1);
  // The whole text is refused, so not even the short lines at its start are stored.
  EXPECT_TRUE(sdp.attributes.empty());
}

// ---- single lines ----

struct line_case {
  std::string text;
  std::string attribute;
  std::string encoding;
  std::string codec;
  std::string clock;
  int pt;
};

TEST(SdpLine, Accessors) {
  // The table shows how the accessors read "a=" lines: the attribute value stops at the next ':'
  // or blank; the encoding is the second blank-separated field; codec and clock are its first and
  // second '/' parts. The payload type is 0 for non-rtpmap lines and for "96:1", may be negative,
  // and an overflowing number saturates at 2147483647.
  const line_case cases[] = {
      {"a=rtpmap:96 H264/90000", "96", "H264/90000", "H264", "90000", 96},
      {"a=rtpmap:111 opus/48000/2", "111", "opus/48000/2", "opus", "48000", 111},
      {"a=rtpmap:96 H264", "96", "H264", "H264", "", 96},
      {"a=rtpmap:96:1 X", "96", "X", "X", "", 0},
      {"a=rtpmap:96", "96", "", "", "", 96},
      {"a=rtpmap:-7 X", "-7", "X", "X", "", -7},
      {"a=rtpmap: 7 X", "", "7", "7", "", 0},
      {"a=rtpmap:99999999999999999999 X", "99999999999999999999", "X", "X", "", 2147483647},
      {"a=mid:audio", "audio", "", "", "", 0},
      {"a=ssrc:1234 cname:x", "1234", "", "", "", 0},
      {"a=sendonly", "", "", "", "", 0},
      {"a= ", "", "", "", "", 0},
  };
  for (const line_case& item : cases) {
    SCOPED_TRACE(item.text);
    SdpParse sdp;
    ASSERT_EQ(sdp.parse(item.text + "\r\n"), 0);
    ASSERT_EQ(sdp.attributes.size(), 1u);
    const SdpLine& line = sdp.attributes[0];
    EXPECT_EQ(line.attribute_value(), item.attribute);
    EXPECT_EQ(line.rtpmap_encoding(), item.encoding);
    EXPECT_EQ(line.codec_name(), item.codec);
    EXPECT_EQ(line.clock_rate(), item.clock);
    EXPECT_EQ(line.payload_type(), item.pt);
  }
  // A default `SdpLine` serialises as a bare "=" line, and reading any field of it gives "".
  EXPECT_EQ(SdpLine().to_string(), "=\r\n");
  EXPECT_EQ(SdpLine().value(0), "");
}

TEST(SdpSplit, Rules) {
  using list = std::vector<std::string>;
  // Separators at the ends produce no fields, while an empty field between two inner separators is
  // kept.
  EXPECT_EQ(sdp_split(":a::b:", ':'), (list{"a", "", "b"}));
  // With a limit of 2, the rest after the first separator stays whole; an empty remainder is
  // dropped, so "a=" gives only "a".
  EXPECT_EQ(sdp_split("a=b=c", '=', 2), (list{"a", "b=c"}));
  EXPECT_EQ(sdp_split("a=", '=', 2), (list{"a"}));
  EXPECT_EQ(sdp_split("", ';'), list{});
  EXPECT_EQ(substr_after("key=value=x", "=", false), "value=x");
  EXPECT_EQ(substr_after("keyvalue", "=", false), "");
  // When the separator is missing, the third argument picks between "" and the whole input.
  EXPECT_EQ(substr_after("keyvalue", "=", true), "keyvalue");
}

// ---- media queries ----

TEST(SdpQueries, RtpmapChoice) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(kBrowserOffer), 0);
  struct {
    const char* media;
    const char* codec;
    int result;
    const char* encoding;
  } cases[] = {
      {"video", "vp8", 0, "VP8/90000"},
      {"video", "h264", 0, "H264/90000"},
      {"video", "AV1", 0, "AV1/90000"},
      {"audio", "AV1", 0, "opus/48000/2"},  // none matches: the first rtpmap
      {"audio", "", 0, "opus/48000/2"},
      {"audio", "pcma", 0, "PCMA/8000"},
      {"application", "x", 2017, ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(std::string(item.media) + " " + item.codec);
    SdpLine out;
    EXPECT_EQ(sdp.find_rtpmap(item.media, item.codec, out), item.result);
    EXPECT_EQ(out.rtpmap_encoding(), item.encoding);
  }
  SdpParse bare;
  ASSERT_EQ(bare.parse("m=audio 0 RTP/AVP 0\r\na=sendonly\r\n"), 0);
  SdpLine out;
  // A section with no rtpmap line also returns 2017.
  EXPECT_EQ(bare.find_rtpmap("audio", "", out), 2017);
}

TEST(SdpQueries, MatchRtpmapByFormatParameters) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(kBrowserOffer), 0);
  struct {
    const char* codec;
    const char* fmtp;
    int pt;  // 0: no match, out unchanged
  } cases[] = {
      {"H264", "packetization-mode=1", 103},
      {"H264", "packetization-mode=0", 102},
      {"H264", "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1", 103},
      // The offered list shorter than and inside the wanted one.
      {"H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;x-google=1", 103},
      {"H264", "", 102},
      {"H264", "packetization-mode=2", 0},
      {"h264", "", 102},  // encoding names are case-insensitive
      {"VP8", "", 96},
      {"VP8", "x=1", 0},  // its group holds no fmtp line
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(std::string(item.codec) + " " + item.fmtp);
    SdpLine out;
    out.type = "untouched";
    EXPECT_EQ(sdp.match_rtpmap("video", item.codec, item.fmtp, out), 0);
    if (item.pt == 0) {
      EXPECT_EQ(out.type, "untouched");
    } else {
      EXPECT_EQ(out.payload_type(), item.pt);
    }
  }
  SdpLine out;
  // -1 comes only from a section that does not exist.
  EXPECT_EQ(sdp.match_rtpmap("text", "H264", "", out), -1);
  EXPECT_EQ(sdp.match_rtpmap("audio", "opus", "useinbandfec=1;minptime=10", out), 0);
  EXPECT_EQ(out.payload_type(), 111);
}

// Both parameter lists may come from peers (a publisher's fmtp matched in a
// player's offer): long ones must not cost their product.
TEST(SdpQueries, LongParameterListsMatchInLinearTime) {
  std::string offered, wanted;
  // Both lists hold the same 24000 keys in reverse order of each other; comparing every pair would
  // mean 576 million comparisons, which the 10-second bound is there to catch.
  for (int i = 0; i < 24000; ++i) {
    offered += "p" + std::to_string(i) + "=1;";
    wanted += "p" + std::to_string(23999 - i) + "=1;";
  }
  // Keeps the text under `kMaxText` so the parse below is not refused.
  ASSERT_LT(offered.size() + 100, SdpParse::kMaxText);
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " + offered + "\r\n"), 0);
  const auto start = std::chrono::steady_clock::now();
  SdpLine out;
  EXPECT_EQ(sdp.match_rtpmap("video", "H264", wanted, out), 0);
  EXPECT_EQ(out.payload_type(), 96);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SdpQueries, CodecGroups) {
  SdpMedia video = section_of(
      [] {
        SdpParse sdp;
        sdp.parse(kBrowserOffer);
        return sdp;
      }(),
      "video");
  std::deque<std::deque<SdpLine>> groups;
  video.get_codec_groups("H264", groups);
  // A group is an rtpmap line plus the lines up to the next rtpmap. For 102 that is rtpmap,
  // rtcp-fb and fmtp, so 3 lines; the same holds for 103, whose fmtp is the group's third line.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 3u);
  EXPECT_EQ(groups[1].size(), 3u);
  EXPECT_EQ(groups[1][2].value(0), "fmtp:103");
  // The last group runs to the section's end: the ssrc lines join it.
  groups.clear();
  video.get_codec_groups("AV1", groups);
  ASSERT_EQ(groups.size(), 1u);
  // AV1's group is rtpmap:45 plus the ssrc-group line and the three ssrc lines, so 5.
  EXPECT_EQ(groups[0].size(), 5u);

  // An empty "a" line right after a matching rtpmap line is harmless.
  SdpParse odd;
  // The "a= " line between the rtpmap and fmtp lines does not break the group, and the fmtp after
  // it still matches.
  ASSERT_EQ(odd.parse("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na= \r\na=fmtp:96 x=1\r\n"), 0);
  groups.clear();
  odd.media[0].get_codec_groups("H264", groups);
  ASSERT_EQ(groups.size(), 1u);
  SdpLine out;
  EXPECT_EQ(odd.match_rtpmap("video", "H264", "x=1", out), 0);
  EXPECT_EQ(out.payload_type(), 96);
}

TEST(SdpQueries, AttributesAndFormatLines) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(kBrowserOffer), 0);
  SdpLine ufrag;
  EXPECT_EQ(sdp.find_ice_ufrag("video", ufrag), 0);
  EXPECT_EQ(ufrag.attribute_value(), "gS8v");
  SdpLine untouched;
  // A missing section returns -1 and leaves the output line untouched.
  EXPECT_EQ(sdp.find_ice_ufrag("data", untouched), -1);
  EXPECT_TRUE(untouched.type.empty());

  std::deque<SdpLine> rtpmaps;
  EXPECT_EQ(sdp.find_rtpmaps("audio", rtpmaps), 0);
  // The audio section has five rtpmap lines: 111, 63, 9, 0 and 8.
  EXPECT_EQ(rtpmaps.size(), 5u);
  EXPECT_EQ(sdp.find_rtpmaps("data", rtpmaps), -1);

  std::deque<SdpLine> extmaps;
  section_of(sdp, "audio").find_attributes("extmap", extmaps);
  EXPECT_EQ(extmaps.size(), 2u);

  SdpLine fmtp;
  EXPECT_EQ(sdp.find_fmtp("video", 97, fmtp), 0);
  EXPECT_EQ(fmtp.value(1), "apt=96");
  SdpLine none;
  // Payload types 0 and below find no format line but still return 0, with `out` left untouched;
  // only a missing section returns -1.
  EXPECT_EQ(sdp.find_fmtp("video", 0, none), 0);
  EXPECT_TRUE(none.type.empty());
  EXPECT_EQ(sdp.find_fmtp("video", -5, none), 0);
  EXPECT_TRUE(none.type.empty());
  EXPECT_EQ(sdp.find_fmtp("data", 97, none), -1);
}

// Payload type 9 must not pick up the format line of 96 that happens to
// come first: the number has to end where the key does.
TEST(SdpQueries, FormatLineOfAPrefixPayloadType) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("m=audio 0 RTP/AVP 96 9\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
                      "a=rtpmap:9 G722/8000\r\na=fmtp:9 bitrate=64000\r\na=mid:a\r\n"),
            0);
  SdpLine out;
  EXPECT_EQ(sdp.find_fmtp("audio", 9, out), 0);
  EXPECT_EQ(out.value(1), "bitrate=64000");

  SdpLine g722;
  ASSERT_EQ(sdp.find_rtpmap("audio", "g722", g722), 0);
  std::list<SdpMediaInfo> infos;
  // An empty `SdpLine` for video yields only the audio entry.
  EXPECT_EQ(sdp.get_answer_media_infos(g722, SdpLine(), infos), 0);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front().fmtp, "bitrate=64000");
}

TEST(SdpQueries, MediaInfosOfABrowserOffer) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(std::string(kBrowserOffer) + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), 0);
  std::list<SdpMediaInfo> infos;
  EXPECT_EQ(sdp.get_media_infos(infos), 0);
  // Sections without a mid line are left out of the list.
  ASSERT_EQ(infos.size(), 2u);  // the data section has no mid
  const SdpMediaInfo& audio = infos.front();
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.mid, "0");
  // `get_media_infos` leaves `codec` empty but fills the clock rate, payload type and fmtp from
  // the section's first rtpmap, 111 for audio.
  EXPECT_EQ(audio.codec, "");
  EXPECT_EQ(audio.clock_rate, "48000");
  EXPECT_EQ(audio.payload_type, "111");
  EXPECT_EQ(audio.fmtp, "minptime=10;useinbandfec=1");
  // The two audio ssrc lines name the same source, so it is listed once; for video the list keeps
  // 1111 and 2222 in order of first appearance.
  EXPECT_EQ(audio.ssrcs, (std::deque<std::string>{"3735928559"}));
  // `extmap` holds the section's extmap lines re-serialised with CRLF and joined.
  EXPECT_EQ(audio.extmap,
            "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
            "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n");
  const SdpMediaInfo& video = infos.back();
  EXPECT_EQ(video.mid, "1");
  EXPECT_EQ(video.payload_type, "96");
  EXPECT_EQ(video.fmtp, "apt=96");
  EXPECT_EQ(video.ssrcs, (std::deque<std::string>{"1111", "2222"}));

  SdpLine opus, h264;
  ASSERT_EQ(sdp.find_rtpmap("audio", "opus", opus), 0);
  ASSERT_EQ(sdp.match_rtpmap("video", "H264", "packetization-mode=1", h264), 0);
  infos.clear();
  // The answer entries take codec, clock rate, payload type and fmtp from the chosen rtpmap lines,
  // here opus 111 and H264 103.
  EXPECT_EQ(sdp.get_answer_media_infos(opus, h264, infos), 0);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos.front().codec, "opus");
  EXPECT_EQ(infos.front().fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(infos.back().codec, "H264");
  EXPECT_EQ(infos.back().clock_rate, "90000");
  EXPECT_EQ(infos.back().payload_type, "103");
  EXPECT_EQ(infos.back().fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
}

TEST(SdpQueries, MidWithoutColonAndRemoveMedia) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse("m=audio 0 RTP/AVP 0\r\na=xmid\r\nm=audio 0 RTP/AVP 8\r\nm=video 0 RTP/AVP 96\r\n"), 0);
  std::list<SdpMediaInfo> infos;
  sdp.get_media_infos(infos);
  // Only the first section has a line yielding a mid; "a=xmid" has no colon and its whole value is
  // taken. With no rtpmap line, the payload type stays "".
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front().mid, "xmid");
  EXPECT_EQ(infos.front().payload_type, "");
  // Every section with that name goes, both audio sections here.
  sdp.remove_media("audio");
  ASSERT_EQ(sdp.media.size(), 1u);
  EXPECT_EQ(sdp.media[0].name, "video");
}

// ---- parameter sets and AAC configuration ----

TEST(SdpCodecConfig, H264ParameterSets) {
  struct {
    const char* fmtp;
    int result;
    std::string sps, pps;
  } cases[] = {
      {"a=fmtp:96 sprop-parameter-sets=Z0IAH5ZUBQHs,aM48gA==;", 0, base64Decode("Z0IAH5ZUBQHs"),
       base64Decode("aM48gA==")},
      {"a=fmtp:96 sprop-parameter-sets=Z0IAH5ZUBQHs,aM48gA==", 0, base64Decode("Z0IAH5ZUBQHs"),
       base64Decode("aM48gA==")},
      {"a=fmtp:96 packetization-mode=1", 0, "keep", "keep"},
      {"a=sendonly", 0, "keep", "keep"},
      {"a=fmtp:96 sprop-parameter-sets=Z0IAH5ZUBQHs", 0, base64Decode("Z0IAH5ZUBQHs"), ""},
      {"a=fmtp:96 sprop-parameter-sets=!!,**", 0, "", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fmtp);
    SdpParse sdp;
    ASSERT_EQ(sdp.parse(std::string("m=video 0 RTP/AVP 96\r\n") + item.fmtp + "\r\n"), 0);
    video_param_sets sets;
    // "keep" marks fields the call did not write. No sprop parameter, or no fmtp line at all,
    // returns 0 with both fields untouched. A lone SPS empties the PPS, undecodable base64 empties
    // both, and the trailing ';' is optional.
    sets.sps = sets.pps = "keep";
    EXPECT_EQ(sdp.get_h264_sprop(sets), item.result);
    EXPECT_EQ(sets.sps, item.sps);
    EXPECT_EQ(sets.pps, item.pps);
  }
  EXPECT_EQ(bytes({0x67, 0x42, 0x00, 0x1F}), base64Decode("Z0IAH5ZUBQHs").substr(0, 4));
  SdpParse audio_only;
  ASSERT_EQ(audio_only.parse("m=audio 0 RTP/AVP 0\r\n"), 0);
  video_param_sets sets;
  // Without a video section both getters return -1.
  EXPECT_EQ(audio_only.get_h264_sprop(sets), -1);
  EXPECT_EQ(audio_only.get_h265_sprop(sets), -1);
}

TEST(SdpCodecConfig, H265ParameterSetsFromFfmpeg) {
  SdpParse sdp;
  ASSERT_EQ(sdp.parse(kFfmpegH265), 0);
  video_param_sets sets;
  ASSERT_EQ(sdp.get_h265_sprop(sets), 0);
  // NAL unit types 32, 33, 34 in the first byte's bits 1-6.
  ASSERT_FALSE(sets.vps.empty());
  ASSERT_FALSE(sets.sps.empty());
  ASSERT_FALSE(sets.pps.empty());
  // The shift and mask take the 6-bit type field from the first byte of each parameter set.
  EXPECT_EQ((static_cast<uint8_t>(sets.vps[0]) >> 1) & 0x3F, 32);
  EXPECT_EQ((static_cast<uint8_t>(sets.sps[0]) >> 1) & 0x3F, 33);
  EXPECT_EQ((static_cast<uint8_t>(sets.pps[0]) >> 1) & 0x3F, 34);

  SdpParse no_fmtp;
  ASSERT_EQ(no_fmtp.parse("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"), 0);
  // For H.265 a video section with no fmtp line returns -2, unlike H.264 above, which returns 0.
  EXPECT_EQ(no_fmtp.get_h265_sprop(sets), -2);
}

struct aac_case {
  const char* label;
  std::string section;
  int result;
  uint8_t channels;
  uint32_t rate;
  std::string config;  // raw bytes on success
  uint16_t au_bits;
};

// Sentinels "keep" and 7 show which fields each path writes. -2 (no fmtp) still fills channels and
// rate from the rtpmap. -3 (missing or bad config) leaves the raw config text and keeps 7 for the
// AU header bits. On success those bits are sizelength plus indexlength (13 + 3 = 16), 0 when
// absent, and 65535 at most. A missing channel field gives 1; channels saturate at 255 and the
// rate at 2147483647.
TEST(SdpCodecConfig, AacConfiguration) {
  const std::string m = "m=audio 0 RTP/AVP 97\r\n";
  const aac_case cases[] = {
      {"ffmpeg, one value", std::string(kFfmpegH264Aac), 0, 2, 48000, bytes({0x11, 0x90}), 16},
      {"config=1190", m + "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 config=1190\r\n", 0, 2, 44100,
       bytes({0x11, 0x90}), 0},
      {"config=121056 keeps two bytes", m + "a=rtpmap:97 MPEG4-GENERIC/44100\r\na=fmtp:97 config=121056\r\n", 0,
       1, 44100, bytes({0x12, 0x10}), 0},
      {"config=119 too short", m + "a=rtpmap:97 MPEG4-GENERIC/44100\r\na=fmtp:97 config=119\r\n", -3, 1, 44100,
       "119", 7},
      {"no config at all", m + "a=fmtp:97 mode=AAC-hbr\r\n", -3, 0, 0, "", 7},
      {"config not hexadecimal", m + "a=fmtp:97 config=zz10\r\n", -3, 0, 0, "zz10", 7},
      {"no fmtp", m + "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n", -2, 1, 16000, "keep", 7},
      {"lower-case encoding is read", m + "a=rtpmap:97 mpeg4-generic/16000/1\r\na=fmtp:97 config=1408\r\n",
       0, 1, 16000, bytes({0x14, 0x08}), 0},
      {"mixed-case encoding is read", m + "a=rtpmap:97 Mpeg4-Generic/32000/2\r\na=fmtp:97 config=1290\r\n",
       0, 2, 32000, bytes({0x12, 0x90}), 0},
      // The usual blank-separated parameters: both lengths count.
      {"separate values",
       m + "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; "
           "sizelength=13; indexlength=3; indexdeltalength=3; config=1210\r\n",
       0, 2, 44100, bytes({0x12, 0x10}), 16},
      {"huge numbers saturate",
       m + "a=rtpmap:97 MPEG4-GENERIC/99999999999/300\r\na=fmtp:97 sizelength=99999999;config=1210\r\n", 0,
       255, 2147483647, bytes({0x12, 0x10}), 65535},
  };
  for (const aac_case& item : cases) {
    SCOPED_TRACE(item.label);
    SdpParse sdp;
    ASSERT_EQ(sdp.parse(item.section), 0);
    audio_info info;
    info.text = "keep";
    info.au_header_bits = 7;
    EXPECT_EQ(sdp.get_aac_config(info), item.result);
    EXPECT_EQ(info.channels, item.channels);
    EXPECT_EQ(info.sample_rate, item.rate);
    EXPECT_EQ(info.text, item.config);
    EXPECT_EQ(info.au_header_bits, item.au_bits);
  }
  SdpParse video_only;
  ASSERT_EQ(video_only.parse(kFfmpegH265), 0);
  audio_info info;
  // A description without an audio section returns -1.
  EXPECT_EQ(video_only.get_aac_config(info), -1);
}

// ---- builders ----

const std::string kSps = bytes({0x67, 0x42, 0xE0, 0x1F, 0x8D, 0x68, 0x05, 0x00});
const std::string kPps = bytes({0x68, 0xCE, 0x3C, 0x80});

TEST(SdpBuilder, Helpers) {
  // The profile-level-id is the hex of the three bytes after the first: 42 E0 1F gives "42E01F". A
  // 3-byte input is too short and gives "".
  EXPECT_EQ(sdp_h264_profile_level_id(kSps), "42E01F");
  EXPECT_EQ(sdp_h264_profile_level_id(bytes({0x67, 0x42, 0xE0})), "");
  // The first two bytes are skipped and the rest is written as hex, so AF 00 12 10 gives "1210";
  // three bytes give "".
  EXPECT_EQ(sdp_aac_config_hex(bytes({0xAF, 0x00, 0x12, 0x10})), "1210");
  EXPECT_EQ(sdp_aac_config_hex(bytes({0xAF, 0x00, 0x12})), "");
  video_param_sets sets;
  sets.sps = kSps;
  sets.pps = kPps;
  EXPECT_EQ(sdp_h264_sprop_sets(sets), base64Encode(kSps) + "," + base64Encode(kPps) + ";");
}

TEST(SdpBuilder, H264AndAacDescription) {
  SdpParse sdp;
  // `false` selects IPv4; the o= line always names loopback, and only c= carries the given
  // address.
  sdp.build_session("192.0.2.7", false);
  EXPECT_EQ(sdp.to_string(), "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Corvane\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n");

  audio_info audio;
  audio.channels = 2;
  audio.sample_rate = 44100;
  audio.text = sdp_aac_config_hex(bytes({0xAF, 0x00, 0x12, 0x10}));
  video_param_sets sets;
  sets.sps = kSps;
  sets.pps = kPps;
  // Audio first: video still comes out first.
  sdp.add_aac_track(97, audio);
  // Video is written before audio whatever the call order, and a=control numbers follow that
  // order: streamid=0 for video, 1 for audio.
  sdp.add_h264_track(96, sets);
  const std::string expected =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Corvane\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; profile-level-id=42E01F; sprop-parameter-sets=" +
      base64Encode(kSps) + "," + base64Encode(kPps) +
      ";\r\n"
      "a=control:streamid=0\r\n"
      "m=audio 0 RTP/AVP 97\r\n"
      "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
      "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
      "indexdeltalength=3; config=1210\r\n"
      "a=control:streamid=1\r\n";
  EXPECT_EQ(sdp.to_string(), expected);

  // What the server writes, its own parser reads back.
  SdpParse back;
  ASSERT_EQ(back.parse(sdp.to_string()), 0);
  video_param_sets read;
  ASSERT_EQ(back.get_h264_sprop(read), 0);
  EXPECT_EQ(read.sps, kSps);
  EXPECT_EQ(read.pps, kPps);
  audio_info read_audio;
  ASSERT_EQ(back.get_aac_config(read_audio), 0);
  EXPECT_EQ(read_audio.text, bytes({0x12, 0x10}));
  EXPECT_EQ(read_audio.channels, 2);
  EXPECT_EQ(read_audio.sample_rate, 44100u);
  // 16 is sizelength=13 plus indexlength=3 from the fixed AAC fmtp line the builder writes.
  EXPECT_EQ(read_audio.au_header_bits, 16);
  SdpLine rtpmap;
  ASSERT_EQ(back.find_rtpmap("video", "h264", rtpmap), 0);
  EXPECT_EQ(rtpmap.payload_type(), 96);
}

TEST(SdpBuilder, TracksReplaceEachOther) {
  SdpParse sdp;
  // `true` selects IPv6: o= names ::1, and c= carries the address as given.
  sdp.build_session("::ffff:10.1.1.1", true);
  video_param_sets sets;
  sets.sps = kSps;
  sets.pps = kPps;
  sets.vps = bytes({0x40, 0x01, 0x0C});
  sdp.add_g711_track(8);
  sdp.add_h264_track(96, sets);
  sdp.add_h264_track(96, sets);
  sdp.add_h265_track(98, sets);
  sdp.add_g711_track(0);
  // A description holds at most one video and one audio section: each add replaces the earlier one
  // of its kind, H.265 over H.264 and G.711 type 0 over 8.
  ASSERT_EQ(sdp.media.size(), 2u);
  EXPECT_EQ(sdp.media[0].name, "video");
  EXPECT_EQ(sdp.media[1].name, "audio");
  // A G.711 section carries no rtpmap or fmtp line, only its control line.
  EXPECT_EQ(sdp.media[1].to_string(), "m=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n");
  // `lines[2]` is the fmtp line after m= and rtpmap; for H.265 its parameters are separated by ";
  // " with no trailing ';'.
  EXPECT_EQ(sdp.media[0].lines[2].to_string(), "a=fmtp:98 sprop-vps=" + base64Encode(sets.vps) + "; sprop-sps=" +
                                                   base64Encode(kSps) + "; sprop-pps=" + base64Encode(kPps) +
                                                   "\r\n");
  const std::string text = sdp.to_string();
  // Equal positions prove the first o= line is the IPv6 loopback one.
  EXPECT_EQ(text.find("o=- 0 0 IN IP6 ::1\r\n"), text.find("o="));
  EXPECT_NE(text.find("c=IN IP6 ::ffff:10.1.1.1\r\n"), std::string::npos);

  SdpParse back;
  ASSERT_EQ(back.parse(text), 0);
  video_param_sets read;
  ASSERT_EQ(back.get_h265_sprop(read), 0);
  EXPECT_EQ(read.vps, sets.vps);
  EXPECT_EQ(read.sps, kSps);
  EXPECT_EQ(read.pps, kPps);
}

TEST(SdpBuilder, ShortInputsGiveEmptyValues) {
  SdpParse sdp;
  video_param_sets sets;
  sets.sps = bytes({0x67});
  sdp.add_h264_track(96, sets);
  audio_info audio;
  audio.text = sdp_aac_config_hex("\xAF");
  sdp.add_aac_track(97, audio);
  const std::string text = sdp.to_string();
  // A one-byte SPS gives an empty profile-level-id, and a one-byte AAC input gives an empty
  // config; both are still written.
  EXPECT_NE(text.find(" profile-level-id=; "), std::string::npos);
  EXPECT_NE(text.find(" config=\r\n"), std::string::npos);
  SdpParse back;
  ASSERT_EQ(back.parse(text), 0);
  audio_info read;
  // The empty config is refused on reading back with -3.
  EXPECT_EQ(back.get_aac_config(read), -3);
}

// ---- a live peer ----

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // Returns "" when the pipe cannot be opened. The exit status from `pclose` is ignored, so a
  // failed command shows only as missing output.
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// ffmpeg describes a clip it made as it would in an RTSP ANNOUNCE; what we
// read back out of that description must be the clip's real configuration.
TEST(SdpPeer, FfmpegAnnounceDescription) {
  // "command -v" prints the program's path only when it is found.
  if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg not installed";
  char folder[] = "/tmp/velmora_sdp_XXXXXX";
  // `mkdtemp` replaces the trailing X's in `folder` itself, which is why a writable char array is
  // used.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string clip = dir + "/clip.mp4";
  const std::string description = dir + "/clip.sdp";
  // Each ffmpeg run has a 60-second timeout and stderr merged into the captured output. This one
  // makes a 0.2-second 320x240 H.264 and stereo 48 kHz AAC clip.
  run("timeout 60 ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 "
      "-f lavfi -i sine=sample_rate=48000 -c:v libx264 -c:a aac -ac 2 -t 0.2 " +
      clip + " 2>&1");
  // The RTP streams go to /dev/null; only the description written by `-sdp_file` is kept.
  run("timeout 60 ffmpeg -nostdin -y -hide_banner -loglevel error -i " + clip +
      " -map 0:v -c copy -f rtp /dev/null -map 0:a -c copy -f rtp /dev/null -sdp_file " + description + " 2>&1");
  std::ifstream file(description);
  std::stringstream text;
  text << file.rdbuf();
  // The folder is removed before any ASSERT can end the test early.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(text.str().empty()) << "ffmpeg wrote no description";

  SdpParse sdp;
  // ffmpeg ends its file with one line break: nothing is left over.
  ASSERT_EQ(sdp.parse(text.str()), 0);
  SdpLine rtpmap;
  ASSERT_EQ(sdp.find_rtpmap("video", "h264", rtpmap), 0);
  EXPECT_EQ(rtpmap.codec_name(), "H264");
  video_param_sets sets;
  ASSERT_EQ(sdp.get_h264_sprop(sets), 0);
  ASSERT_GE(sets.sps.size(), 4u);
  ASSERT_FALSE(sets.pps.empty());
  // The low five bits of a NAL header give its type: 7 for SPS, 8 for PPS.
  EXPECT_EQ(sets.sps[0] & 0x1F, 7);
  EXPECT_EQ(sets.pps[0] & 0x1F, 8);
  int32_t width = 0, height = 0, fps = 0;
  ASSERT_TRUE(h264_parse_sps_size_fps(true, sets.sps, width, height, fps));
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  // ffmpeg's own profile-level-id agrees with ours from the same SPS.
  SdpLine fmtp;
  ASSERT_EQ(sdp.find_fmtp("video", rtpmap.payload_type(), fmtp), 0);
  EXPECT_NE(fmtp.to_string().find("profile-level-id=" + sdp_h264_profile_level_id(sets.sps)), std::string::npos);

  audio_info audio;
  ASSERT_EQ(sdp.get_aac_config(audio), 0);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.sample_rate, 48000u);
  EXPECT_EQ(audio.au_header_bits, 16);
  audio_info from_config;
  // The config from the description is prefixed with AF 00 to form the input
  // `aac_parse_flv_config` takes; `sdp_aac_config_hex` strips the same two bytes.
  ASSERT_TRUE(aac_parse_flv_config(bytes({0xAF, 0x00}) + audio.text, from_config));
  EXPECT_EQ(from_config.channels, 2);
  EXPECT_EQ(from_config.sample_rate, 48000u);
}

}  // namespace
