// AAC AudioSpecificConfig and AVC configuration loading for the MP4 writers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "media/mp4_config.h"
#include "codec_test_util.h"

using codec_test::bytes;
using codec_test::hex;
using codec_test::u8;

namespace {

// Passes through what the loader returns: the bytes consumed, or -1 on failure.
int load_aac(const std::string& config, mpeg4_aac_config& aac) {
  return mpeg4_aac_config_load(u8(config), config.size(), &aac);
}

TEST(Mpeg4Bits, ReadWriteAndBounds) {
  uint8_t buffer[4] = {0xA0, 0, 0, 0};
  // A writer starting at bit 3 of a 4-byte buffer whose first byte is 0xA0.
  mpeg4_bits w{buffer, sizeof(buffer), 3, 0};
  EXPECT_EQ(mpeg4_bits_write_n(0x1F, &w, 5), 0);     // ORed into the first byte
  EXPECT_EQ(mpeg4_bits_write_n(0xABC, &w, 12), 0);
  // 0xA0 is 1010 0000; five ones at bits 3-7 give 1011 1111 = 0xBF, and 0xABC then fills bits
  // 8-19.
  EXPECT_EQ(buffer[0], 0xBF);
  // 20 + 16 = 36 bits exceeds the 32 available.
  EXPECT_EQ(mpeg4_bits_write_n(0, &w, 16), -1) << "would pass the end";
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(w.bits, 20u) << "nothing written on refusal";
  // More than 64 bits in one call is refused too.
  EXPECT_EQ(mpeg4_bits_write_n(0, &w, 65), -1);

  mpeg4_bits r{buffer, sizeof(buffer), 0, 0};
  EXPECT_EQ(mpeg4_bits_read_n(&r, 8), 0xBFu);
  EXPECT_EQ(mpeg4_bits_read_n(&r, 12), 0xABCu);
  // 20 + 13 = 33 bits passes the end, so the read yields 0 and sets error.
  EXPECT_EQ(mpeg4_bits_read_n(&r, 13), 0u);
  EXPECT_EQ(r.error, -1);
  EXPECT_EQ(r.bits, 20u) << "position unchanged after a failed read";
  // Bits 20-31 fit exactly, and they are all zero in the buffer.
  EXPECT_EQ(mpeg4_bits_read_n(&r, 12), 0u);
  // At bit 32 no bit is left to read.
  mpeg4_bits tail{buffer, sizeof(buffer), 32, 0};
  EXPECT_EQ(mpeg4_bits_read(&tail), 0);
  EXPECT_EQ(tail.error, -1);
}

TEST(Mpeg4Aac, TwoByteForm) {
  mpeg4_aac_config aac;
  // 0x12 0x10 is 00010 0100 0010 000: object type 2, frequency index 4 (44100 Hz), channel
  // configuration 2.
  ASSERT_EQ(load_aac(bytes({0x12, 0x10}), aac), 2);
  EXPECT_EQ(aac.profile, 2);
  EXPECT_EQ(aac.sampling_frequency_index, 4);
  EXPECT_EQ(aac.channel_configuration, 2);
  EXPECT_EQ(aac.channels, 2);
  EXPECT_EQ(aac.sampling_frequency, 44100u);
  // Without SBR, the extension rate equals the core rate.
  EXPECT_EQ(aac.extension_frequency, 44100u);

  // 0x12 0x48 differs only in channel configuration, which is 9; the loader gives it 0 channels.
  ASSERT_EQ(load_aac(bytes({0x12, 0x48}), aac), 2);
  EXPECT_EQ(aac.channel_configuration, 9);
  EXPECT_EQ(aac.channels, 0);
  // One byte cannot hold the 13 bits of object type, rate index and channel configuration.
  EXPECT_EQ(load_aac(bytes({0x12}), aac), -1);
  // Index 12 gives 7350 Hz; 13 gives 0.
  EXPECT_EQ(mpeg4_aac_frequency(12), 7350u);
  EXPECT_EQ(mpeg4_aac_frequency(13), 0u);
}

TEST(Mpeg4Aac, SbrAndPsSignalling) {
  mpeg4_aac_config aac;
  // Explicit: object type 5, core 24000 stereo, extension 48000, then LC.
  ASSERT_EQ(load_aac(bytes({0x2B, 0x11, 0x88, 0x00}), aac), 4);
  // 25 bits as 5+4+4+4+5+3, padded to 4 bytes; profile reports the LC core, not object type 5.
  EXPECT_EQ(aac.profile, 2);
  EXPECT_EQ(aac.sbr, 1);
  EXPECT_EQ(aac.ps, 0);
  EXPECT_EQ(aac.extension_audio_object_type, 5);
  EXPECT_EQ(aac.sampling_frequency, 24000u);
  EXPECT_EQ(aac.extension_frequency, 48000u);

  // Backward-compatible: LC 22050 mono, sync extension with SBR 44100 + PS.
  ASSERT_EQ(load_aac(bytes({0x13, 0x88, 0x56, 0xE5, 0xA5, 0x48, 0x80}), aac), 7);
  // 49 bits: the 16-bit LC core, an 11-bit sync extension, the 5-bit SBR type, a presence flag, a
  // 4-bit rate index, another 11-bit sync extension and the PS flag, padded to 7 bytes.
  EXPECT_EQ(aac.profile, 2);
  EXPECT_EQ(aac.sbr, 1);
  EXPECT_EQ(aac.ps, 1);
  EXPECT_EQ(aac.extension_audio_object_type, 5);
  EXPECT_EQ(aac.extension_frequency, 44100u);

  // Cut to 3 bytes, 24 of the 25 bits, the load fails instead of reading past the end.
  EXPECT_EQ(load_aac(bytes({0x2B, 0x11, 0x88}), aac), -1) << "fields run past the end";
}

TEST(Mpeg4Aac, ProgramConfigElementIsCopied) {
  mpeg4_aac_config aac;
  // Channel configuration 0: one CPE in front and one LFE -> 3 channels.
  std::string config = bytes({0x11, 0x80, 0x04, 0xC4, 0x01, 0x00, 0x20, 0xA0, 0x00});
  // All 9 bytes are consumed, the PCE included.
  ASSERT_EQ(load_aac(config, aac), 9);
  EXPECT_EQ(aac.channel_configuration, 0);
  EXPECT_EQ(aac.channels, 3);
  // The PCE's bytes are copied, within a 64-byte bound.
  EXPECT_GT(aac.npce, 0);
  EXPECT_LE(aac.npce, 64);
  // The copy starts with element_instance_tag 0, object type 1, index 3.
  EXPECT_EQ(aac.pce[0], 0x04);
  // Cutting the PCE short fails the whole load.
  EXPECT_EQ(load_aac(config.substr(0, 7), aac), -1);
}

// Builds an avcC record: version 1, profile 0x64, compatibility 0, level 0x1F and 0xFF for 4-byte
// lengths. Then comes 0xE0|n with the SPS count, each SPS behind a 2-byte big-endian length, the
// PPS count byte and the PPSs. Declared counts may differ from the sets given.
std::string avcc(int declared_sps, std::initializer_list<std::string> sps, int declared_pps,
                 std::initializer_list<std::string> pps) {
  std::string out = bytes({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0 | declared_sps});
  for (const auto& s : sps) out += bytes({int(s.size() >> 8), int(s.size() & 0xFF)}) + s;
  out.push_back(char(declared_pps));
  for (const auto& p : pps) out += bytes({int(p.size() >> 8), int(p.size() & 0xFF)}) + p;
  return out;
}

// 0x67 and 0x68 are NAL headers of types 7 (SPS) and 8 (PPS); the SPS then carries profile 0x64,
// compatibility 0 and level 0x1F.
const std::string kSps = bytes({0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9});
const std::string kPps = bytes({0x68, 0xEB, 0xE3, 0xCB});

std::string set_bytes(const mpeg4_param_set& s) { return std::string(reinterpret_cast<const char*>(s.data), s.bytes); }

TEST(Mpeg4Avc, LoadsDecoderConfigurationRecord) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  std::string record = avcc(1, {kSps}, 1, {kPps});
  record[4] = char(0xFD);  // 2-byte NAL lengths
  ASSERT_EQ(mpeg4_avc_config_load(u8(record), record.size(), avc.get()), int(record.size()));
  EXPECT_EQ(avc->nal_length_size, 2);
  EXPECT_EQ(avc->profile, 0x64);
  EXPECT_EQ(avc->level, 0x1F);
  ASSERT_EQ(avc->sps_count, 1);
  ASSERT_EQ(avc->pps_count, 1);
  EXPECT_EQ(set_bytes(avc->sps[0]), kSps);
  EXPECT_EQ(set_bytes(avc->pps[0]), kPps);
  // Only the 6-byte header, with no SPS length, is refused.
  EXPECT_EQ(mpeg4_avc_config_load(u8(record), 6, avc.get()), -1);

  std::string cut = record.substr(0, record.size() - 1);
  // A record missing its last PPS byte is refused.
  EXPECT_EQ(mpeg4_avc_config_load(u8(cut), cut.size(), avc.get()), -1);
}

TEST(Mpeg4Avc, CountsOnlyTheSetsItRead) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  std::memset(avc.get(), 0xEE, sizeof(*avc));  // stale entries must not count
  // Declares three SPS but holds one, then a PPS count of 0.
  std::string record = avcc(3, {kSps}, 0, {});
  // Only a positive return is required, since the record is shorter than its declared counts.
  ASSERT_GT(mpeg4_avc_config_load(u8(record), record.size(), avc.get()), 0);
  EXPECT_EQ(avc->sps_count, 1);
  EXPECT_EQ(avc->pps_count, 0);

  // Declares two PPS and holds one.
  record = avcc(1, {kSps}, 2, {kPps});
  ASSERT_EQ(mpeg4_avc_config_load(u8(record), record.size(), avc.get()), int(record.size()));
  EXPECT_EQ(avc->pps_count, 1);
  // 6 + 4 = 10 bytes: the stored SPS and PPS, without their length fields.
  EXPECT_EQ(avc->data_used, int32_t(kSps.size() + kPps.size()));
}

// Joins the units with four-byte start codes.
std::string annexb(std::initializer_list<std::string> units) {
  std::string out;
  for (const auto& u : units) out += bytes({0, 0, 0, 1}) + u;
  return out;
}

TEST(Mpeg4Avc, FromAnnexBStream) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  std::string idr = bytes({0x65, 0x88, 0x84, 0x00, 0x21});
  std::string stream = annexb({kSps, kPps, idr});
  ASSERT_EQ(mpeg4_avc_config_from_stream(u8(stream), stream.size(), avc.get()), int(stream.size()));
  EXPECT_EQ(avc->sps_count, 1);
  EXPECT_EQ(avc->pps_count, 1);
  // Profile, compatibility and level come from bytes 1-3 of kSps.
  EXPECT_EQ(avc->nal_length_size, 4);
  EXPECT_EQ(avc->profile, 0x64);
  EXPECT_EQ(avc->compatibility, 0x00);
  EXPECT_EQ(avc->level, 0x1F);

  std::string no_pps = annexb({kSps, idr});
  // Without a PPS, 0 is returned.
  EXPECT_EQ(mpeg4_avc_config_from_stream(u8(no_pps), no_pps.size(), avc.get()), 0);
}

TEST(Mpeg4Avc, FromLengthPrefixedStream) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  std::string stream;
  // Each unit gets a 4-byte length with only the low byte set, which is enough for these sizes
  // under 256.
  for (const auto& u : {kSps, kPps, bytes({0x65, 0x88, 0x84})})
    stream += bytes({0, 0, 0, int(u.size())}) + u;
  ASSERT_EQ(mpeg4_avc_config_from_stream(u8(stream), stream.size(), avc.get()), int(stream.size()));
  EXPECT_EQ(set_bytes(avc->sps[0]), kSps);
  EXPECT_EQ(set_bytes(avc->pps[0]), kPps);
}

TEST(Mpeg4Avc, RepeatedAndChangedSets) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  std::string stream = annexb({kSps, kPps, kSps, kPps});
  // Repeating both sets still leaves one of each.
  ASSERT_GT(mpeg4_avc_config_from_stream(u8(stream), stream.size(), avc.get()), 0);
  EXPECT_EQ(avc->sps_count, 1);
  EXPECT_EQ(avc->data_used, int32_t(kSps.size() + kPps.size())) << "an identical SPS is stored once";

  // Same id (0), different bytes: replaced, and the PPS behind it moves down.
  std::string changed = bytes({0x67, 0x4D, 0x00, 0x28, 0xAC, 0xD9, 0x40});
  // changed has profile 0x4D and, as the test expects, the same id 0.
  stream = annexb({kSps, kPps, changed});
  ASSERT_GT(mpeg4_avc_config_from_stream(u8(stream), stream.size(), avc.get()), 0);
  ASSERT_EQ(avc->sps_count, 1);
  EXPECT_EQ(set_bytes(avc->sps[0]), changed);
  EXPECT_EQ(set_bytes(avc->pps[0]), kPps);
  // After the replacement, the PPS sits at the start of the data buffer, ahead of the new SPS.
  EXPECT_EQ(avc->pps[0].data, avc->data) << "later bytes moved down";
  EXPECT_EQ(avc->profile, 0x4D);
  // 7 + 4 = 11 bytes in use.
  EXPECT_EQ(avc->data_used, int32_t(changed.size() + kPps.size()));
}

TEST(Mpeg4Avc, RefusesOutOfRangeIds) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  // seq_parameter_set_id 32 (ue 000001 00001) is beyond the 0-31 range.
  std::string bad_sps = bytes({0x67, 0x64, 0x00, 0x1F, 0x04, 0x20});
  // The stream's only SPS is refused, so 0 is returned and nothing is stored.
  std::string stream = annexb({bad_sps, kPps});
  EXPECT_EQ(mpeg4_avc_config_from_stream(u8(stream), stream.size(), avc.get()), 0);
  EXPECT_EQ(avc->sps_count, 0);
}

TEST(Mpeg4Avc, ExpGolombLengthCap) {
  size_t at = 0;
  const uint8_t ones[] = {0x5F};  // 010 -> 1, then 1 -> 0
  // at advances by 3 bits, then by 1.
  EXPECT_EQ(mpeg4_read_ue(ones, 1, &at), 1u);
  EXPECT_EQ(mpeg4_read_ue(ones, 1, &at), 0u);
  const uint8_t zeros[6] = {0, 0, 0, 0, 0x80, 0};
  at = 0;
  // 32 zero bits before the 1 exceed the cap, so 0xFFFFFFFF comes back.
  EXPECT_EQ(mpeg4_read_ue(zeros, sizeof(zeros), &at), 0xFFFFFFFFu);
  at = 0;
  // With 2 bytes, the terminating 1 is never reached.
  EXPECT_EQ(mpeg4_read_ue(zeros, 2, &at), 0xFFFFFFFFu) << "runs past the end";
}

}  // namespace
