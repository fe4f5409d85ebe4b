// The program stream of GB28181 channels: packs with their stream map, video
// spread over several PES packets, audio PES of G.711 or AAC, fed in pieces
// of any size, with types from the map or guessed when a device sends none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/ps_demux.h"

namespace {

// Writes a 33-bit timestamp t as five bytes: the marker nibble with bits 32..30, then bits 29..22,
// bits 21..15, bits 14..7 and bits 6..0. Bytes 1, 3 and 5 end in a set marker bit.
std::string time_bytes(uint8_t marker, int64_t t) {
  std::string out;
  out.push_back(static_cast<char>(marker | ((t >> 29) & 0x0E) | 1));
  out.push_back(static_cast<char>((t >> 22) & 0xFF));
  out.push_back(static_cast<char>(((t >> 14) & 0xFE) | 1));
  out.push_back(static_cast<char>((t >> 7) & 0xFF));
  out.push_back(static_cast<char>(((t << 1) & 0xFE) | 1));
  return out;
}

// Splits payload into PES packets of at most piece bytes for the stream id. Only the first packet
// carries a PTS; the rest carry none, the way a device sends one frame over several PES packets.
std::string pes(uint8_t id, const std::string& payload, int64_t pts, size_t piece = 60000) {
  std::string out;
  for (size_t at = 0; at < payload.size(); at += piece) {
    const std::string chunk = payload.substr(at, piece);
    // The first piece's three-byte optional header is followed by the five time bytes; the other
    // pieces have only the three bytes.
    std::string optional = at == 0 ? std::string("\x80\x80\x05", 3) + time_bytes(0x20, pts) : std::string("\x80\x00\x00", 3);
    // The 16-bit length counts the optional header plus the chunk. With the default piece of 60000
    // it peaks at 60008, which still fits the two bytes written next.
    const size_t length = optional.size() + chunk.size();
    out += std::string("\x00\x00\x01", 3) + static_cast<char>(id) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + optional + chunk;
  }
  return out;
}

// Every pack starts with these same fixed 14 bytes; the tests vary only what follows them.
std::string pack_header() {
  return std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14);
}

// A stream map with two entries: the given video type for stream 0xE0 and the given audio type for
// 0xC0, each with no descriptors.
std::string stream_map(uint8_t video, uint8_t audio) {
  const std::string entries = {static_cast<char>(video), '\xE0', 0, 0, static_cast<char>(audio), '\xC0', 0, 0};
  std::string body = std::string("\xE0\xFF\x00\x00", 4) + static_cast<char>(0) + static_cast<char>(entries.size()) +
                     entries + std::string(4, '\0');
  // The body is four fixed bytes, the two-byte entry length (8), the entries and four zero bytes:
  // 18 bytes, and the outer header writes that length.
  return std::string("\x00\x00\x01\xBC", 4) + static_cast<char>(0) + static_cast<char>(body.size()) + body;
}

// 19 header bytes plus 3000 filler bytes make 3019 bytes; with a piece of 1000 the payload spans
// four PES packets (1000, 1000, 1000, 19).
const std::string kH264Key = std::string("\x00\x00\x00\x01\x09\xF0\x00\x00\x00\x01\x67\x42\x00\x1E\x00\x00\x00\x01\x65", 19) +
                             std::string(3000, '\x88');
const std::string kH265Key = std::string("\x00\x00\x00\x01\x40\x01\x0C\x01\x00\x00\x00\x01\x26\x01", 14) + std::string(500, '\x77');

// Three packs, each with a map, video spread over PES packets and 320 bytes of audio whose fill
// byte differs per pack, all fed in pieces of changing size.
TEST(PsDemux, FramesFromPacksFedInPieces) {
  std::vector<ps_frame> frames;
  ps_demux demux([&](const ps_frame& f) { frames.push_back(f); });
  std::string stream;
  for (int i = 0; i < 3; ++i) {
    // Frames are 3600 ticks of the 90 kHz clock apart, which is 40 ms.
    const int64_t pts = 90000 + 3600 * i;
    stream += pack_header() + stream_map(0x1B, 0x90) + pes(0xE0, kH264Key, pts, 1000) +
              pes(0xC0, std::string(320, static_cast<char>(0xD5 + i)), pts);
  }
  // A video frame is complete only when the next video PES with a PTS arrives, so without this
  // pack the third frame would stay inside the demuxer.
  stream += pack_header() + pes(0xE0, kH264Key, 90000 + 3 * 3600);  // brings the third video frame out
  // Piece sizes follow step * 7 % 1499 + 1, giving 1, 8, 57, 400, 1302, 121 and so on. Each stays
  // between 1 and 1499, so start codes and headers get cut at many different points.
  for (size_t at = 0, step = 1; at < stream.size(); at += step, step = step * 7 % 1499 + 1)
    demux.input(reinterpret_cast<const uint8_t*>(stream.data()) + at, std::min(step, stream.size() - at));
  std::vector<ps_frame> video, audio;
  // Frames are sorted by the type the map declared: 0x1B for video, anything else counted as
  // audio.
  for (auto& f : frames) (f.stream_type == 0x1B ? video : audio).push_back(f);
  ASSERT_EQ(video.size(), 3u);
  ASSERT_EQ(audio.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(video[i].payload, kH264Key);
    EXPECT_EQ(video[i].pts, 90000 + 3600 * i);
    // Audio takes its type from the map as well.
    EXPECT_EQ(audio[i].stream_type, 0x90);
    EXPECT_EQ(audio[i].pts, 90000 + 3600 * i);
    EXPECT_EQ(audio[i].payload, std::string(320, static_cast<char>(0xD5 + i)));
  }
}

// Without a map, the type must come from the payload itself, for both the H.265 video and the ADTS
// audio.
TEST(PsDemux, TypesGuessedWithoutAStreamMap) {
  std::vector<ps_frame> frames;
  ps_demux demux([&](const ps_frame& f) { frames.push_back(f); });
  const std::string adts("\xFF\xF1\x50\x80\x02\x1F\xFC\x21\x00", 9);
  std::string stream = pack_header() + pes(0xE0, kH265Key, 1000) + pes(0xC0, adts, 1000) + pack_header() +
                       pes(0xE0, kH265Key, 4600);
  demux.input(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  ASSERT_EQ(frames.size(), 2u);
  // Audio is emitted as soon as its PES completes, while the first video frame waits for the next
  // video PES, so the ADTS frame comes out first.
  EXPECT_EQ(frames[0].stream_type, 0x0F);
  EXPECT_EQ(frames[1].stream_type, 0x24);
}

TEST(PsDemux, LossAndOversizeAreDropped) {
  std::vector<ps_frame> frames;
  ps_demux demux([&](const ps_frame& f) { frames.push_back(f); });
  // A PES that claims more than it brings never completes; after a loss the
  // parser finds the next pack and goes on.
  std::string broken = pack_header() + stream_map(0x1B, 0x90) + pes(0xE0, kH264Key, 1000);
  // Half the bytes: the video PES promises more than actually arrives.
  broken.resize(broken.size() / 2);
  demux.input(reinterpret_cast<const uint8_t*>(broken.data()), broken.size());
  // The demuxer learns of the gap before the good bytes come; the half-received frame must never
  // reach the callback.
  demux.discontinuity();
  std::string good = pack_header() + pes(0xE0, kH264Key, 4600) + pack_header() + pes(0xE0, kH264Key, 8200);
  demux.input(reinterpret_cast<const uint8_t*>(good.data()), good.size());
  // Only the frame at 4600 comes out; the one at 8200 is still waiting for a successor.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pts, 4600);
  // A frame over the cap is dropped whole.
  frames.clear();
  // kMaxFrame + 10 bytes in PES packets of 60000, then another frame to end it, all fed 1400 bytes
  // at a time.
  std::string big = pack_header() + pes(0xE0, std::string(ps_demux::kMaxFrame + 10, '\x01'), 9000, 60000) +
                    pack_header() + pes(0xE0, kH264Key, 12600);
  for (size_t at = 0; at < big.size(); at += 1400)
    demux.input(reinterpret_cast<const uint8_t*>(big.data()) + at, std::min<size_t>(1400, big.size() - at));
  // No delivered frame may exceed the cap.
  for (auto& f : frames) EXPECT_LE(f.payload.size(), ps_demux::kMaxFrame);
}

}  // namespace
