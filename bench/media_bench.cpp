// The containers on frames of a real clip: MPEG-TS mux and demux throughput
// on one core, the same input through `ffmpeg -c copy -f mpegts` (and its TS
// demuxer) for comparison, fragmented-MP4 CPU per sample, and the memory a
// live DASH packager holds per stream.
//
// The clip (H.264 1280x720 30 fps 4 Mbit/s, GOP 2 s, AAC 44.1 kHz, 8 s) is
// made with ffmpeg into a temporary folder when the first of these
// benchmarks starts; without ffmpeg they skip with a message.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/dash_mpd.h"
#include "media/fmp4_mux.h"
#include "media/ts_demux.h"
#include "media/ts_mux.h"

namespace {

// One demuxed frame of the clip in two forms: body feeds the fragmented-MP4 and DASH benchmarks,
// es feeds the TS muxer.
struct clip_frame {
  bool video = false;
  bool key = false;
  int64_t pts = 0;  // milliseconds
  int64_t dts = 0;
  std::vector<uint8_t> body;  // FLV form: length-prefixed NAL units, raw AAC
  std::vector<uint8_t> es;    // TS form: Annex-B with parameter sets on key frames, ADTS
};

// The benchmark clip, built once by the constructor; ok is set only after every step succeeds, and
// otherwise why holds the message the benchmarks skip with.
struct media_clip {
  std::string dir;
  std::string flv;
  bool ok = false;
  std::string why;
  std::vector<uint8_t> avcc;  // video sequence header
  std::vector<uint8_t> asc;   // AudioSpecificConfig
  std::vector<clip_frame> frames;
  size_t es_bytes = 0;
  std::vector<uint8_t> ts;  // the frames muxed by our muxer

  media_clip();
  ~media_clip() {
    // Only a folder made by the constructor is removed; dir stays empty when mkdtemp failed, so
    // nothing is touched then.
    if (dir.rfind("/tmp/velmora_media_bench_", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

// Big-endian value of n bytes, n at most 4; bytes 01 2C with n 2 give 300.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

std::vector<uint8_t> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites a video frame's four-byte length-prefixed NAL units as Annex-B start codes; on key
// frames the SPS and PPS from the avcC go first.
void annexb_of(clip_frame& f, const std::vector<uint8_t>& avcc) {
  static const uint8_t start[4] = {0, 0, 0, 1};
  if (f.key && avcc.size() > 7) {
    // SPS and PPS lists of the avcC.
    size_t pos = 5;
    // The SPS count is the low five bits of avcC byte 5, and the PPS count is the full byte after
    // the SPS list; each set carries a two-byte length.
    for (int list = 0; list < 2 && pos < avcc.size(); ++list) {
      const int count = list == 0 ? (avcc[pos] & 0x1F) : avcc[pos];
      ++pos;
      for (int i = 0; i < count && pos + 2 <= avcc.size(); ++i) {
        const size_t n = be(&avcc[pos], 2);
        pos += 2;
        // A truncated parameter set ends the conversion, so that key frame gets no NAL units at
        // all.
        if (pos + n > avcc.size()) return;
        f.es.insert(f.es.end(), start, start + 4);
        f.es.insert(f.es.end(), avcc.begin() + long(pos), avcc.begin() + long(pos + n));
        pos += n;
      }
    }
  }
  size_t pos = 0;
  // A length that runs past the body stops the loop, and the rest of the frame is dropped.
  while (pos + 4 <= f.body.size()) {
    const size_t n = be(&f.body[pos], 4);
    pos += 4;
    if (n > f.body.size() - pos) break;
    f.es.insert(f.es.end(), start, start + 4);
    f.es.insert(f.es.end(), f.body.begin() + long(pos), f.body.begin() + long(pos + n));
    pos += n;
  }
}

// Prepends a seven-byte ADTS header without CRC, built from the AudioSpecificConfig (5 bits object
// type, 4 bits rate index, 4 bits channels); ADTS stores the object type minus one.
void adts_of(clip_frame& f, const std::vector<uint8_t>& asc) {
  // An ASC beginning 12 10 gives profile 1, index 4, channels 2.
  const int profile = (asc[0] >> 3) - 1;
  const int index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
  const int channels = (asc[1] >> 3) & 0xF;
  // The ADTS frame length includes the header: a 371-byte raw frame gives 378.
  const size_t n = f.body.size() + 7;
  f.es = {0xFF, 0xF1, uint8_t(profile << 6 | index << 2 | channels >> 2), uint8_t((channels & 3) << 6 | n >> 11),
          uint8_t(n >> 3), uint8_t((n & 7) << 5 | 0x1F), 0xFC};
  f.es.insert(f.es.end(), f.body.begin(), f.body.end());
}

// Every packet the muxer asks for is handed this same slot and is copied to out when written.
struct ts_buffer {
  std::vector<uint8_t>* out = nullptr;
  uint8_t slot[TS_PACKET_SIZE];
};

// The first callback hands out the slot, the second frees nothing, and the third appends the
// packet.
const ts_mux_callbacks kTsToMemory = {
    [](void* user, size_t) -> void* { return static_cast<ts_buffer*>(user)->slot; }, [](void*, void*) {},
    [](void* user, const void* packet, size_t bytes) {
      auto* b = static_cast<ts_buffer*>(user);
      const auto* p = static_cast<const uint8_t*>(packet);
      b->out->insert(b->out->end(), p, p + bytes);
      return 0;
    }};

// Muxes every clip frame into out (cleared first): 0 or the first failure.
int mux_clip(const media_clip& clip, std::vector<uint8_t>& out) {
  // clear keeps the capacity, so repeated runs into the same vector stop reallocating once it is
  // large enough.
  out.clear();
  ts_buffer sink;
  sink.out = &out;
  ts_mux_ctx* mux = ts_mux_create(&kTsToMemory, &sink);
  if (mux == nullptr) return -12;
  const int video = ts_mux_add_stream(mux, TS_STREAM_H264);
  const int audio = ts_mux_add_stream(mux, TS_STREAM_AAC);
  int result = video < 0 || audio < 0 ? -1 : 0;
  for (size_t i = 0; result == 0 && i < clip.frames.size(); ++i) {
    const clip_frame& f = clip.frames[i];
    // Millisecond times are scaled to the 90 kHz TS clock: 33 ms becomes 2970.
    result = ts_mux_input(mux, f.video ? video : audio, f.key ? TS_MUX_FLAG_KEY_FRAME : 0, f.pts * 90, f.dts * 90,
                          f.es.data(), f.es.size());
  }
  ts_mux_destroy(mux);
  return result;
}

media_clip::media_clip() {
  // Without ffmpeg on the PATH the clip stays not ok, and every benchmark using it skips.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    why = "ffmpeg absent: media container benchmarks skipped";
    return;
  }
  char pattern[] = "/tmp/velmora_media_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    why = "no temporary folder";
    return;
  }
  dir = pattern;
  flv = dir + "/clip.flv";
  // Eight seconds at 30 fps, with a key frame exactly every 60 frames and scene cuts off, give
  // four 2-second GOPs.
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-t 8 -c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 8M -g 60 -keyint_min 60 -sc_threshold 0 "
      "-pix_fmt yuv420p -c:a aac -b:a 128k -f flv '" + flv + "' </dev/null >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    why = "ffmpeg could not make the clip";
    return;
  }
  const std::vector<uint8_t> file = read_whole(flv);
  if (file.size() < 13 || file[0] != 'F') {
    why = "clip is not FLV";
    return;
  }
  // The FLV header size sits in bytes 5 to 8; adding 4 skips the first previous-tag-size field to
  // reach the first tag.
  size_t pos = be(&file[5], 4) + 4;
  while (pos + 11 <= file.size()) {
    const int type = file[pos] & 0x1F;
    const size_t size = be(&file[pos + 1], 3);
    // The 24-bit FLV timestamp is extended by one byte that holds bits 24 to 31.
    const int64_t time = int64_t(be(&file[pos + 4], 3)) | int64_t(file[pos + 7]) << 24;
    const size_t body = pos + 11;
    // A tag whose body runs past the file ends the scan, keeping the frames read so far.
    if (size > file.size() - body) break;
    // The position moves past the body and the four-byte previous-tag-size before any continue
    // below.
    pos = body + size + 4;
    // Only AVC video tags are read: packet type 0 is the sequence header kept as avcc, 1 is a
    // frame, and anything else is skipped.
    if (type == 9 && size > 5 && (file[body] & 0x0F) == 7) {
      if (file[body + 1] == 0) {
        avcc.assign(file.begin() + long(body + 5), file.begin() + long(body + size));
        continue;
      }
      if (file[body + 1] != 1) continue;
      int32_t cts = int32_t(be(&file[body + 2], 3));
      // The composition offset is a signed 24-bit value: 0xFFFFDF becomes -33, so pts can fall
      // below dts.
      if (cts & 0x800000) cts -= 0x1000000;
      clip_frame f;
      f.video = true;
      // Frame type 1 in the high nibble marks a key frame.
      f.key = (file[body] >> 4) == 1;
      f.dts = time;
      f.pts = time + cts;
      f.body.assign(file.begin() + long(body + 5), file.begin() + long(body + size));
      frames.push_back(std::move(f));
    } else if (type == 8 && size > 2 && (file[body] >> 4) == 10) {
      if (file[body + 1] == 0) {
        asc.assign(file.begin() + long(body + 2), file.begin() + long(body + size));
        continue;
      }
      clip_frame f;
      f.key = true;
      f.pts = f.dts = time;
      f.body.assign(file.begin() + long(body + 2), file.begin() + long(body + size));
      frames.push_back(std::move(f));
    }
  }
  // avcc must exceed 7 bytes for annexb_of to add parameter sets, and asc needs the two bytes that
  // adts_of reads.
  if (avcc.size() < 8 || asc.size() < 2 || frames.empty()) {
    why = "clip has no H.264 + AAC";
    return;
  }
  for (clip_frame& f : frames) {
    if (f.video) annexb_of(f, avcc);
    else adts_of(f, asc);
    es_bytes += f.es.size();
  }
  // Muxing once here fills ts, which is the demuxer's input and the size BM_TsMux reserves from.
  if (mux_clip(*this, ts) != 0) {
    why = "the muxer refused the clip";
    return;
  }
  ok = true;
}

// Built on the first call from any benchmark and reused by all later ones; on failure each caller
// skips with the same reason.
const media_clip* clip_for(benchmark::State& state) {
  static media_clip clip;
  if (clip.ok) return &clip;
  state.SkipWithError(clip.why.c_str());
  return nullptr;
}

// RUSAGE_CHILDREN counts only children that ended and were waited for, as std::system does, so the
// difference across one call is that child's user plus system time.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs an ffmpeg command once; wall and CPU seconds of the child.
bool time_tool(const std::string& command, double* wall, double* cpu) {
  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *cpu = children_cpu_seconds() - cpu_before;
  // Only the exit status decides success; the times are written either way.
  return status == 0;
}

// The clip is copied this many times into one ffmpeg run, so that its
// start-up does not dominate.
constexpr int ffmpeg_loops = 10;

void BM_TsMux(benchmark::State& state) {
  const media_clip* clip = clip_for(state);
  if (clip == nullptr) return;
  std::vector<uint8_t> out;
  // Reserving an eighth beyond the known TS size keeps reallocation out of the timed loop.
  out.reserve(clip->ts.size() + clip->ts.size() / 8);
  for (auto _ : state) {
    if (mux_clip(*clip, out) != 0) {
      state.SkipWithError("ts_mux_input failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
  state.SetItemsProcessed(int64_t(state.iterations() * clip->frames.size()));
  state.counters["ts_bytes"] = double(out.size());
  state.counters["es_bytes"] = double(clip->es_bytes);
  state.SetLabel("TS bytes out per CPU second, one core");
}
BENCHMARK(BM_TsMux)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_TsDemux(benchmark::State& state) {
  const media_clip* clip = clip_for(state);
  if (clip == nullptr) return;
  size_t frames = 0;
  for (auto _ : state) {
    ts_demuxer* demuxer = ts_demux_create("bench");
    frames = 0;
    // 1316 bytes are seven 188-byte TS packets; the last buffer can be shorter.
    const size_t step = 1316;  // what one SRT/UDP datagram carries
    for (size_t at = 0; at < clip->ts.size(); at += step) {
      ts_demux_input_buffer(demuxer, clip->ts.data() + at, std::min(step, clip->ts.size() - at));
      while (!demuxer->completed.empty()) {
        ts_demux_frame* f = demuxer->completed.front();
        demuxer->completed.pop_front();
        benchmark::DoNotOptimize(f->payload.data());
        ts_demux_release_frame(demuxer, f);
        ++frames;
      }
    }
    // Frames still being assembled when the input ends come out on flush and are counted too.
    ts_demux_flush(demuxer);
    while (!demuxer->completed.empty()) {
      ts_demux_release_frame(demuxer, demuxer->completed.front());
      demuxer->completed.pop_front();
      ++frames;
    }
    ts_demux_destroy(demuxer);
  }
  // The check uses the last iteration's count only, which must equal the clip's frame count before
  // any rate is reported.
  if (frames != clip->frames.size()) {
    state.SkipWithError(("demuxed " + std::to_string(frames) + " of " + std::to_string(clip->frames.size()) +
                         " frames").c_str());
    return;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * clip->ts.size()));
  state.SetItemsProcessed(int64_t(state.iterations() * frames));
  state.SetLabel("TS bytes in per CPU second, 1316-byte buffers, one core");
}
BENCHMARK(BM_TsDemux)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// ffmpeg on the same clip: `-c copy -f mpegts` (demux FLV, mux TS), and the
// TS it wrote read back with `-c copy -f null` (TS demux only), the clip
// looped 10 times in one run. MB/s of TS per wall second and per CPU second
// of the child, start-up included; the marginal rate compares the 10-clip
// run with a 1-clip run, which leaves start-up out.
void BM_FfmpegTsCopy(benchmark::State& state) {
  const media_clip* clip = clip_for(state);
  if (clip == nullptr) return;
  // Argument 0 times ffmpeg muxing FLV to TS; argument 1 times demuxing the TS files it wrote.
  const bool demux = state.range(0) == 1;
  const std::string ts = clip->dir + "/ffmpeg.ts";
  const std::string one_ts = clip->dir + "/ffmpeg_one.ts";
  auto mux_command = [&](int loops, const std::string& out) {
    // -stream_loop N plays the input N+1 times, so loops 10 passes 9.
    return "ffmpeg -v error -nostdin -y -stream_loop " + std::to_string(loops - 1) + " -i '" + clip->flv +
           "' -c copy -f mpegts '" + out + "' >/dev/null 2>&1";
  };
  auto demux_command = [](const std::string& in) {
    return "ffmpeg -v error -nostdin -f mpegts -i '" + in + "' -c copy -f null - >/dev/null 2>&1";
  };
  double wall = 0, cpu = 0, wall_one = 0, cpu_one = 0;
  bool ok = true;
  if (demux) {
    // Its inputs, untimed.
    ok = time_tool(mux_command(ffmpeg_loops, ts), &wall, &cpu) && time_tool(mux_command(1, one_ts), &wall, &cpu);
  }
  for (auto _ : state) {
    // The one-clip run gives the start-up cost that the marginal rate leaves out.
    ok = ok && (demux ? time_tool(demux_command(ts), &wall, &cpu) && time_tool(demux_command(one_ts), &wall_one, &cpu_one)
                      : time_tool(mux_command(ffmpeg_loops, ts), &wall, &cpu) &&
                            time_tool(mux_command(1, one_ts), &wall_one, &cpu_one));
    // Manual time is the wall time of the ten-clip run only; the one-clip run is timed separately.
    state.SetIterationTime(wall);
  }
  struct stat info {}, info_one {};
  // A failed run, a missing or empty output, or zero measured CPU skips all counters.
  if (!ok || stat(ts.c_str(), &info) != 0 || stat(one_ts.c_str(), &info_one) != 0 || info.st_size == 0 || cpu <= 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  const double mb = double(info.st_size) / 1e6;
  // The ten-clip file minus the one-clip file is nine clips' worth of TS, the amount the marginal
  // rate covers.
  const double extra_mb = double(info.st_size - info_one.st_size) / 1e6;
  state.counters["MB_per_s"] = mb / wall;
  state.counters["MB_per_cpu_s"] = mb / cpu;
  if (cpu > cpu_one) state.counters["MB_per_cpu_s_marginal"] = extra_mb / (cpu - cpu_one);
  // Start-up CPU is the one-clip run minus one clip's share at the marginal rate: with cpu 2.0 s,
  // cpu_one 0.29 s and files of 45 MB and 4.5 MB, the rate is 1.71 s per 40.5 MB, one clip costs
  // 0.19 s, and 0.10 s is left; the max avoids a division by zero.
  state.counters["startup_cpu_s"] = cpu_one - double(info_one.st_size) / 1e6 * (cpu - cpu_one) / std::max(extra_mb, 1e-9);
  // One clip's share: the ten-loop file divided by the loop count.
  state.counters["ts_bytes"] = double(info.st_size) / ffmpeg_loops;
  state.SetLabel(demux ? "ffmpeg -f mpegts -i TS -c copy -f null" : "ffmpeg -i FLV -c copy -f mpegts");
}
BENCHMARK(BM_FfmpegTsCopy)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A growable in-memory file: writes land at position, and seeks may move back so the muxer can
// overwrite bytes it wrote earlier.
struct memory_target {
  std::vector<uint8_t> bytes;
  size_t position = 0;
};

const fmp4_io kMemoryIo = {
    [](void*, void*, uint64_t) { return -1; },
    [](void* p, const void* data, uint64_t n) {
      auto* t = static_cast<memory_target*>(p);
      // A write past the end grows the vector, which zero-fills any gap a forward seek left.
      if (t->position + n > t->bytes.size()) t->bytes.resize(t->position + n);
      memcpy(t->bytes.data() + t->position, data, n);
      t->position += n;
      return 0;
    },
    [](void* p, int64_t offset) {
      auto* t = static_cast<memory_target*>(p);
      // Negative offsets are refused; offsets past the end are accepted and take effect on the
      // next write.
      if (offset < 0) return -1;
      t->position = size_t(offset);
      return 0;
    },
    [](void* p) { return int64_t(static_cast<memory_target*>(p)->position); }};

// The whole clip through the fragmented-MP4 muxer into memory: file mode
// (ftyp + moov, fragments per GOP, mfra) or segment mode (styp + sidx per
// fragment). CPU per sample, the output copy included.
void BM_Fmp4Mux(benchmark::State& state) {
  const media_clip* clip = clip_for(state);
  if (clip == nullptr) return;
  // Argument 1 selects segment mode, 0 file mode.
  const bool segments = state.range(0) == 1;
  memory_target target;
  target.bytes.reserve(clip->es_bytes * 2);
  for (auto _ : state) {
    target.bytes.clear();
    target.position = 0;
    fmp4_mux* mux = fmp4_mux_create(&kMemoryIo, &target, segments ? FMP4_FLAG_SEGMENT : 0);
    // The add calls return the new track's index.
    const int video = fmp4_mux_add_video(mux, FMP4_OBJECT_H264, 1280, 720, clip->avcc.data(), clip->avcc.size());
    const int audio = fmp4_mux_add_audio(mux, FMP4_OBJECT_AAC, 1, 16, 44100, clip->asc.data(), clip->asc.size());
    // The first negative track index becomes the result, so a failed add skips the samples and
    // fails the run.
    int result = video < 0 ? video : audio < 0 ? audio : 0;
    // Only segment mode writes an init segment before the samples.
    if (result == 0 && segments) result = fmp4_mux_write_init_segment(mux);
    for (size_t i = 0; result == 0 && i < clip->frames.size(); ++i) {
      const clip_frame& f = clip->frames[i];
      // The FLV-form body goes in as is, since MP4 samples hold length-prefixed NAL units as FLV
      // does.
      result = fmp4_mux_write_sample(mux, f.video ? video : audio, f.body.data(), f.body.size(), f.pts, f.dts,
                                     f.key ? FMP4_SAMPLE_KEY : 0);
    }
    fmp4_mux_destroy(mux);
    if (result != 0) {
      state.SkipWithError(("fmp4 mux failed " + std::to_string(result)).c_str());
      return;
    }
    benchmark::DoNotOptimize(target.bytes.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * clip->frames.size()));
  // Bytes come from the last iteration's output size.
  state.SetBytesProcessed(int64_t(state.iterations() * target.bytes.size()));
  // Seconds of CPU per sample (printed with an SI prefix: 1.5u is 1.5 us).
  state.counters["cpu_per_sample"] = benchmark::Counter(
      double(clip->frames.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(segments ? "segment mode" : "file mode");
}
BENCHMARK(BM_Fmp4Mux)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The second field of /proc/self/statm is resident pages, scaled here by the page size; 0 when the
// file cannot be read or parsed.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  // Heap bytes in use plus bytes in mmap'd blocks, as mallinfo2 reports them.
  return info.uordblks + info.hblkhd;
}

// Segment callback that only adds each segment's size to the size_t that param points to.
int count_segment(void* param, int, const void*, size_t bytes, int64_t, int64_t, int64_t, const char*) {
  *static_cast<size_t*>(param) += bytes;
  return 0;
}

// 100 live DASH packagers (video + audio sets) fed the clip's first 5 s, so
// that every set has cut two segments and holds its buffer: bytes per stream
// from the allocator and from the resident set.
void BM_DashMemory(benchmark::State& state) {
  const media_clip* clip = clip_for(state);
  if (clip == nullptr) return;
  constexpr int streams = 100;
  size_t allocated = 0, resident = 0, delivered = 0;
  for (auto _ : state) {
    // Freed heap goes back to the system first, so the resident delta mostly reflects the
    // packagers made below.
    malloc_trim(0);
    const size_t allocated_before = allocated_bytes();
    const size_t resident_before = resident_bytes();
    std::vector<dash_mpd*> mpds;
    for (int s = 0; s < streams; ++s) {
      // All 100 packagers add to the one delivered counter.
      dash_mpd* mpd = dash_mpd_create(1, count_segment, &delivered);
      const std::string prefix = "live/s" + std::to_string(s) + "-";
      const int video = dash_mpd_add_video(mpd, prefix.c_str(), FMP4_OBJECT_H264, 1280, 720, clip->avcc.data(),
                                           clip->avcc.size());
      const int audio = dash_mpd_add_audio(mpd, prefix.c_str(), FMP4_OBJECT_AAC, 1, 16, 44100, clip->asc.data(),
                                           clip->asc.size());
      // The add calls must return track indexes 0 and 1; anything else destroys every packager
      // made so far and skips.
      if (video != 0 || audio != 1) {
        state.SkipWithError("dash_mpd_add failed");
        dash_mpd_destroy(mpd);
        for (auto* m : mpds) dash_mpd_destroy(m);
        return;
      }
      for (const clip_frame& f : clip->frames) {
        // Frames are in file order, so the first frame past 5000 ms ends this packager's input.
        if (f.dts > 5000) break;
        dash_mpd_input(mpd, f.video ? video : audio, f.body.data(), f.body.size(), f.pts, f.dts, f.key ? 1 : 0);
      }
      mpds.push_back(mpd);
    }
    // Both deltas are taken while every packager is still alive, before the destroy loop.
    allocated = allocated_bytes() - allocated_before;
    resident = resident_bytes() - resident_before;
    for (auto* m : mpds) dash_mpd_destroy(m);
  }
  // Zero delivered bytes means no segment was cut within the first 5 s.
  if (delivered == 0) {
    state.SkipWithError("no segment was cut");
    return;
  }
  state.counters["segment_bytes_per_stream"] = double(delivered) / streams;
  state.counters["alloc_bytes_per_stream"] = double(allocated) / streams;
  state.counters["rss_bytes_per_stream"] = double(resident) / streams;
  state.SetLabel("100 streams, H.264 + AAC, 2 segments cut per set");
}
BENCHMARK(BM_DashMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
