// The WebRTC delivery's transcodes on one core: AAC (44.1 kHz stereo) to
// Opus through the decoder, resampler and encoder a stream runs once for all
// its viewers, and H.264 1280x720 30 fps to real-time VP8. Each reports its
// real-time factor (media seconds per CPU second): above 1 keeps up.
//
// Clips are made with ffmpeg into a temporary folder when the first of these
// benchmarks starts; without ffmpeg they skip with a message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/ffmpeg_decoders.h"
#include "rtc/ffmpeg_encoders.h"
#include "rtc/ffmpeg_swr.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

using bytes = std::vector<uint8_t>;

bytes make_file(const std::string& args, const std::string& name) {
  char folder[] = "/tmp/velmora-rtcbench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return {};
  const std::string file = std::string(folder) + "/" + name;
  bytes data;
  if (std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " '" + file + "'").c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  return data;
}

// Ten seconds of a 44.1 kHz stereo tone as raw AAC access units.
const std::vector<bytes>& aac_units() {
  static const std::vector<bytes> units = [] {
    const bytes s = make_file("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -ac 2 -c:a aac "
                              "-b:a 128k -f adts", "tone.aac");
    std::vector<bytes> out;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xFF) {
      const size_t head = (s[i + 1] & 1) ? 7 : 9;
      const size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
      if (len < head || i + len > s.size()) break;
      out.emplace_back(s.begin() + long(i + head), s.begin() + long(i + len));
      i += len;
    }
    return out;
  }();
  return units;
}

// Two seconds of 1280x720 at 30 fps, GOP 1 s, as Annex-B access units.
const std::vector<bytes>& h264_units() {
  static const std::vector<bytes> units = [] {
    const bytes s = make_file("-f lavfi -i testsrc2=size=1280x720:rate=30:duration=2 -c:v libx264 -preset veryfast "
                              "-b:v 2M -pix_fmt yuv420p -bf 0 -g 30 -bsf:v h264_metadata=aud=insert -f h264",
                              "clip.h264");
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
    std::vector<bytes> out;
    for (size_t k = 0; k < starts.size(); ++k)
      out.emplace_back(s.begin() + long(starts[k]), s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
    return out;
  }();
  return units;
}

void BM_AacToOpusPerStream(benchmark::State& state) {
  const auto& units = aac_units();
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the AAC clip");
    return;
  }
  size_t packets = 0;
  for (auto _ : state) {
    FFmpegAacDecoder aac;
    FFmpegSwr swr;
    FFmpegOpusEncoder opus;
    aac.init(44100, 2, 16);
    swr.init(44100, AV_CH_LAYOUT_STEREO);
    opus.init();
    opus.on_packet = [&](AVPacket*) { ++packets; };
    aac.on_frame = [&](AVFrame* frame) {
      int count = 0;
      if (swr.convert(frame, opus.pcm, count) != swr_ok) return -1;
      opus.encode(uint32_t(frame->pkt_dts));
      return 0;
    };
    uint32_t ts = 0;
    for (const bytes& u : units) aac.decode(u.data(), int(u.size()), ts += 1024);
    aac.close();
    swr.close();
    opus.close();
  }
  const double media_seconds = double(units.size()) * 1024.0 / 44100.0;
  state.counters["realtime_x"] = benchmark::Counter(media_seconds * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["opus_packets"] = double(packets) / double(state.iterations());
}
BENCHMARK(BM_AacToOpusPerStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_H264ToVp8_720p30(benchmark::State& state) {
  const auto& units = h264_units();
  if (units.empty()) {
    state.SkipWithError("ffmpeg could not make the H.264 clip");
    return;
  }
  size_t packets = 0;
  for (auto _ : state) {
    FFmpegH264Decoder h264;
    FFmpegVp8Encoder vp8;
    h264.init();
    vp8.init(1280, 720, 30);
    vp8.on_packet = [&](AVPacket*) { ++packets; };
    h264.on_frame = [&](AVFrame* frame) { return vp8.encode(frame); };
    int64_t t = 0;
    for (const bytes& u : units) h264.decode(u.data(), u.size(), t += 3000, t);
    h264.flush();
    h264.close();
    vp8.close();
  }
  const double media_seconds = double(units.size()) / 30.0;
  state.counters["realtime_x"] = benchmark::Counter(media_seconds * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["vp8_packets"] = double(packets) / double(state.iterations());
}
BENCHMARK(BM_H264ToVp8_720p30)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
