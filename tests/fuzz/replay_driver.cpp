// Stand-in for libFuzzer's main when the compiler has none: runs every file of
// the seed corpus through the target, then mutates those seeds at random for a
// few seconds. Deterministic seed, so a failure reproduces.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

// Defined by whichever fuzz target this file is linked with; each call passes one input's bytes
// and its length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads each regular file of dir as one seed. A null or non-directory path, or a failed listing
// (ec is set instead of throwing), gives an empty list.
std::vector<std::vector<uint8_t>> load_corpus(const char* dir) {
  std::vector<std::vector<uint8_t>> seeds;
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(dir, ec)) return seeds;
  std::vector<std::filesystem::path> files;
  for (auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory order is unspecified, so sorting fixes the seed order; the random runs pick seeds by
  // index, so the same corpus yields the same inputs.
  std::sort(files.begin(), files.end());
  for (auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Applies 1 to 8 random edits. Each case skips itself when it cannot apply (empty input, no
// seeds), so an empty input grows only through cases 2 and 4.
void mutate(std::vector<uint8_t>& input, const std::vector<std::vector<uint8_t>>& seeds, std::mt19937& rng) {
  int rounds = 1 + rng() % 8;
  for (int i = 0; i < rounds; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!input.empty()) input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // set an interesting byte
        if (!input.empty()) {
          static const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x3c, 0x0a, 0x25};
          input[rng() % input.size()] = interesting[rng() % sizeof interesting];
        }
        break;
      case 2:  // insert random bytes
        // Insertion happens only while the input is under 65536 bytes, and one round adds at most
        // 16 bytes.
        if (input.size() < 1 << 16) {
          size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
          size_t n = 1 + rng() % 16;
          for (size_t k = 0; k < n; ++k) input.insert(input.begin() + at, uint8_t(rng()));
        }
        break;
      case 3:  // erase a run
        if (!input.empty()) {
          size_t at = rng() % input.size();
          // Clamped to the bytes left after at: with size 10, at 7 and a draw of 16, three bytes
          // are erased.
          size_t n = std::min<size_t>(input.size() - at, 1 + rng() % 16);
          input.erase(input.begin() + at, input.begin() + at + n);
        }
        break;
      case 4:  // splice another seed in
        if (!seeds.empty()) {
          auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            size_t from = rng() % other.size();
            size_t n = std::min<size_t>(other.size() - from, 1 + rng() % 64);
            size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
            input.insert(input.begin() + at, other.begin() + from, other.begin() + from + n);
          }
        }
        break;
      case 5:  // truncate
        // Keeps a length from 0 to size-1, so at least one byte is dropped.
        if (!input.empty()) input.resize(rng() % input.size());
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto seeds = load_corpus(argc > 1 ? argv[1] : nullptr);
  for (auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());

  // Three seconds unless the environment variable is set; atof gives 0 for non-numeric text, which
  // skips the random phase.
  double seconds = 3;
  if (const char* env = std::getenv("VELMORA_FUZZ_SECONDS")) seconds = std::atof(env);
  // Every draw comes from this one generator in a fixed order, so the same corpus reproduces the
  // same sequence of inputs.
  std::mt19937 rng(12345);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    // With no seeds each run starts empty, and only insertions make it non-empty.
    std::vector<uint8_t> input = seeds.empty() ? std::vector<uint8_t>{} : seeds[rng() % seeds.size()];
    mutate(input, seeds, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("replayed %zu seeds, %zu random runs\n", seeds.size(), runs);
  return 0;
}
