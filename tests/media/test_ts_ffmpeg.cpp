// MPEG-TS muxer and demuxer against ffmpeg/ffprobe: clips made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "media/ts_demux.h"
#include "media/ts_mux.h"
#include "test_ts_support.h"

using namespace media_test;

namespace {

// The alloc callback always hands out the one slot, and write appends each finished packet to
// bytes, so the slot is reused for every packet.
struct file_sink {
  std::vector<uint8_t> bytes;
  uint8_t slot[TS_PACKET_SIZE];
};

// The callbacks are alloc, free and write, in that order. Free does nothing because the slot
// belongs to the sink, and write returns 0 so the muxer keeps going.
const ts_mux_callbacks kFileSink = {
    [](void* u, size_t) -> void* { return static_cast<file_sink*>(u)->slot; }, [](void*, void*) {},
    [](void* u, const void* p, size_t n) {
      auto* s = static_cast<file_sink*>(u);
      s->bytes.insert(s->bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
      return 0;
    }};

// Times are in 90 kHz ticks.
struct expected_frame {
  int64_t pts, dts;
};

// Muxes an FLV's frames to TS; returns the expected times per PID.
std::map<int, std::vector<expected_frame>> flv_to_ts(const std::string& flv, const std::string& ts) {
  std::map<int, std::vector<expected_frame>> expected;
  // The FLV is read up front, and its tags are fed to the muxer in file order.
  auto tags = read_flv(flv);
  file_sink sink;
  ts_mux_ctx* mux = ts_mux_create(&kFileSink, &sink);
  int video = -1, audio = -1;
  std::vector<std::vector<uint8_t>> params;
  std::vector<uint8_t> asc;
  for (const auto& t : tags) {
    // Tag type 9 is video. The video stream is added on the first video tag, even when that tag is
    // a sequence header.
    if (t.type == 9) {
      if (video < 0) video = ts_mux_add_stream(mux, TS_STREAM_H264);
      // A sequence header replaces the saved parameter sets and is never muxed itself; later
      // frames are converted with the latest set.
      if (t.header) {
        params.clear();
        avcc_params(t.body, &params);
        continue;
      }
      auto es = to_annexb(t.body, params, t.key);
      // FLV times are milliseconds, and multiplying by 90 gives ticks: a frame at 40 ms goes out
      // at 3600.
      EXPECT_EQ(ts_mux_input(mux, video, t.key ? 1 : 0, t.pts * 90, t.dts * 90, es.data(), es.size()), 0);
      expected[video].push_back({t.pts * 90, t.dts * 90});
    } else {
      // Codec 10 maps to AAC and 7 to G711A; any other audio codec is muxed as G711U.
      if (audio < 0)
        audio = ts_mux_add_stream(mux, t.codec == 10 ? TS_STREAM_AAC : t.codec == 7 ? TS_STREAM_G711A : TS_STREAM_G711U);
      if (t.header) {
        // The AAC header body is kept for to_adts; it is not muxed.
        asc = t.body;
        continue;
      }
      // Only AAC frames get ADTS headers; G.711 bytes go in unchanged.
      std::vector<uint8_t> es = t.codec == 10 ? to_adts(t.body, asc) : t.body;
      EXPECT_EQ(ts_mux_input(mux, audio, 0, t.pts * 90, t.dts * 90, es.data(), es.size()), 0);
      expected[audio].push_back({t.pts * 90, t.dts * 90});
    }
  }
  ts_mux_destroy(mux);
  // The file is written after ts_mux_destroy, from the bytes the sink gathered.
  write_file(ts, sink.bytes.data(), sink.bytes.size());
  return expected;
}

// ffprobe's packets per PID (stream ids via -show_entries stream=index,id).
std::map<int, std::vector<expected_frame>> probe_by_pid(const std::string& ts) {
  std::map<int, int> pid_of_index;
  // Each CSV line reads index,id, for example "1,0x102", which maps index 1 to PID 0x102. Lines
  // that do not parse as two fields are skipped.
  std::string streams = run("ffprobe -v error -show_entries stream=index,id -of csv=p=0 '" + ts + "'");
  for (size_t pos = 0; pos < streams.size();) {
    size_t eol = streams.find('\n', pos);
    if (eol == std::string::npos) eol = streams.size();
    int index = 0;
    unsigned id = 0;
    if (sscanf(streams.c_str() + pos, "%d,0x%x", &index, &id) == 2) pid_of_index[index] = int(id);
    pos = eol + 1;
  }
  std::map<int, std::vector<expected_frame>> out;
  // A stream index missing from the map falls under PID 0 through operator[].
  for (const auto& p : probe_packets(ts)) out[pid_of_index[p.stream]].push_back({p.pts, p.dts});
  return out;
}

void expect_same(const std::vector<expected_frame>& a, const std::vector<expected_frame>& b) {
  // Counts must match first. Each ASSERT stops at the first mismatch and reports its index.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].pts, b[i].pts) << i;
    ASSERT_EQ(a[i].dts, b[i].dts) << i;
  }
}

// ffmpeg packs several ADTS frames into one audio PES; ffprobe reports each
// frame, timed from the PES time by its sample count.
std::vector<expected_frame> split_adts(const std::vector<expected_frame>& pes_times,
                                       const std::vector<std::string>& payloads) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  std::vector<expected_frame> out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(payloads[i].data());
    size_t n = payloads[i].size(), pos = 0;
    int k = 0;
    // Frames are walked while a whole 7-byte header with the 0xFFF syncword fits.
    while (pos + 7 <= n && p[pos] == 0xFF && (p[pos + 1] & 0xF0) == 0xF0) {
      int rate = kRates[std::min(12, (p[pos + 2] >> 2) & 0xF)];
      // frame_length is 13 bits: the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
      // byte 5.
      size_t len = size_t(p[pos + 3] & 3) << 11 | size_t(p[pos + 4]) << 3 | (p[pos + 5] >> 5);
      // A length under the header size would never move pos forward, so the walk stops there.
      if (len < 7) break;
      // Each ADTS frame is 1024 samples. At 44100 Hz the second frame is offset by
      // 1024*90000/44100 = 2089 ticks after truncation, which is why the comparison allows 1 tick.
      int64_t offset = int64_t(k) * 1024 * 90000 / rate;
      out.push_back({pes_times[i].pts + offset, pes_times[i].dts + offset});
      pos += len;
      ++k;
    }
  }
  return out;
}

// Allows 1 tick either way, to cover the truncated offsets from split_adts.
void expect_close(const std::vector<expected_frame>& a, const std::vector<expected_frame>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i].pts, b[i].pts, 1) << i;
    ASSERT_NEAR(a[i].dts, b[i].dts, 1) << i;
  }
}

std::string decode_errors(const std::string& path) {
  // stderr is folded into the captured output and frames decode to a null sink, so any decoder
  // complaint makes the string non-empty.
  return run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
}

}  // namespace

TEST(TsFfmpeg, FlvToTsMatchesTimesAndDecodesCleanly) {
  SKIP_WITHOUT_FFMPEG();
  temp_dir dir;
  struct clip {
    const char* name;
    const char* audio;
  } clips[] = {{"aac", "-c:a aac"}, {"alaw", "-c:a pcm_alaw -ar 8000 -ac 1"}, {"mulaw", "-c:a pcm_mulaw -ar 8000 -ac 1"}};
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    std::string flv = dir / (std::string(c.name) + ".flv"), ts = dir / (std::string(c.name) + ".ts");
    int status = 0;
    // Two B-frames with a GOP of 25 make PTS and DTS differ, so the test checks both times.
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 "
                    "-c:v libx264 -bf 2 -g 25 ") +
            c.audio + " -t 2 '" + flv + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    auto expected = flv_to_ts(flv, ts);
    auto probed = probe_by_pid(ts);
    // The muxer assigns PIDs from 0x101 in the order streams are added. The checks below rely on
    // the video stream being added first, which gives it 0x101, with audio on 0x102.
    ASSERT_EQ(expected.size(), 2u);
    expect_same(expected[0x101], probed[0x101]);
    expect_same(expected[0x102], probed[0x102]);
    EXPECT_EQ(decode_errors(ts), "");
  }
}

// One source is H.264 at a fixed mux rate and the other is H.265. Both are made by ffmpeg's own
// muxer and read by this demuxer.
TEST(TsFfmpeg, H265RemuxAndMuxrateDemux) {
  SKIP_WITHOUT_FFMPEG();
  temp_dir dir;
  struct clip {
    const char* name;
    const char* args;
  } clips[] = {
      {"h264_muxrate", "-c:v libx264 -bf 2 -g 25 -c:a aac -f mpegts -muxrate 3M"},
      {"h265", "-c:v libx265 -x265-params log-level=error -g 25 -c:a aac -f mpegts"},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    std::string src = dir / (std::string(c.name) + ".ts"), out = dir / (std::string(c.name) + "_out.ts");
    int status = 0;
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 ") +
            c.args + " -t 1.5 '" + src + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    // Our demuxer sees the same frames and times as ffprobe.
    auto bytes = read_file(src);
    ts_demuxer* d = ts_demux_create(c.name);
    // The whole file goes in as one buffer. The flush releases the last frame of each stream,
    // which has no following unit start.
    EXPECT_EQ(ts_demux_input_buffer(d, bytes.data(), bytes.size()), 0);
    ts_demux_flush(d);
    auto probed = probe_by_pid(src);
    std::map<int, std::vector<expected_frame>> got;
    file_sink sink;
    ts_mux_ctx* mux = ts_mux_create(&kFileSink, &sink);
    int video = -1, audio = -1;
    std::map<int, std::vector<expected_frame>> remuxed;
    std::vector<std::string> audio_payloads;
    // The PID is taken from the PMT entry whose stream type matches. The last match wins, and a
    // frame with no match lands under 0.
    for (auto* f : d->completed) {
      int pid = 0;
      for (const auto& s : d->pmt.streams)
        if (s.stream_type == f->stream_type) pid = s.elementary_pid;
      got[pid].push_back({f->pts, f->dts});
      const auto* p = reinterpret_cast<const uint8_t*>(f->payload.data());
      int flags = 0;
      // Stream type 15 is ADTS AAC. It is remuxed untouched, and its payload is kept so split_adts
      // can count its frames.
      if (f->stream_type == 15) {
        if (audio < 0) audio = ts_mux_add_stream(mux, TS_STREAM_AAC);
        ts_mux_input(mux, audio, 0, f->pts, f->dts, p, f->payload.size());
        remuxed[audio].push_back({f->pts, f->dts});
        audio_payloads.push_back(f->payload);
        continue;
      }
      // ffmpeg's own stream already carries access unit delimiters.
      bool h265 = f->stream_type == 36;
      // Byte 4 is read as the NAL header after a 4-byte start code. An access unit delimiter there
      // (type 35 for H.265, 9 for H.264) sets 0x8000, so the muxer does not add a second one.
      if (f->payload.size() > 5 && (h265 ? ((p[4] >> 1) & 0x3F) == 35 : (p[4] & 0x1F) == 9)) flags |= 0x8000;
      if (video < 0) video = ts_mux_add_stream(mux, h265 ? TS_STREAM_H265 : TS_STREAM_H264);
      ts_mux_input(mux, video, flags, f->pts, f->dts, p, f->payload.size());
      remuxed[video].push_back({f->pts, f->dts});
    }
    ts_mux_destroy(mux);
    // Frames are released before the list is cleared and the demuxer destroyed.
    for (auto* f : d->completed) ts_demux_release_frame(d, f);
    d->completed.clear();
    ts_demux_destroy(d);
    ASSERT_EQ(got.size(), 2u);
    // ffmpeg's own muxer puts video on 0x100 and audio on 0x101. Video times must match exactly,
    // but audio is compared per ADTS frame because ffprobe splits the multi-frame PES.
    expect_same(got[0x100], probed[0x100]);
    expect_close(split_adts(got[0x101], audio_payloads), probed[0x101]);
    write_file(out, sink.bytes.data(), sink.bytes.size());
    auto reprobed = probe_by_pid(out);
    // remuxed is keyed by the PIDs this muxer assigned, so the same keys look up the re-probed
    // file.
    expect_same(remuxed[video], reprobed[video]);
    expect_close(split_adts(remuxed[audio], audio_payloads), reprobed[audio]);
    EXPECT_EQ(decode_errors(out), "");
  }
}
