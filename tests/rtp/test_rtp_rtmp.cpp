// RTP to RTMP conversion: sequence headers, FLV header records and the
// millisecond times of AAC, G.711, H.264 and H.265 frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "rtp/rtp_rtmp.h"

namespace {

using Brennick::RTP_RTMP;
using Brennick::udp_event;

struct audio_out {
  rtmp_audio_hdr header;
  std::string data;
};
struct video_out {
  rtmp_video_hdr header;
  std::string data;
};

struct harness {
  RTP_RTMP converter;
  std::vector<audio_out> audio;
  std::vector<video_out> video;
  int released = 0;
  uint16_t seq = 100;

  harness() {
    converter.release = [this](udp_event* e) {
      ++released;
      delete e;
    };
    converter.set_frame_callbacks(
        [this](const uint8_t* d, uint32_t n, const rtmp_audio_hdr& h) {
          audio.push_back({h, std::string(reinterpret_cast<const char*>(d), n)});
          return 0;
        },
        [this](const uint8_t* d, uint32_t n, const rtmp_video_hdr& h) {
          video.push_back({h, std::string(reinterpret_cast<const char*>(d), n)});
          return 0;
        });
  }

  bool send(uint8_t payload_type, uint32_t ts, const std::string& payload, uint32_t ssrc = 0x11223344) {
    udp_event* e = Brennick::new_udp_event();
    const uint8_t head[12] = {0x80, payload_type, uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                              uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    ++seq;
    std::memcpy(e->data, head, 12);
    std::memcpy(e->data + 12, payload.data(), payload.size());
    e->length = uint16_t(12 + payload.size());
    e->worker = Brennick::rtp_no_pool;
    return converter.input(e);
  }
};

// RFC 3640 packet with 16-bit AU headers (13-bit size, 3-bit index).
std::string aac_payload(const std::vector<std::string>& units) {
  std::string p;
  const uint16_t header_bits = uint16_t(units.size() * 16);
  p.push_back(char(header_bits >> 8));
  p.push_back(char(header_bits));
  for (const auto& u : units) {
    const uint16_t h = uint16_t(u.size() << 3);
    p.push_back(char(h >> 8));
    p.push_back(char(h));
  }
  for (const auto& u : units) p += u;
  return p;
}

audio_info aac_info(uint32_t rate) {
  audio_info info;
  info.sample_rate = rate;
  info.channels = 2;
  info.au_header_bits = 16;
  info.text = std::string("\x11\x90", 2);
  return info;
}

TEST(RTP_RTMP, AacSequenceHeaderThenFramesWithRoundedAuOffsets) {
  harness h;
  h.converter.set_aac(97, aac_info(48000));
  ASSERT_TRUE(h.send(97, 1000, aac_payload({"a"})));
  ASSERT_EQ(h.audio.size(), 1u);  // the sequence header comes with the first packet
  EXPECT_EQ(h.audio[0].data, std::string("\x11\x90", 2));
  EXPECT_EQ(h.audio[0].header.sound_format, 10);
  EXPECT_EQ(h.audio[0].header.sound_rate, 3);
  EXPECT_EQ(h.audio[0].header.sound_size, 1);
  EXPECT_EQ(h.audio[0].header.sound_type, 1);
  EXPECT_EQ(h.audio[0].header.aac_packet_type, 0);

  ASSERT_TRUE(h.send(97, 1000 + 4800, aac_payload({"b1", "b2", "b3"})));
  for (uint32_t i = 2; i < 8; ++i) ASSERT_TRUE(h.send(97, 1000 + 4800 * i, aac_payload({"t"})));
  std::vector<int64_t> times;
  std::vector<std::string> data;
  for (size_t i = 1; i < h.audio.size(); ++i) {
    EXPECT_EQ(h.audio[i].header.aac_packet_type, 1);
    EXPECT_EQ(h.audio[i].header.pts, h.audio[i].header.dts);
    times.push_back(h.audio[i].header.dts);
    data.push_back(h.audio[i].data);
  }
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(data[0], "a");
  EXPECT_EQ(times[0], 0);
  EXPECT_EQ(std::vector<int64_t>(times.begin() + 1, times.begin() + 4), (std::vector<int64_t>{100, 121, 143}));
  EXPECT_EQ(std::vector<std::string>(data.begin() + 1, data.begin() + 4),
            (std::vector<std::string>{"b1", "b2", "b3"}));
}

TEST(RTP_RTMP, AacAt44100UsesTheTenOver441Scale) {
  harness h;
  h.converter.set_aac(97, aac_info(44100));
  for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(h.send(97, 441 * 100 * i, aac_payload({"x", "y"})));
  ASSERT_GE(h.audio.size(), 5u);
  // r = 44100 -> 1000 ms; the second AU of a packet is 23 ms later.
  EXPECT_EQ(h.audio[3].header.dts, 1000);
  EXPECT_EQ(h.audio[4].header.dts, 1023);
}

// FLV can name only four rates; AAC players read the real one from the
// AudioSpecificConfig, so any rate goes as index 3 with its own clock.
TEST(RTP_RTMP, AacAtRatesFlvCannotNameGoesAsIndexThree) {
  for (uint32_t rate : {32000u, 16000u, 8000u, 96000u}) {
    harness h;
    h.converter.set_aac(97, aac_info(rate));
    for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(h.send(97, rate * i, aac_payload({"a"}))) << rate;
    ASSERT_GE(h.audio.size(), 4u) << rate;
    EXPECT_EQ(h.audio[0].header.aac_packet_type, 0);
    EXPECT_EQ(h.audio[0].data, std::string("\x11\x90", 2));
    for (const auto& a : h.audio) EXPECT_EQ(a.header.sound_rate, 3) << rate;
    EXPECT_EQ(h.audio[2].header.dts, 1000) << rate;  // one second of samples later
    EXPECT_EQ(h.audio[3].header.dts, 2000) << rate;
  }
  harness none;
  none.converter.set_aac(97, aac_info(0));  // no rate at all: refused
  EXPECT_FALSE(none.send(97, 0, aac_payload({"a"})));
  EXPECT_EQ(none.released, 1);
}

TEST(RTP_RTMP, G711FormatsAndTimes) {
  struct g711_case {
    int32_t payload_type;
    uint8_t flv_format;
  };
  for (const g711_case c : {g711_case{8, 7}, g711_case{0, 8}}) {
    harness h;
    h.converter.set_g711(c.payload_type);
    for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(h.send(uint8_t(c.payload_type), 5000 + 160 * i, "pcm"));
    ASSERT_GE(h.audio.size(), 3u) << c.payload_type;
    for (size_t i = 0; i < h.audio.size(); ++i) {
      EXPECT_EQ(h.audio[i].header.sound_format, c.flv_format);
      EXPECT_EQ(h.audio[i].header.sound_type, 0);
      EXPECT_EQ(h.audio[i].header.dts, int64_t(20 * i));  // 160 samples at 8 kHz
      EXPECT_EQ(h.audio[i].data, "pcm");
    }
  }
}

TEST(RTP_RTMP, PacketsOfOtherPayloadTypesAreReturned) {
  harness h;
  h.converter.set_g711(8);
  EXPECT_FALSE(h.send(0, 0, "mu-law is not configured"));
  EXPECT_FALSE(h.send(96, 0, "no video configured"));
  EXPECT_EQ(h.released, 2);
  EXPECT_FALSE(h.converter.has_audio_stream());
  EXPECT_FALSE(h.converter.has_video_stream());
}

// H.264 NAL units: slice headers with first_mb_in_slice 0 and the slice type.
const std::string kSps("\x67\x64\x00\x1f\xac", 5);  // profile 100
const std::string kSpsBaseline("\x67\x42\x00\x1f\xac", 5);
const std::string kPps("\x68\xee\x3c\x80", 4);
const std::string kIdr("\x65\xb8\x00\x11", 4);  // I slice
const std::string kP("\x41\xc0\x00\x22", 4);
const std::string kB("\x01\xa0\x00\x33", 4);

std::string length_prefixed(const std::string& nal) {
  const uint32_t n = uint32_t(nal.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + nal;
}

video_param_sets sets_of(const std::string& sps, const std::string& pps) {
  video_param_sets s;
  s.sps = sps;
  s.pps = pps;
  return s;
}

// Frames in decode order at 25 fps; trailing frames push them out of the
// receive queue.
void send_ipb(harness& h) {
  ASSERT_TRUE(h.send(96, 90000, kIdr));
  ASSERT_TRUE(h.send(96, 90000 + 10800, kP));
  ASSERT_TRUE(h.send(96, 90000 + 3600, kB));
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(h.send(96, 90000 + 20000 + 3600 * i, kP));
}

TEST(RTP_RTMP, H264DecodeTimesFollowTheReferenceFrames) {
  harness h;
  h.converter.set_h264(96, sets_of(kSps, kPps));
  EXPECT_EQ(h.converter.profile(), 100);
  EXPECT_EQ(h.converter.frame_rate(), 25);
  send_ipb(h);
  ASSERT_GE(h.video.size(), 4u);
  EXPECT_EQ(h.video[0].header.packet_type, 0);
  EXPECT_EQ(h.video[0].header.frame_type, 1);
  EXPECT_EQ(h.video[0].header.codec_id, 7);
  std::string avcc;
  h264_build_avcc(kSps, kPps, avcc);
  EXPECT_EQ(h.video[0].data, avcc);

  struct expected {
    uint8_t frame_type;
    int64_t pts, dts;
    std::string nal;
  };
  // Presentation times carry a two-frame delay (80 ms at 25 fps) so that
  // decode times can start at 0 and never pass them.
  const std::vector<expected> want = {{1, 80, 0, kIdr}, {2, 200, 40, kP}, {2, 120, 80, kB}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = h.video[i + 1];
    EXPECT_EQ(got.header.packet_type, 1) << i;
    EXPECT_EQ(got.header.frame_type, want[i].frame_type) << i;
    EXPECT_EQ(got.header.pts, want[i].pts) << i;
    EXPECT_EQ(got.header.dts, want[i].dts) << i;
    EXPECT_EQ(got.data, length_prefixed(want[i].nal)) << i;
  }
}

TEST(RTP_RTMP, H264BaselinePFramesDecodeAtTheirPresentationTime) {
  harness h;
  h.converter.set_h264(96, sets_of(kSpsBaseline, kPps));
  ASSERT_TRUE(h.send(96, 0, kIdr));
  for (uint32_t i = 1; i < 6; ++i) ASSERT_TRUE(h.send(96, 3600 * i, kP));
  ASSERT_GE(h.video.size(), 4u);
  for (size_t i = 1; i < h.video.size(); ++i) EXPECT_EQ(h.video[i].header.pts, h.video[i].header.dts) << i;
  EXPECT_EQ(h.video[2].header.dts, 40);
}

TEST(RTP_RTMP, InBandParameterSetsGiveOneConfigurationThenAKeyFrameOfTheIdrOnly) {
  harness h;
  h.converter.set_h264(96, video_param_sets{});
  // SPS, PPS and IDR as three single-NAL packets of one access unit.
  ASSERT_TRUE(h.send(96, 0, kSps));
  ASSERT_TRUE(h.send(96, 0, kPps));
  ASSERT_TRUE(h.send(96, 0, kIdr));
  for (uint32_t i = 1; i < 6; ++i) ASSERT_TRUE(h.send(96, 3600 * i, kP));
  ASSERT_GE(h.video.size(), 3u);
  EXPECT_EQ(h.video[0].header.packet_type, 0);
  EXPECT_EQ(h.video[1].header.frame_type, 1);
  EXPECT_EQ(h.video[1].data, length_prefixed(kIdr));
  int configurations = 0;
  for (const auto& v : h.video) configurations += v.header.packet_type == 0 ? 1 : 0;
  EXPECT_EQ(configurations, 1);
  EXPECT_EQ(h.converter.param_sets().sps, kSps);
}

TEST(RTP_RTMP, NoParameterSetsMeansNoVideo) {
  harness h;
  h.converter.set_h264(96, video_param_sets{});
  send_ipb(h);
  EXPECT_TRUE(h.video.empty());
}

TEST(RTP_RTMP, ResetRestartsClocksAndSequenceHeaders) {
  harness h;
  h.converter.set_aac(97, aac_info(48000));
  h.converter.set_h264(96, sets_of(kSps, kPps));
  send_ipb(h);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(h.send(97, 7777 + 960 * i, aac_payload({"a"})));
  ASSERT_FALSE(h.video.empty());
  ASSERT_FALSE(h.audio.empty());

  h.converter.reset();
  EXPECT_FALSE(h.converter.has_video_stream());
  EXPECT_EQ(h.converter.param_sets().sps, kSps);  // learnt sets survive
  h.video.clear();
  h.audio.clear();
  h.converter.set_aac(97, aac_info(48000));
  h.converter.set_h264(96, sets_of(kSps, kPps));
  ASSERT_TRUE(h.send(96, 500000, kIdr));
  for (uint32_t i = 1; i < 5; ++i) ASSERT_TRUE(h.send(96, 500000 + 3600 * i, kP));
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(h.send(97, 123456 + 960 * i, aac_payload({"a"})));
  ASSERT_GE(h.video.size(), 2u);
  EXPECT_EQ(h.video[0].header.packet_type, 0);
  EXPECT_EQ(h.video[1].header.dts, 0);
  ASSERT_GE(h.audio.size(), 2u);
  EXPECT_EQ(h.audio[0].header.aac_packet_type, 0);
  EXPECT_EQ(h.audio[1].header.dts, 80);  // the same delay as the video's presentation
}

// Decode order of a default x264 GOP (three B-frames, B-pyramid) at 25 fps:
// I0 P4 B2 b1 b3 P8 B6 b5 b7 ... in frame units of 3600.
TEST(RTP_RTMP, BFrameDecodeTimesRiseStrictlyAndNeverPassPresentation) {
  harness h;
  h.converter.set_h264(96, sets_of(kSps, kPps));
  const int order[] = {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11, 16, 14, 13, 15, 20, 18, 17, 19};
  for (int frame : order) {
    const bool b = frame % 4 != 0;
    ASSERT_TRUE(h.send(96, 1000 + uint32_t(frame) * 3600, frame == 0 ? kIdr : b ? kB : kP));
  }
  ASSERT_GE(h.video.size(), 15u);
  int64_t last_dts = -1;
  for (size_t i = 1; i < h.video.size(); ++i) {
    const auto& v = h.video[i].header;
    EXPECT_GT(v.dts, last_dts) << i;
    EXPECT_LE(v.dts, v.pts) << i;
    last_dts = v.dts;
  }
  // Presentation order is kept: frame n is shown at n * 40 ms plus the delay.
  for (size_t i = 1; i < h.video.size(); ++i) EXPECT_EQ(h.video[i].header.pts, order[i - 1] * 40 + 80) << i;
}

// After 2^32 ticks (13 h 15 min at 90 kHz) the 32-bit difference to the
// first timestamp starts again at 0; the times must go on rising.
TEST(RTP_RTMP, TimesKeepRisingPastThirteenHours) {
  harness h;
  h.converter.set_h264(96, sets_of(kSpsBaseline, kPps));
  const uint32_t step = 0x40000000u;  // a quarter of the clock's range
  ASSERT_TRUE(h.send(96, 7, kIdr));
  for (uint32_t k = 1; k < 10; ++k) ASSERT_TRUE(h.send(96, 7 + k * step, kP));
  ASSERT_GE(h.video.size(), 8u);
  for (size_t i = 1; i < h.video.size(); ++i) {
    EXPECT_EQ(h.video[i].header.pts, int64_t(i - 1) * int64_t(step) / 90) << i;
    EXPECT_EQ(h.video[i].header.dts, h.video[i].header.pts) << i;
  }
}

// H.265: VPS, SPS and PPS from a real encoder are not needed for the clock
// rules; the parser sees only slice headers it can read.
TEST(RTP_RTMP, H265WaitsForAllThreeParameterSetsAndUsesTheConfiguredCodecId) {
  harness h;
  h.converter.set_video_payload(98, Brennick::rtp_kind_h265);
  const std::string idr("\x26\x01\xaf\x00", 4);    // IDR_W_RADL (19)
  const std::string trail("\x02\x01\xd0\x00", 4);  // TRAIL_R (1)
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(h.send(98, 3600 * i, i == 0 ? idr : trail));
  EXPECT_TRUE(h.video.empty());  // no VPS/SPS/PPS yet

  const std::string vps("\x40\x01\x0c\x01", 4), sps("\x42\x01\x01\x01", 4), pps("\x44\x01\xc1\x72", 4);
  uint32_t ts = 90000;
  for (const auto& unit : {vps, sps, pps, idr}) ASSERT_TRUE(h.send(98, ts, unit));
  for (uint32_t i = 1; i < 5; ++i) ASSERT_TRUE(h.send(98, ts + 3600 * i, trail));
  ASSERT_FALSE(h.video.empty());
  const auto& key = h.video.size() > 1 ? h.video[1] : h.video[0];
  for (const auto& v : h.video) EXPECT_EQ(v.header.codec_id, g_rtmp_config.codech265);
  EXPECT_EQ(key.header.frame_type, 1);
  // Units before the last missing parameter set are dropped; from then on
  // every unit, parameter sets included, is part of the frame.
  EXPECT_EQ(key.data, length_prefixed(pps) + length_prefixed(idr));
  EXPECT_EQ(h.video[0].header.packet_type, 0);
}

}  // namespace
