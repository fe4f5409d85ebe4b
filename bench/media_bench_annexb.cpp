// Annex-B split and conversion to length-prefixed NAL units, the per-frame
// work of every bridged H.264/H.265 stream. Input: a synthetic 1080p stream
// at 20 Mbit/s and 25 fps (about 100 KB per frame, four slices per frame),
// escaped like a real encoder's output.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "media/codec_config.h"

namespace {

// Returns at least n random bytes, escaped so that no start-code pattern appears in them: whenever
// two zeros are followed by a byte of 0 to 3, a 3 goes in between. For example, 0,0,1 comes out as
// 0,0,3,1. The escape byte can push the length to n+1.
std::string escaped_payload(std::mt19937& rng, size_t n) {
  std::string out;
  out.reserve(n + n / 64);
  int zeros = 0;
  while (out.size() < n) {
    // Encoder output is dense but not uniform: zero bytes are a little
    // more common than chance.
    uint8_t b = (rng() % 16 == 0) ? 0 : uint8_t(rng());
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(char(b));
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A trailing zero would sit right before the next unit's start code and could be read as part of
  // it, so the last byte is forced nonzero.
  if (out.back() == 0) out.back() = 1;
  return out;
}

std::vector<std::string> make_stream(bool h264) {
  std::mt19937 rng(7);
  const std::string start = std::string("\0\0\0\1", 4);
  const std::string start3 = std::string("\0\0\1", 3);
  std::vector<std::string> frames;
  // 20,000,000 / 8 / 25 gives 100,000 bytes per frame, which is 25,000 per slice.
  const size_t frame_bytes = 20'000'000 / 8 / 25;
  // Fifty frames cover two seconds of stream. The frames at i = 0 and i = 25 use the key slice
  // headers.
  for (int i = 0; i < 50; ++i) {
    std::string au;
    bool key = i % 25 == 0;
    if (h264) {
      au += start + "\x09\xF0";
      au += start + "\x67\x64\x00\x28\xAC\xD9\x40\x78\x02\x27\xE5\x84";
      au += start + std::string("\x68\xEB\xE3\xCB\x22\xC0", 6);
    } else {
      au += start + std::string("\x46\x01\x50", 3);
      au += start + std::string("\x40\x01\x0C\x01\xFF\xFF", 6);
      au += start + std::string("\x42\x01\x01\x01\x60\x00", 6);
      au += start + std::string("\x44\x01\xC1\x72\xB4\x62", 6);
    }
    for (int s = 0; s < 4; ++s) {
      std::string header = h264 ? std::string(key ? "\x65\x88" : "\x41\x9A", 2)
                                : std::string(key ? "\x26\x01" : "\x02\x01", 2);
      // Only the first slice gets the four-byte start code and the rest get the three-byte one, so
      // each frame contains both lengths.
      au += (s == 0 ? start : start3) + header + escaped_payload(rng, frame_bytes / 4);
    }
    frames.push_back(std::move(au));
  }
  return frames;
}

// Each iteration converts the next of the 50 frames in turn. `sets` and `out` live across
// iterations, so every call reuses them.
void convert(benchmark::State& state, bool h264) {
  auto frames = make_stream(h264);
  video_param_sets sets;
  std::string out;
  int64_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& au = frames[i++ % frames.size()];
    int result = annexb_to_avcc_update_params(h264, reinterpret_cast<const uint8_t*>(au.data()), au.size(), sets, out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
    // Throughput is counted on input size, start codes included.
    bytes += int64_t(au.size());
  }
  state.SetBytesProcessed(bytes);
}

// Splits the H.264 stream only. Clearing `units` keeps its capacity, so later iterations reuse the
// same storage.
void split_only(benchmark::State& state) {
  auto frames = make_stream(true);
  std::vector<nal_unit_ref> units;
  int64_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& au = frames[i++ % frames.size()];
    units.clear();
    annexb_split_nalus(reinterpret_cast<const uint8_t*>(au.data()), au.size(), units);
    benchmark::DoNotOptimize(units.data());
    bytes += int64_t(au.size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_AnnexBSplit(benchmark::State& state) { split_only(state); }
void BM_AnnexBToAvccH264(benchmark::State& state) { convert(state, true); }
void BM_AnnexBToAvccH265(benchmark::State& state) { convert(state, false); }

}  // namespace

BENCHMARK(BM_AnnexBSplit);
BENCHMARK(BM_AnnexBToAvccH264);
BENCHMARK(BM_AnnexBToAvccH265);
