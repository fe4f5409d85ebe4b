// Helpers shared by the container tests: temporary directories, running
// ffmpeg/ffprobe, reading the tags of an FLV file and turning FLV payloads
// into the elementary forms the muxers take (Annex-B, ADTS).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace media_test {

// Runs `command -v` through the shell with all output discarded, so the result is only whether the
// tool is found on PATH.
inline bool have_tool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Skips the calling test unless both ffmpeg and ffprobe are found; the do/while(0) wrapper lets
// the macro stand as a single statement after an if.
#define SKIP_WITHOUT_FFMPEG()                                                                   \
  do {                                                                                          \
    if (!media_test::have_tool("ffmpeg") || !media_test::have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg absent"; \
  } while (0)

// Runs a shell command, returns its standard output (and sets *status).
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // When popen fails the empty string comes back and *status is not written.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A child killed by a signal did not exit normally, so it reports -1 rather than an exit code.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

struct temp_dir : test_support::temp_folder {
  temp_dir() : test_support::temp_folder("velmora_media") {}
};

// A transport stream that opens with PAT and then the PMT that PAT names
// (after one service table, which the muxer sends once at the start).
inline ::testing::AssertionResult opens_with_tables(const std::string& ts) {
  // Three 188-byte packets is the least that can hold an optional leading PID 0x11 packet, the PAT
  // and the PMT.
  if (ts.size() < 3 * 188) return ::testing::AssertionFailure() << ts.size() << " bytes";
  auto pid = [&](size_t packet) {
    // The PID is 13 bits: the low 5 bits of header byte 1, then all of byte 2; e.g. bytes 0x50
    // 0x00 give 0x1000.
    return (static_cast<uint8_t>(ts[packet * 188 + 1]) & 0x1F) << 8 | static_cast<uint8_t>(ts[packet * 188 + 2]);
  };
  // PID 0x11 carries the SDT; when it leads, the PAT is expected one packet later.
  const size_t first = pid(0) == 0x11 ? 1 : 0;
  if (pid(first) != 0) return ::testing::AssertionFailure() << "first PID " << pid(first);
  const size_t at = first * 188;
  // Offset 15 is 4 header bytes, 1 pointer field and 8 section-header bytes, then the 2-byte
  // program number, so it holds only when the PAT packet has no adaptation field and a zero
  // pointer field.
  const int pmt = (static_cast<uint8_t>(ts[at + 15]) & 0x1F) << 8 | static_cast<uint8_t>(ts[at + 16]);
  if (pid(first + 1) != pmt) return ::testing::AssertionFailure() << "PID " << pid(first + 1) << " after the PAT";
  return ::testing::AssertionSuccess();
}

// A file that cannot be opened yields an empty vector, not an error.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
}

struct flv_tag {
  int type = 0;  // 8 audio, 9 video
  int64_t dts = 0;
  int64_t pts = 0;
  bool key = false;
  bool header = false;  // sequence header (AAC config / avcC)
  int codec = 0;        // sound format or video codec id
  std::vector<uint8_t> body;  // payload after the FLV audio/video header
};

// Reads every audio and video tag of an FLV file in file order; a short file, a first byte other
// than 'F' or a truncated tag ends the list early, and script and other tag types are skipped.
inline std::vector<flv_tag> read_flv(const std::string& path) {
  std::vector<flv_tag> tags;
  std::vector<uint8_t> f = read_file(path);
  if (f.size() < 13 || f[0] != 'F') return tags;
  // Bytes 5..8 hold the big-endian header size; the extra 4 skips the first PreviousTagSize field.
  size_t pos = (size_t(f[5]) << 24 | size_t(f[6]) << 16 | size_t(f[7]) << 8 | f[8]) + 4;
  while (pos + 11 <= f.size()) {
    // Only the low 5 bits hold the tag type.
    int type = f[pos] & 0x1F;
    size_t size = size_t(f[pos + 1]) << 16 | size_t(f[pos + 2]) << 8 | f[pos + 3];
    // The 24-bit timestamp is followed by an extension byte that supplies bits 24..31.
    int64_t ts = int64_t(f[pos + 4]) << 16 | int64_t(f[pos + 5]) << 8 | f[pos + 6] | int64_t(f[pos + 7]) << 24;
    size_t body = pos + 11;
    if (body + size > f.size()) break;
    flv_tag t;
    t.type = type;
    t.dts = t.pts = ts;
    // Audio tags are all marked key; for sound format 10 (AAC) a second byte gives the packet
    // type, and 0 means the AudioSpecificConfig header.
    if (type == 8 && size >= 1) {
      t.codec = f[body] >> 4;
      size_t skip = 1;
      if (t.codec == 10) {
        t.header = size >= 2 && f[body + 1] == 0;
        skip = 2;
      }
      t.key = true;
      // An AAC tag of size 1 has skip 2 > size, so its body stays empty.
      if (size >= skip) t.body.assign(f.begin() + long(body + skip), f.begin() + long(body + size));
      tags.push_back(std::move(t));
    } else if (type == 9 && size >= 5) {
      t.codec = f[body] & 0x0F;
      t.key = (f[body] >> 4) == 1;
      t.header = f[body + 1] == 0;
      int32_t cts = int32_t(uint32_t(f[body + 2]) << 16 | uint32_t(f[body + 3]) << 8 | f[body + 4]);
      // Sign-extends the 24-bit offset: bytes FF FF C0 give 0xFFFFC0, which becomes -64, so pts
      // may precede dts.
      if (cts & 0x800000) cts -= 0x1000000;
      t.pts = ts + cts;
      t.body.assign(f.begin() + long(body + 5), f.begin() + long(body + size));
      // Only packet types 0 (sequence header) and 1 (NAL units) are kept; any other type, such as
      // end of sequence, is dropped.
      if (f[body + 1] <= 1) tags.push_back(std::move(t));
    }
    // Skips the 4-byte PreviousTagSize that follows each tag body.
    pos = body + size + 4;
  }
  return tags;
}

// avcC -> SPS and PPS NAL units.
inline void avcc_params(const std::vector<uint8_t>& avcc, std::vector<std::vector<uint8_t>>* sets) {
  // Bytes 0..4 are version, profile, compatibility, level and length size; byte 5 starts the SPS
  // list, whose count sits in its low 5 bits, and the PPS count that follows uses a whole byte.
  if (avcc.size() < 7) return;
  size_t pos = 5;
  for (int list = 0; list < 2 && pos < avcc.size(); ++list) {
    int count = list == 0 ? (avcc[pos] & 0x1F) : avcc[pos];
    ++pos;
    // Each set is a 16-bit big-endian length and its bytes; sets are appended to *sets, which is
    // not cleared, and a truncated entry stops the walk with what was read so far.
    for (int i = 0; i < count && pos + 2 <= avcc.size(); ++i) {
      size_t n = size_t(avcc[pos]) << 8 | avcc[pos + 1];
      pos += 2;
      if (pos + n > avcc.size()) return;
      sets->emplace_back(avcc.begin() + long(pos), avcc.begin() + long(pos + n));
      pos += n;
    }
  }
}

// 4-byte length-prefixed NAL units -> Annex-B, with the parameter sets
// before key frames.
inline std::vector<uint8_t> to_annexb(const std::vector<uint8_t>& frame, const std::vector<std::vector<uint8_t>>& params,
                                      bool key) {
  std::vector<uint8_t> out;
  static const uint8_t sc[4] = {0, 0, 0, 1};
  if (key)
    for (const auto& p : params) {
      out.insert(out.end(), sc, sc + 4);
      out.insert(out.end(), p.begin(), p.end());
    }
  size_t pos = 0;
  while (pos + 4 <= frame.size()) {
    // Expects 4-byte big-endian lengths; e.g. 00 00 00 02 AA BB becomes 00 00 00 01 AA BB, and a
    // trailing incomplete unit is dropped.
    size_t n = size_t(frame[pos]) << 24 | size_t(frame[pos + 1]) << 16 | size_t(frame[pos + 2]) << 8 | frame[pos + 3];
    pos += 4;
    if (pos + n > frame.size()) break;
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), frame.begin() + long(pos), frame.begin() + long(pos + n));
    pos += n;
  }
  return out;
}

// Raw AAC frame -> ADTS frame, from the two first AudioSpecificConfig bytes.
inline std::vector<uint8_t> to_adts(const std::vector<uint8_t>& raw, const std::vector<uint8_t>& asc) {
  // asc must hold at least two bytes: 5 bits object type (profile is type minus 1), 4 bits
  // sampling index across the byte boundary, then 4 bits channel configuration; e.g. 0x12 0x10
  // gives profile 1, index 4, channels 2.
  int profile = (asc[0] >> 3) - 1;
  int index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
  int channels = (asc[1] >> 3) & 0xF;
  // The 13-bit ADTS frame length counts the 7-byte header too; 0xFFF1 is sync, MPEG-4, no CRC, and
  // the trailing 0x1F/0xFC set buffer fullness to 0x7FF with one raw block.
  size_t len = raw.size() + 7;
  std::vector<uint8_t> out = {0xFF,
                              0xF1,
                              uint8_t((profile << 6) | (index << 2) | (channels >> 2)),
                              uint8_t(((channels & 3) << 6) | (len >> 11)),
                              uint8_t(len >> 3),
                              uint8_t(((len & 7) << 5) | 0x1F),
                              0xFC};
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// ffprobe -show_packets of one stream as "pts dts" pairs (in the stream's time base).
struct probe_packet {
  int64_t pts = 0, dts = 0;
  int stream = 0;
  std::string flags;
};

// Returns packets of every stream in output order, each tagged with its stream index, not only one
// stream's.
inline std::vector<probe_packet> probe_packets(const std::string& path) {
  std::string out = run("ffprobe -v error -show_entries packet=stream_index,pts,dts,flags -of csv=p=0 '" + path + "'");
  std::vector<probe_packet> packets;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    probe_packet p;
    char flags[16] = {};
    long long a = 0, b = 0;
    // A line whose pts or dts reads N/A stops the scan before three conversions, so that packet is
    // left out; flags keep at most 15 characters.
    if (sscanf(line.c_str(), "%d,%lld,%lld,%15s", &p.stream, &a, &b, flags) >= 3) {
      p.pts = a;
      p.dts = b;
      p.flags = flags;
      packets.push_back(p);
    }
  }
  return packets;
}

}  // namespace media_test
