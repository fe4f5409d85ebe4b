// Codec wrappers driven with real clips made by the ffmpeg tool: AAC through
// the decoder, resampler and Opus encoder, H.264 through the decoder and VP8
// encoder. The output is decoded back by libavcodec's own decoders; codec
// changes, closed wrappers and garbage input are checked not to break them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "rtc/ffmpeg_decoders.h"
#include "rtc/ffmpeg_encoders.h"
#include "rtc/ffmpeg_swr.h"
#include "rtc/vp8_transcoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds a fresh directory made by mkdtemp under /tmp; path stays empty when creation fails, which
// the fixture's SetUp turns into a failed assertion, and the destructor then has nothing to
// remove.
struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp rewrites the trailing six X characters in place, so the template has to be a
    // writable array rather than a string literal.
    char name[] = "/tmp/velmora-codecs-XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~temp_dir() {
    // Removes the whole tree, clips included, through the shell when the test object goes away.
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

// True only when the shell command exits with status zero; the version text and any error output
// are thrown away.
bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg with the caller's input and codec arguments placed before the output file, and -y so
// a rerun overwrites. Returns the whole file as bytes, or an empty vector when ffmpeg fails, so
// the callers' size assertions catch a clip that was never made.
bytes make_clip(const std::string& dir, const std::string& name, const std::string& args) {
  std::string file = dir + "/" + name;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + file + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw access units of an ADTS stream, and the AudioSpecificConfig of its
// first header.
struct adts_units {
  // Each unit is the frame payload with its ADTS header and optional CRC removed.
  std::vector<bytes> units;
  // Two bytes, filled from the first header only.
  bytes asc;
};

// Walks the stream frame by frame using each header's length. It stops at the first position
// without a sync word, or whose length is shorter than its own header or runs past the end, so
// trailing junk shortens the list instead of failing.
adts_units split_adts(const bytes& s) {
  adts_units out;
  size_t i = 0;
  while (i + 7 <= s.size()) {
    if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0) break;
    // A protection_absent bit of zero means a two-byte CRC follows the seven header bytes, making
    // the header nine bytes.
    bool crc = (s[i + 1] & 1) == 0;
    // The 13-bit frame length counts the header too and spans bytes 3 to 5; for example byte 3 low
    // bits 0, byte 4 = 0x2E and byte 5 = 0x60 give 368 + 3 = 371 bytes.
    size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
    size_t head = crc ? 9 : 7;
    if (len < head || i + len > s.size()) break;
    // Only the first frame's configuration is kept; later headers are not compared against it.
    if (out.asc.empty()) {
      // The ADTS profile field holds the audio object type minus one, so AAC LC (profile 1)
      // becomes object type 2.
      int object = (s[i + 2] >> 6) + 1;
      int rate_index = (s[i + 2] >> 2) & 0xF;
      // The three-bit channel configuration is split: its top bit is the last bit of byte 2 and
      // its other two bits are the top of byte 3.
      int channels = ((s[i + 2] & 1) << 2) | (s[i + 3] >> 6);
      // Packs five bits of object type, four of rate index and four of channel configuration,
      // leaving the last three bits zero; object 2, index 4 (44100 Hz) and 2 channels give 0x12
      // 0x10.
      out.asc = {static_cast<uint8_t>((object << 3) | (rate_index >> 1)),
                 static_cast<uint8_t>(((rate_index & 1) << 7) | (channels << 3))};
    }
    // The unit starts after the header, so the decoder is handed raw AAC without any ADTS framing.
    out.units.emplace_back(s.begin() + i + head, s.begin() + i + len);
    i += len;
  }
  return out;
}

// Access units of an Annex-B stream whose every unit starts with a delimiter.
std::vector<bytes> split_on_aud(const bytes& s) {
  // Only four-byte start codes followed by NAL type 9 count as unit boundaries; the i + 4 bound
  // keeps s[i + 4] inside the stream. Bytes before the first delimiter belong to no unit and are
  // dropped.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The last unit runs to the end of the stream.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + starts[k], s.begin() + end);
  }
  return units;
}

// Decodes packets with libavcodec's decoder for `id`, calling fn per frame.
template <typename Fn>
int decode_back(AVCodecID id, const std::vector<bytes>& packets, Fn fn) {
  // Returns -1 when libavcodec has no decoder for the id or cannot open it; otherwise the number
  // of frames handed to fn.
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // The Opus decoder is given 48 kHz stereo before opening, matching the encoder under test.
  if (id == AV_CODEC_ID_OPUS) {
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
  }
  // avcodec_free_context releases the context on this early exit, as on the normal one.
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int count = 0;
  // Drains every frame that is ready after each send, unreferencing each before the next receive
  // reuses the same AVFrame.
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      fn(frame);
      ++count;
      av_frame_unref(frame);
    }
  };
  for (const bytes& p : packets) {
    // The packet points straight into the vector without copying; const_cast is needed only
    // because AVPacket's data field is not const.
    pkt->data = const_cast<uint8_t*>(p.data());
    pkt->size = static_cast<int>(p.size());
    // A rejected packet drops the count to -1000; frames decoded afterwards still add to it, so
    // any rejection leaves a result far below any count the tests compare against.
    if (avcodec_send_packet(ctx, pkt) < 0) count = -1000;
    take();
  }
  // A null packet puts the decoder into draining mode, so frames it still holds come out in the
  // final take.
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return count;
}

// Owned copy of a packet's bytes, timestamps and key flag, so the record stays valid after the
// callback returns.
struct packet_copy {
  bytes data;
  int64_t pts;
  int64_t dts;
  bool key;
};

// The returned callback captures the vector by reference; the vector must outlive every call made
// through it.
std::function<void(AVPacket*)> collect(std::vector<packet_copy>& into) {
  return [&into](AVPacket* p) {
    into.push_back({bytes(p->data, p->data + p->size), p->pts, p->dts,
                    (p->flags & AV_PKT_FLAG_KEY) != 0});
  };
}

// Keeps only the bytes, as decode_back expects.
std::vector<bytes> payloads(const std::vector<packet_copy>& v) {
  std::vector<bytes> out;
  for (const auto& p : v) out.push_back(p.data);
  return out;
}

// Tests in this fixture are skipped when ffmpeg is missing, and need the temporary directory for
// their clips.
class FFmpegCodecs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
    ASSERT_FALSE(dir.path.empty());
  }
  temp_dir dir;
};

// AAC 44100 Hz stereo -> PCM -> 48000 Hz float -> Opus, then Opus decoded
// back still carries the 440 Hz tone.
TEST_F(FFmpegCodecs, AacToOpusChainKeepsCountsTimestampsAndTone) {
  // Two seconds at 44100 Hz is 88200 samples, about 86 AAC frames of 1024 samples each, hence the
  // check for more than 80 units.
  adts_units aac = split_adts(make_clip(
      dir.path, "tone.aac", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 "
                            "-c:a aac -b:a 128k -f adts"));
  ASSERT_GT(aac.units.size(), 80u);

  FFmpegAacDecoder dec;
  FFmpegSwr swr;
  FFmpegOpusEncoder opus;
  // No AudioSpecificConfig is passed here; the later codec-change test passes one.
  dec.init(44100, 2, 16);
  ASSERT_TRUE(dec.is_open());
  ASSERT_EQ(swr.init(44100, AV_CH_LAYOUT_STEREO), swr_ok);
  opus.init();
  ASSERT_TRUE(opus.is_open());
  ASSERT_EQ(opus.frame_bytes_, 7680);  // 960 samples x 2 channels x 4 bytes

  std::vector<packet_copy> packets;
  opus.on_packet = collect(packets);
  std::vector<int64_t> frame_ts;
  std::vector<uint32_t> call_ts;
  int64_t samples_in = 0, samples_out = 0;
  size_t pcm_bytes = 0;
  int bad_convert = 0;
  // Checks each decoded frame and resamples it straight into the Opus encoder's pcm buffer. n
  // counts output samples per channel, and each takes 8 bytes: two channels of 4-byte floats.
  dec.on_frame = [&](AVFrame* f) {
    EXPECT_EQ(f->nb_samples, 1024);
    EXPECT_EQ(f->sample_rate, 44100);
    EXPECT_EQ(f->ch_layout.nb_channels, 2);
    EXPECT_EQ(f->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(f->pts, f->pkt_dts);
    frame_ts.push_back(f->pts);
    int n = 0;
    size_t before = opus.pcm.size();
    if (swr.convert(f, opus.pcm, n) != swr_ok) ++bad_convert;
    // 1024 in at 44100 needs 1115 out at most, plus what was held back.
    EXPECT_LE(n, 1115 + 64);
    EXPECT_EQ(opus.pcm.size() - before, static_cast<size_t>(n) * 8);
    samples_in += f->nb_samples;
    samples_out += n;
    pcm_bytes += static_cast<size_t>(n) * 8;
    return 0;
  };
  // Each unit is decoded and then encode is called with the same timestamp, so Opus packets can
  // only carry timestamps the caller gave.
  for (size_t i = 0; i < aac.units.size(); ++i) {
    // The offset puts every timestamp 4096 or less below 2^32, above 2^31, so a sign-extending
    // conversion would make them negative; with about 23 ms per unit a two-second clip adds only
    // about 2000 and never wraps.
    uint32_t ts = static_cast<uint32_t>(i * 1024 * 1000 / 44100) + 0xFFFFF000u;  // near wrap
    call_ts.push_back(ts);
    dec.decode(aac.units[i].data(), static_cast<int>(aac.units[i].size()), ts);
    opus.encode(ts);
  }
  EXPECT_EQ(bad_convert, 0);
  // Every unit has to yield exactly one frame, the first included.
  ASSERT_EQ(frame_ts.size(), aac.units.size());
  for (size_t i = 0; i < frame_ts.size(); ++i) {
    EXPECT_EQ(frame_ts[i], static_cast<int64_t>(call_ts[i])) << i;  // zero-extended
  }
  // The resampler's held-back tail is the only shortfall.
  EXPECT_NEAR(static_cast<double>(samples_out), samples_in * 48000.0 / 44100.0, 64.0);
  // Packets are whole 7680-byte blocks of what was written; the remainder below one block stays in
  // pcm, as the next check requires.
  EXPECT_EQ(packets.size(), pcm_bytes / 7680);
  EXPECT_EQ(opus.pcm.size(), pcm_bytes % 7680);
  // Non-decreasing rather than increasing: several packets cut from the same encode call can share
  // a timestamp.
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].pts, packets[i - 1].pts);
  for (const auto& p : packets) {
    EXPECT_EQ(p.pts, p.dts);
    // The timestamp is compared after truncation to 32 bits, as the caller passed it.
    EXPECT_NE(std::find(call_ts.begin(), call_ts.end(), static_cast<uint32_t>(p.pts)),
              call_ts.end());
  }

  std::vector<float> left;
  int frames = decode_back(AV_CODEC_ID_OPUS, payloads(packets), [&](AVFrame* f) {
    EXPECT_EQ(f->sample_rate, 48000);
    EXPECT_EQ(f->ch_layout.nb_channels, 2);
    ASSERT_EQ(f->format, AV_SAMPLE_FMT_FLTP);
    const float* l = reinterpret_cast<const float*>(f->extended_data[0]);
    left.insert(left.end(), l, l + f->nb_samples);
  });
  EXPECT_EQ(frames, static_cast<int>(packets.size()));
  // 960 samples per packet is 20 ms at 48 kHz.
  EXPECT_EQ(left.size(), packets.size() * 960);
  // One second from the middle: 440 periods, 880 sign changes.
  ASSERT_GT(left.size(), 72000u);
  int crossings = 0;
  double energy = 0;
  // Samples 24000 to 71999 are the one second that starts half a second in; the RMS check beside
  // the crossing count rules out near-silence.
  for (size_t i = 24000; i < 72000; ++i) {
    if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    energy += left[i] * left[i];
  }
  EXPECT_NEAR(crossings, 880, 10);
  EXPECT_GT(std::sqrt(energy / 48000), 0.05);

  // Explicit closes; the destructors run afterwards on closed wrappers.
  dec.close();
  swr.close();
  opus.close();
}

// H.264 -> pictures -> VP8, VP8 decoded back at the right size and count.
TEST_F(FFmpegCodecs, H264ToVp8ChainKeepsPicturesAndTimestamps) {
  // 2 s at 25 fps is 50 pictures; -bf 0 keeps decode order equal to display order, and the
  // inserted delimiters let split_on_aud cut the stream into those 50 access units.
  bytes stream = make_clip(dir.path, "clip.h264",
                           "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 "
                           "-pix_fmt yuv420p -bf 0 -g 25 -bsf:v h264_metadata=aud=insert -f h264");
  std::vector<bytes> units = split_on_aud(stream);
  ASSERT_EQ(units.size(), 50u);

  FFmpegH264Decoder dec;
  FFmpegVp8Encoder vp8;
  dec.init();
  ASSERT_TRUE(dec.is_open());
  ASSERT_EQ(vp8.init(320, 240, 25), vp8_ok);
  std::vector<packet_copy> packets;
  vp8.on_packet = collect(packets);
  std::vector<int64_t> pts, dts;
  // Each decoded picture goes to the VP8 encoder at once, inside the decoder's callback.
  dec.on_frame = [&](AVFrame* f) {
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->height, 240);
    EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
    pts.push_back(f->pts);
    dts.push_back(f->pkt_dts);
    int64_t keep = f->pts;
    EXPECT_EQ(vp8.encode(f), vp8_ok);
    EXPECT_EQ(f->pts, keep);  // the caller's frame is left as it was
    return 0;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    // The decode timestamp is one below the presentation timestamp so the two can be told apart: a
    // swap would break the dts + 1 == pts check.
    int64_t t = 90000 + static_cast<int64_t>(i) * 40;
    ASSERT_EQ(dec.decode(units[i].data(), units[i].size(), t, t - 1), h264_decode_ok) << i;
  }
  // The decoder is flushed first so its last pictures reach the encoder before the encoder itself
  // is flushed.
  ASSERT_EQ(dec.flush(), h264_decode_ok);
  ASSERT_EQ(vp8.flush(), vp8_ok);

  ASSERT_EQ(pts.size(), 50u);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(pts[i], 90000 + static_cast<int64_t>(i) * 40) << i;
    EXPECT_EQ(dts[i] + 1, pts[i]) << i;
  }
  // One VP8 packet per picture, in order, each carrying its source picture's pts and dts.
  ASSERT_EQ(packets.size(), 50u);
  EXPECT_TRUE(packets[0].key);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].pts, pts[i]) << i;
    EXPECT_EQ(packets[i].dts, dts[i]) << i;
  }
  // decode_back reads the VP8 packets back.
  int frames = decode_back(AV_CODEC_ID_VP8, payloads(packets), [](AVFrame* f) {
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->height, 240);
  });
  EXPECT_EQ(frames, 50);
}

// With B-frames the decoder hands pictures out late and reordered: each must
// still carry the presentation timestamp of its own access unit, taken from
// the container.
TEST_F(FFmpegCodecs, H264DecoderKeepsTimestampsOfReorderedPictures) {
  // Two fixed B-frames (b-adapt=0) force reordering, and a 1000 timescale makes each picture at 25
  // fps 40 ticks.
  bytes mp4 = make_clip(dir.path, "b.mp4",
                        "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v libx264 "
                        "-pix_fmt yuv420p -x264-params bframes=2:b-adapt=0 -g 25 "
                        "-video_track_timescale 1000");
  ASSERT_FALSE(mp4.empty());
  // Remuxes without re-encoding into Annex-B with delimiters, so units and the ffprobe list below
  // line up one for one.
  bytes stream = make_clip(dir.path, "b.h264",
                           "-i '" + dir.path + "/b.mp4' -c copy "
                           "-bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264");
  std::vector<bytes> units = split_on_aud(stream);
  ASSERT_EQ(units.size(), 25u);
  std::string list = dir.path + "/stamps.csv";
  // ffprobe writes one "pts,dts" line per packet in decode order.
  ASSERT_EQ(std::system(("ffprobe -v error -select_streams v -show_entries packet=pts,dts "
                         "-of csv=p=0 '" + dir.path + "/b.mp4' > '" + list + "'").c_str()),
            0);
  std::vector<std::pair<int64_t, int64_t>> stamps;  // decode order
  std::ifstream in(list);
  // The char between the two numbers swallows the comma.
  long long p = 0, d = 0;
  char comma = 0;
  while (in >> p >> comma >> d) stamps.emplace_back(p, d);
  ASSERT_EQ(stamps.size(), units.size());
  bool reordered = false;
  // A pts lower than the one before it in decode order only happens when pictures are reordered.
  for (size_t i = 1; i < stamps.size(); ++i) reordered |= stamps[i].first < stamps[i - 1].first;
  ASSERT_TRUE(reordered) << "clip has no B-frames";

  FFmpegH264Decoder dec;
  dec.init();
  std::vector<std::pair<int64_t, int64_t>> got;
  dec.on_frame = [&](AVFrame* f) {
    got.emplace_back(f->pts, f->pkt_dts);
    return 0;
  };
  // Each unit goes in with its container stamps, in decode order.
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(dec.decode(units[i].data(), units[i].size(), stamps[i].first, stamps[i].second),
              h264_decode_ok);
  }
  dec.flush();
  ASSERT_EQ(got.size(), 25u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, static_cast<int64_t>(i) * 40) << i;  // display order
    // Decode timestamps of the output are those of the units as they left
    // the decoder: never after the picture, never going back.
    EXPECT_LE(got[i].second, got[i].first) << i;
    if (i > 0) {
      EXPECT_GE(got[i].second, got[i - 1].second) << i;
    }
    // Each output decode timestamp must be one of the container's.
    EXPECT_NE(std::find_if(stamps.begin(), stamps.end(),
                           [&](const auto& s) { return s.second == got[i].second; }),
              stamps.end())
        << i;
  }
}

// Any cut of the byte stream gives the same pictures.
TEST_F(FFmpegCodecs, H264DecoderTakesArbitraryCuts) {
  // No delimiters here: the stream is fed in fixed-size slices, not in units.
  bytes stream = make_clip(dir.path, "cut.h264",
                           "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v libx264 "
                           "-pix_fmt yuv420p -g 10 -f h264");
  ASSERT_GT(stream.size(), 1000u);
  // Slices of 1 and 7 bytes split start codes and headers across calls; 100000 bytes likely holds
  // the whole one-second stream in one call.
  for (size_t cut : {1u, 7u, 1000u, 100000u}) {
    FFmpegH264Decoder dec;
    dec.init();
    int frames = 0;
    dec.on_frame = [&](AVFrame* f) {
      EXPECT_EQ(f->width, 176);
      ++frames;
      return 0;
    };
    for (size_t i = 0; i < stream.size(); i += cut) {
      // The final slice is whatever is left, shorter than cut.
      size_t n = std::min(cut, stream.size() - i);
      ASSERT_EQ(dec.decode(stream.data() + i, n, 0, 0), h264_decode_ok);
    }
    // Flushing is needed for the decoder's last pictures to reach the callback.
    dec.flush();
    // One second at 25 fps.
    EXPECT_EQ(frames, 25) << "cut " << cut;
  }
}

// A stream that changes its audio and video configuration: close, init
// again, go on. A wrapper left on the old setup refuses rather than misreads.
TEST_F(FFmpegCodecs, ReinitialisesOnCodecChange) {
  // One second at 48 kHz is about 47 frames of 1024 samples, hence more than 40.
  adts_units mono = split_adts(make_clip(
      dir.path, "mono.aac", "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 1 "
                            "-c:a aac -f adts"));
  ASSERT_GT(mono.units.size(), 40u);

  FFmpegAacDecoder dec;
  FFmpegSwr swr;
  // Both start set up for 44100 Hz stereo, the configuration the stream then leaves.
  dec.init(44100, 2, 16);
  ASSERT_EQ(swr.init(44100, AV_CH_LAYOUT_STEREO), swr_ok);
  int mismatches = 0, frames = 0;
  std::string out;
  // Counts frames the resampler refuses as a mismatch separately from those it converts.
  dec.on_frame = [&](AVFrame* f) {
    int n = 0;
    int rc = swr.convert(f, out, n);
    if (rc == swr_input_mismatch) ++mismatches;
    if (rc == swr_ok) {
      ++frames;
      EXPECT_EQ(f->ch_layout.nb_channels, 1);
      EXPECT_EQ(f->sample_rate, 48000);
    }
    return 0;
  };
  // The new configuration arrives: decoder from its AudioSpecificConfig.
  dec.close();
  // The decoder is reopened from the configuration taken from the mono stream's first ADTS header.
  dec.init(48000, 1, 16, mono.asc.data(), mono.asc.size());
  ASSERT_TRUE(dec.is_open());
  // The resampler still expects the old input, so this first frame is refused and never counted.
  dec.decode(mono.units[0].data(), static_cast<int>(mono.units[0].size()), 0);
  EXPECT_EQ(mismatches, 1);  // still set up for 44100 stereo
  // With the resampler set up again, every later unit must convert.
  ASSERT_EQ(swr.init(48000, AV_CH_LAYOUT_MONO), swr_ok);
  for (size_t i = 1; i < mono.units.size(); ++i) {
    dec.decode(mono.units[i].data(), static_cast<int>(mono.units[i].size()), 0);
  }
  // All units except the first: each must give one converted frame.
  EXPECT_EQ(frames, static_cast<int>(mono.units.size()) - 1);
  EXPECT_GT(out.size(), 0u);

  // Video: the picture size changes; the VP8 encoder refuses the new size
  // until it is opened for it.
  bytes small = make_clip(dir.path, "small.h264",
                          "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 "
                          "-pix_fmt yuv420p -f h264");
  ASSERT_FALSE(small.empty());
  FFmpegH264Decoder h264;
  FFmpegVp8Encoder vp8;
  // The encoder is opened for 320x240 while the clip is 160x120, so the first picture must be
  // refused.
  ASSERT_EQ(vp8.init(320, 240, 25), vp8_ok);
  int refused = 0, packets = 0;
  vp8.on_packet = [&](AVPacket*) { ++packets; };
  // On a size refusal the callback closes, reopens at the picture's size and encodes the same
  // picture again; later pictures then match and are never refused.
  h264.on_frame = [&](AVFrame* f) {
    if (vp8.encode(f) == -2) {
      ++refused;
      vp8.close();
      EXPECT_EQ(vp8.init(f->width, f->height, 25), vp8_ok);
      EXPECT_EQ(vp8.encode(f), vp8_ok);
    }
    return 0;
  };
  // Init, close and init again: a reopened decoder must work like a fresh one.
  h264.init();
  h264.close();
  h264.init();
  // The whole clip in a single call.
  ASSERT_EQ(h264.decode(small.data(), small.size(), 0, 0), h264_decode_ok);
  h264.flush();
  vp8.flush();
  EXPECT_EQ(refused, 1);
  // 25 packets: every picture, the one first refused included.
  EXPECT_EQ(packets, 25);
}

TEST(FFmpegCodecsClosed, ClosedWrappersDoNothing) {
  FFmpegAacDecoder aac;
  int calls = 0;
  // Any call of the callback would show in calls.
  aac.on_frame = [&](AVFrame*) { return ++calls; };
  const uint8_t unit[] = {0x21, 0x00, 0x49, 0x90, 0x02, 0x19, 0x00, 0x23, 0x80};
  // Before any init the decoder must ignore input.
  aac.decode(unit, sizeof unit, 0);
  aac.init(0, 2, 16);  // refused: no rate
  EXPECT_FALSE(aac.is_open());
  aac.decode(unit, sizeof unit, 0);
  EXPECT_EQ(calls, 0);

  FFmpegH264Decoder h264;
  // A decoder never opened reports not_open from both decode and flush.
  EXPECT_EQ(h264.decode(unit, sizeof unit, 0, 0), h264_decode_not_open);
  EXPECT_EQ(h264.flush(), h264_decode_not_open);

  FFmpegSwr swr;
  std::string out;
  // n starts non-zero so the check below shows the failed convert resets it.
  int n = 7;
  const uint8_t* planes[2] = {unit, unit};
  // This overload takes plane pointers and a sample count instead of an AVFrame.
  EXPECT_EQ(swr.convert(planes, 1, out, n), swr_not_initialised);
  EXPECT_EQ(n, 0);
  // A zero rate and a zero channel layout are each refused.
  EXPECT_EQ(swr.init(0, AV_CH_LAYOUT_STEREO), swr_init_refused);
  EXPECT_EQ(swr.init(44100, 0), swr_init_refused);
  EXPECT_FALSE(swr.is_open());

  FFmpegVp8Encoder vp8;
  AVFrame* frame = av_frame_alloc();
  // A closed encoder returns -1, unlike -2 for an unusable frame on an open one.
  EXPECT_EQ(vp8.encode(frame), -1);
  // A zero width makes the open fail.
  EXPECT_EQ(vp8.init(0, 240, 25), vp8_open_failed);
  EXPECT_FALSE(vp8.is_open());
  ASSERT_EQ(vp8.init(64, 48, 25), vp8_ok);
  EXPECT_EQ(vp8.encode(frame), -2);  // a frame without picture
  EXPECT_EQ(vp8.encode(nullptr), -2);
  av_frame_free(&frame);

  FFmpegOpusEncoder opus;
  int packets = 0;
  opus.on_packet = [&](AVPacket*) { ++packets; };
  // Three packets' worth of bytes, which a closed encoder discards.
  opus.pcm.assign(7680 * 3, '\0');
  opus.encode(0);  // closed: dropped, not kept forever
  EXPECT_TRUE(opus.pcm.empty());
  opus.init();
  ASSERT_TRUE(opus.is_open());
  // One byte short of a packet: nothing is sent and the bytes wait.
  opus.pcm.assign(7679, '\0');
  opus.encode(5);
  EXPECT_EQ(packets, 0);
  EXPECT_EQ(opus.pcm.size(), 7679u);
  // 7679 + 7681 = 15360 bytes, exactly two packets, so the buffer ends empty.
  opus.pcm.append(7680 + 1, '\0');
  opus.encode(6);
  EXPECT_EQ(packets, 2);
  EXPECT_EQ(opus.pcm.size(), 0u);
}

// Garbage access units: errors, never a crash, and good input still works.
TEST_F(FFmpegCodecs, GarbageInputIsSurvived) {
  // Sine source with default frequency; the clip is the good input after the junk.
  adts_units aac = split_adts(make_clip(
      dir.path, "g.aac", "-f lavfi -i sine=sample_rate=44100:duration=1 -ac 2 -c:a aac -f adts"));
  bytes video = make_clip(dir.path, "g.h264",
                          "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v libx264 "
                          "-pix_fmt yuv420p -g 5 -f h264");
  ASSERT_FALSE(aac.units.empty());
  ASSERT_FALSE(video.empty());
  av_log_set_level(AV_LOG_FATAL);  // the junk below makes the decoders chatty
  // The destructor puts the log level back to AV_LOG_INFO when the test ends, even when an ASSERT
  // returns early.
  struct restore_level {
    ~restore_level() { av_log_set_level(AV_LOG_INFO); }
  } restore;
  // A fixed seed makes the junk the same on every run.
  std::mt19937 rng(1234);

  FFmpegAacDecoder dec;
  dec.init(44100, 2, 16);
  int frames = 0;
  dec.on_frame = [&](AVFrame*) { return ++frames; };
  // 300 junk buffers of 1 to 2048 random bytes.
  for (int i = 0; i < 300; ++i) {
    bytes junk(rng() % 2048 + 1);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    dec.decode(junk.data(), static_cast<int>(junk.size()), 0);
  }
  // Only frames from the good units count.
  frames = 0;
  for (const bytes& u : aac.units) dec.decode(u.data(), static_cast<int>(u.size()), 0);
  // Allows two fewer frames than units after the junk.
  EXPECT_GE(frames, static_cast<int>(aac.units.size()) - 2);

  FFmpegH264Decoder h264;
  h264.init();
  frames = 0;
  h264.on_frame = [&](AVFrame*) { return ++frames; };
  for (int i = 0; i < 300; ++i) {
    // At least four bytes, so the three-byte start code written next always fits.
    bytes junk(rng() % 4096 + 4);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Start codes with random unit types, so the decoder sees them too.
    junk[0] = 0;
    junk[1] = 0;
    junk[2] = 1;
    int rc = h264.decode(junk.data(), junk.size(), i, i);
    // Any other result, such as not_open, fails the test.
    EXPECT_TRUE(rc == h264_decode_ok || rc == h264_decode_refused || rc == h264_decode_parser_error);
  }
  // Bytes without any unit boundary: the parser is reset instead of growing.
  bytes flat(1 << 20, 0xAB);
  bool reset = false;
  for (int i = 0; i < 12; ++i) {
    if (h264.decode(flat.data(), flat.size(), 0, 0) == h264_decode_parser_error) reset = true;
  }
  EXPECT_TRUE(reset);
  // The reset must leave the decoder open and usable.
  ASSERT_TRUE(h264.is_open());
  h264.flush();
  frames = 0;
  // The good clip afterwards must still give all its 25 pictures.
  ASSERT_EQ(h264.decode(video.data(), video.size(), 0, 0), h264_decode_ok);
  h264.flush();
  EXPECT_EQ(frames, 25);
}

}  // namespace

namespace {

// Polls every 5 ms for up to 2000 rounds, about ten seconds, then checks once more and returns
// that last answer.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

}  // namespace

// Checks the encoder's settings, then that each picture becomes a packet within its own encode
// call.
TEST_F(FFmpegCodecs, Vp8EncoderRunsInRealTimeWithoutLookAhead) {
  bytes stream = make_clip(dir.path, "rt.h264",
                           "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v libx264 "
                           "-pix_fmt yuv420p -bf 0 -g 25 -bsf:v h264_metadata=aud=insert -f h264");
  std::vector<bytes> units = split_on_aud(stream);
  ASSERT_EQ(units.size(), 25u);
  FFmpegVp8Encoder vp8;
  ASSERT_EQ(vp8.init(320, 240, 25), vp8_ok);
  int64_t deadline = -1, cpu_used = -1, lag = -1;
  // The libvpx options are read from the wrapper's codec context's private data; each read must
  // succeed.
  ASSERT_GE(av_opt_get_int(vp8.context_->priv_data, "deadline", 0, &deadline), 0);
  ASSERT_GE(av_opt_get_int(vp8.context_->priv_data, "cpu-used", 0, &cpu_used), 0);
  ASSERT_GE(av_opt_get_int(vp8.context_->priv_data, "lag-in-frames", 0, &lag), 0);
  EXPECT_EQ(deadline, 1);  // the encoder's real-time deadline
  EXPECT_GE(cpu_used, 6);
  EXPECT_LE(cpu_used, 8);
  // Zero lag-in-frames means no pictures are held back for look-ahead.
  EXPECT_EQ(lag, 0);

  // Every picture leaves as a packet before the next one goes in.
  std::vector<packet_copy> packets;
  vp8.on_packet = collect(packets);
  FFmpegH264Decoder dec;
  dec.init();
  size_t pictures = 0;
  // The packet count must equal the picture count right after each encode, so no packet may arrive
  // late.
  dec.on_frame = [&](AVFrame* f) {
    EXPECT_EQ(vp8.encode(f), vp8_ok);
    ++pictures;
    EXPECT_EQ(packets.size(), pictures);
    return 0;
  };
  for (const bytes& u : units) ASSERT_EQ(dec.decode(u.data(), u.size(), 0, 0), h264_decode_ok);
  // At least 20 of the 25 pictures must come out of the decoder.
  EXPECT_GE(pictures, 20u);
}

TEST_F(FFmpegCodecs, Vp8TranscoderNeverHoldsTheCallerAndCountsItsDrops) {
  bytes stream = make_clip(dir.path, "tc.h264",
                           "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 "
                           "-pix_fmt yuv420p -bf 0 -g 25 -bsf:v h264_metadata=aud=insert -f h264");
  std::vector<bytes> units = split_on_aud(stream);
  ASSERT_EQ(units.size(), 50u);
  // push_frame takes the unit as a std::string.
  auto text = [&](size_t i) { return std::string(units[i].begin(), units[i].end()); };

  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> packets{0};
  // The 4 matches the four waiting frames checked below.
  Vp8Transcoder transcoder(4);
  // The packet callback blocks on gate until open is set, so after the first packet the
  // transcoder's thread is stuck inside it.
  ASSERT_TRUE(transcoder.start([&](AVPacket* p) {
    EXPECT_GT(p->size, 0);
    ++packets;
    // A slow encode: the first packet holds the transcoder's thread.
    std::unique_lock<std::mutex> lock(gate);
    opened.wait(lock, [&] { return open; });
  }));
  // 160x120 at 25 fps, with an empty string as the last argument.
  transcoder.configure(160, 120, 25, std::string());
  // Frame 0 is a key frame; timestamps step 3600 per frame, 90000 / 25.
  ASSERT_TRUE(transcoder.push_frame(text(0), 0, 0, true));
  ASSERT_TRUE(transcoder.push_frame(text(1), 3600, 3600, false));
  // Waits until the thread is inside the first packet callback with nothing queued, so the pushes
  // below land in a queue nobody drains.
  ASSERT_TRUE(wait_for([&] { return packets.load() == 1 && transcoder.queued() == 0; }));

  // The caller's pushes all return at once: four wait, the rest are dropped,
  // including the next key frame that finds the queue still full.
  int refused = 0;
  // Frames 2 to 29 are 28 pushes; frame 25 is marked as a key frame.
  for (size_t i = 2; i < 30; ++i) {
    if (!transcoder.push_frame(text(i), int64_t(i) * 3600, int64_t(i) * 3600, i == 25)) ++refused;
  }
  EXPECT_EQ(transcoder.queued(), 4u);
  // 28 pushes, 4 queued, 24 refused.
  EXPECT_EQ(refused, 28 - 4);
  EXPECT_EQ(transcoder.dropped_frames(), uint64_t(refused));

  {
    // open is set under the lock so the waiting predicate sees it, then every waiter is woken.
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(wait_for([&] { return transcoder.queued() == 0; }));
  // Frames after a drop wait for a key frame: the decoder lacks their references.
  EXPECT_FALSE(transcoder.push_frame(text(30), 0, 0, false));
  // A key frame is accepted and lifts the wait, so the next frame is accepted too; only frame 30
  // adds to the drop count.
  EXPECT_TRUE(transcoder.push_frame(text(0), 0, 0, true));
  EXPECT_TRUE(transcoder.push_frame(text(1), 0, 0, false));
  EXPECT_EQ(transcoder.dropped_frames(), uint64_t(refused + 1));
  ASSERT_TRUE(wait_for([&] { return transcoder.queued() == 0; }));
  // After stop every push is refused.
  transcoder.stop();
  EXPECT_FALSE(transcoder.push_frame(text(2), 0, 0, false));
  // The first picture and the four that waited were all encoded.
  EXPECT_GE(packets.load(), 5);
}
