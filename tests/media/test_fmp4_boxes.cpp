// ISO-BMFF box writer and fragmented-MP4 muxer: sizes, order and the fields
// of the fragment boxes, checked by walking the output.
#include <gtest/gtest.h>

#include "media/fmp4_mux.h"
#include "test_fmp4_support.h"

using namespace media_test;

namespace {

// Exercises the fragmented-MP4 muxer against an in-memory target and checks its output by parsing
// the boxes and reading fields at fixed offsets. Tracks are added, samples are queued with
// write_sample, fragments are cut at video key frames or by flush_fragment, and fmp4_mux_destroy
// finishes the output. fixture::finish destroys the mux first, so the complete output, including
// mfra in file mode, exists before it is walked. FMP4_FLAG_SEGMENT switches to styp/sidx segments
// and omits mfra. All tracks share one time origin in tfdt and tfra.
struct fixture {
  memory_target target;
  fmp4_mux* mux;
  explicit fixture(int flags = 0) : mux(fmp4_mux_create(&memory_io(), &target, flags)) {}
  ~fixture() {
    if (mux) fmp4_mux_destroy(mux);
  }
  std::vector<box> finish() {
    fmp4_mux_destroy(mux);
    mux = nullptr;
    bool ok = false;
    auto b = boxes_of(target.bytes, &ok);
    EXPECT_TRUE(ok);
    return b;
  }
};

const uint8_t kAvcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
const uint8_t kAsc[] = {0x12, 0x10};

struct trun_info {
  uint32_t flags, count, data_offset;
  std::vector<uint32_t> fields;
};

// Reads the version/flags word masked to its 24 flag bits, the sample count and the data offset,
// then every remaining 32-bit word in order (first-sample flags, then per-sample fields); it
// assumes the data-offset flag is set.
trun_info read_trun(const box& b) {
  trun_info t;
  t.flags = be32(b.body) & 0xFFFFFF;
  t.count = be32(b.body + 4);
  t.data_offset = be32(b.body + 8);
  for (size_t i = 12; i + 4 <= b.body_size; i += 4) t.fields.push_back(be32(b.body + i));
  return t;
}

}  // namespace

TEST(Fmp4Boxes, FtypByMode) {
  for (int segment : {0, 1}) {
    fixture f(segment ? FMP4_FLAG_SEGMENT : 0);
    fmp4_mux_add_audio(f.mux, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
    ASSERT_EQ(fmp4_mux_write_init_segment(f.mux), 0);
    auto boxes = boxes_of(f.target.bytes);
    ASSERT_EQ(boxes[0].type, "ftyp");
    // The segment form of ftyp is 4 bytes longer: one more compatible brand.
    EXPECT_EQ(boxes[0].size, segment ? 40u : 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boxes[0].body), 4), segment ? "msdh" : "isom");
    // Minor version 0 in segment mode, 1 otherwise.
    EXPECT_EQ(be32(boxes[0].body + 4), segment ? 0u : 1u);
  }
}

TEST(Fmp4Boxes, MoovSizesAndEntries) {
  fixture f;
  const size_t n = sizeof(kAvcc);
  ASSERT_EQ(fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, n), 0);
  uint8_t frame[10] = {};
  fmp4_mux_write_sample(f.mux, 0, frame, sizeof(frame), 0, 0, 1);  // queued, not in the moov
  ASSERT_EQ(fmp4_mux_write_init_segment(f.mux), 0);
  auto boxes = boxes_of(f.target.bytes);
  auto moov = find_boxes(boxes, "moov");
  ASSERT_EQ(moov.size(), 1u);
  // mvhd 108; trak holds tkhd 92 and mdia (mdhd 32, hdlr 45, minf with vmhd 20, dinf 36 and stbl:
  // stsd of 16 + 86 + avcC 8 + n, plus five sample tables of 16 or 20 bytes); then mvex with trex
  // 32.
  size_t expected = 8 + 108 + (8 + 92 + (8 + 32 + 45 + (8 + 20 + 36 + (8 + (16 + 86 + 8 + n) + 16 + 16 + 16 + 20 + 16)))) +
                    (8 + 20 + 32);
  EXPECT_EQ(moov[0]->size, expected);
  EXPECT_EQ(find_boxes(boxes, "moov/trak/mdia/minf/stbl/stss").size(), 1u);
  // stsz sample count 0: the queued sample goes into a fragment, not the moov.
  EXPECT_EQ(be32(find_boxes(boxes, "moov/trak/mdia/minf/stbl/stsz")[0]->body + 8), 0u);
  EXPECT_EQ(be32(find_boxes(boxes, "moov/mvhd")[0]->body + 96), 2u);  // next track ID

  // Width 0: no stss. AAC at 96 kHz: rate 0; 64 kHz kept. A-law entry 36 bytes.
  fixture g;
  fmp4_mux_add_video(g.mux, FMP4_OBJECT_H264, 0, 240, kAvcc, n);
  fmp4_mux_add_audio(g.mux, FMP4_OBJECT_AAC, 2, 16, 96000, kAsc, 2);
  fmp4_mux_add_audio(g.mux, FMP4_OBJECT_AAC, 2, 16, 64000, kAsc, 2);
  fmp4_mux_add_audio(g.mux, FMP4_OBJECT_G711A, 1, 16, 8000, nullptr, 0);
  fmp4_mux_write_init_segment(g.mux);
  auto gb = boxes_of(g.target.bytes);
  EXPECT_TRUE(find_boxes(gb, "moov/trak/mdia/minf/stbl/stss").empty());
  auto stsd = find_boxes(gb, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_EQ(stsd.size(), 4u);
  auto rate = [](const box* b) { return be32(b->body + 8 + 32); };
  // 96000 exceeds the 65535 that the integer part of a 16.16 field can hold, so 0 is written;
  // 64000 fits.
  EXPECT_EQ(rate(stsd[1]), 0u);
  EXPECT_EQ(rate(stsd[2]), 64000u << 16);
  // 36 bytes is an 8-byte header plus 28 bytes of audio sample fields, with no child box for
  // A-law.
  EXPECT_EQ(be32(stsd[3]->body + 8), 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stsd[3]->body + 12), 4), "alaw");
  // esds: 51 bytes for a 2-byte configuration.
  EXPECT_EQ(be32(stsd[1]->body + 8 + 36), 51u);
}

TEST(Fmp4Boxes, FileModeOrderAndIndex) {
  fixture f;
  fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, sizeof(kAvcc));
  // Flushing with nothing queued writes nothing, not even ftyp.
  EXPECT_EQ(fmp4_mux_flush_fragment(f.mux), 0);
  EXPECT_TRUE(f.target.bytes.empty());
  uint8_t frame[100] = {};
  // Key frames at samples 0, 3 and 6 give three fragments of three samples.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(fmp4_mux_write_sample(f.mux, 0, frame, 100, i * 40, i * 40, i % 3 == 0), 0);
  // Track indices outside the added range give -2.
  EXPECT_EQ(fmp4_mux_write_sample(f.mux, -1, frame, 100, 0, 0, 0), -2);
  EXPECT_EQ(fmp4_mux_write_sample(f.mux, 1, frame, 100, 0, 0, 0), -2);
  auto boxes = f.finish();
  EXPECT_EQ(top_level(boxes), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof", "mdat",
                                                        "mfra"}));
  auto mfhd = find_boxes(boxes, "moof/mfhd");
  ASSERT_EQ(mfhd.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(be32(mfhd[i]->body + 4), i + 1);
  // Three fragments: tfra of 24 + 57 bytes pointing at each moof.
  auto tfra = find_boxes(boxes, "mfra/tfra");
  ASSERT_EQ(tfra.size(), 1u);
  EXPECT_EQ(tfra[0]->size, 81u);
  auto moofs = find_boxes(boxes, "moof");
  for (int i = 0; i < 3; ++i) {
    // Entries follow 16 bytes of version/flags, track ID, length sizes and count; each is 19
    // bytes: a 64-bit time, a 64-bit moof offset and three 1-byte numbers, so 3 × 19 = 57.
    const uint8_t* e = tfra[0]->body + 16 + 19 * i;
    // Fragment i starts at i × 120 ms (3 samples × 40).
    EXPECT_EQ(be64(e), uint64_t(i * 120));
    EXPECT_EQ(be64(e + 8), moofs[size_t(i)]->offset);
  }
  auto mfro = find_boxes(boxes, "mfra/mfro");
  // mfro repeats the size of the whole mfra, so a reader can locate it from the end of the file.
  EXPECT_EQ(be32(mfro[0]->body + 4), find_boxes(boxes, "mfra")[0]->size);
  // Even spacing, equal sizes, key frame first: trun flags 0x005, no per-sample fields.
  auto runs = find_boxes(boxes, "moof/traf/trun");
  trun_info t = read_trun(*runs[0]);
  EXPECT_EQ(t.flags, 0x005u);
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t.fields.size(), 1u);  // first sample flags only
  // data offset points at the first media byte: moof size + 8.
  EXPECT_EQ(t.data_offset, moofs[0]->size + 8);
  auto tfhd = find_boxes(boxes, "moof/traf/tfhd");
  // Flags 0x02003A: the base is the moof, plus sample description index, default duration, size
  // and flags; the duration therefore sits at body + 12 and the flags at body + 20.
  EXPECT_EQ(be32(tfhd[0]->body) & 0xFFFFFF, 0x02003Au);
  EXPECT_EQ(be32(tfhd[0]->body + 12), 40u);
  EXPECT_EQ(be32(tfhd[0]->body + 20), 0x01010000u);
}

TEST(Fmp4Boxes, TrunFieldsAndTfdt) {
  fixture f;
  fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, sizeof(kAvcc));
  uint8_t frame[300] = {};
  // Different sizes, B-frame offsets (-40 on the third).
  fmp4_mux_write_sample(f.mux, 0, frame, 100, 80, 0, 1);
  fmp4_mux_write_sample(f.mux, 0, frame, 200, 160, 40, 0);
  fmp4_mux_write_sample(f.mux, 0, frame, 300, 40, 80, 0);
  // The next key frame cuts a second fragment at a time above 2^31, which forces a 64-bit tfdt.
  fmp4_mux_write_sample(f.mux, 0, frame, 100, 5000 + 0x80000000LL, 5000 + 0x80000000LL, 1);
  auto boxes = f.finish();
  auto runs = find_boxes(boxes, "moof/traf/trun");
  ASSERT_EQ(runs.size(), 2u);
  trun_info t = read_trun(*runs[0]);
  // Per-sample size (0x200) and composition offset (0x800) because both vary, plus data offset and
  // first-sample flags.
  EXPECT_EQ(t.flags, 0x001u | 0x004u | 0x200u | 0x800u);
  // First-sample flags, then a size and an offset for each of the three samples.
  ASSERT_EQ(t.fields.size(), 1u + 3 * 2);
  EXPECT_EQ(t.fields[1], 100u);
  EXPECT_EQ(t.fields[2], 80u);
  EXPECT_EQ(t.fields[5], 300u);
  // -40 as a signed 32-bit offset.
  EXPECT_EQ(t.fields[6], 0xFFFFFFD8u);
  auto tfdt = find_boxes(boxes, "moof/traf/tfdt");
  // Version 0 (16 bytes) for time 0, version 1 (20 bytes) for the large time.
  EXPECT_EQ(tfdt[0]->size, 16u);
  EXPECT_EQ(tfdt[1]->size, 20u);
  EXPECT_EQ(be64(tfdt[1]->body + 4), 5000 + 0x80000000ull);
  // A one-sample fragment takes the track's last duration as default.
  auto tfhd = find_boxes(boxes, "moof/traf/tfhd");
  EXPECT_EQ(be32(tfhd[1]->body + 12), uint32_t(5000 + 0x80000000LL - 80));
}

// Audio starting 1 s before the first video key frame: both tracks on one
// timeline, in tfdt and in tfra.
TEST(Fmp4Boxes, OneTimeOriginForAllTracks) {
  fixture f;
  int audio = fmp4_mux_add_audio(f.mux, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
  int video = fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, sizeof(kAvcc));
  uint8_t frame[50] = {};
  // Fifty audio frames from 500, 23 ms apart (the last at 1627), all before the video key frame at
  // 1500.
  for (int i = 0; i < 50; ++i) fmp4_mux_write_sample(f.mux, audio, frame, 50, 500 + i * 23, 500 + i * 23, 0);
  fmp4_mux_write_sample(f.mux, video, frame, 50, 1500, 1500, 1);
  fmp4_mux_write_sample(f.mux, audio, frame, 50, 1650, 1650, 0);
  fmp4_mux_write_sample(f.mux, video, frame, 50, 1540, 1540, 0);
  auto boxes = f.finish();
  auto tfdt = find_boxes(boxes, "moof/traf/tfdt");
  auto tfhd = find_boxes(boxes, "moof/traf/tfhd");
  ASSERT_EQ(tfdt.size(), 3u);  // audio alone, then audio + video
  EXPECT_EQ(be32(tfdt[0]->body + 4), 0u);
  EXPECT_EQ(be32(tfhd[1]->body + 4), 1u);
  // The origin is 500, the first audio dts, so audio at 1650 maps to 1150.
  EXPECT_EQ(be32(tfdt[1]->body + 4), 1650u - 500u);
  EXPECT_EQ(be32(tfhd[2]->body + 4), 2u);
  // Video's 1500 maps to 1000 on the same origin.
  EXPECT_EQ(be32(tfdt[2]->body + 4), 1000u);
  auto tfra = find_boxes(boxes, "mfra/tfra");
  ASSERT_EQ(tfra.size(), 2u);
  // The video tfra records its key frame at 1000.
  EXPECT_EQ(be64(tfra[1]->body + 16), 1000u);
  // Audio-only fragment: sound defaults, no first-sample flags.
  EXPECT_EQ(be32(tfhd[0]->body + 20), 0x02000000u);
  EXPECT_EQ(read_trun(*find_boxes(boxes, "moof/traf/trun")[0]).flags & 0x004u, 0u);
}

// A live source may send the video key frame at 1000 before audio at 990:
// the origin is the lowest dts of the first fragment, so no track gets a
// negative (huge unsigned) tfdt or tfra time. A track that first appears
// below the origin after it was fixed starts at zero instead.
TEST(Fmp4Boxes, EarlierSampleArrivingLateKeepsTimesPositive) {
  fixture f;
  int video = fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, sizeof(kAvcc));
  int audio = fmp4_mux_add_audio(f.mux, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
  int late = fmp4_mux_add_audio(f.mux, FMP4_OBJECT_G711U, 1, 16, 8000, nullptr, 0);
  uint8_t frame[50] = {};
  fmp4_mux_write_sample(f.mux, video, frame, 50, 1000, 1000, 1);
  fmp4_mux_write_sample(f.mux, audio, frame, 50, 990, 990, 0);
  fmp4_mux_write_sample(f.mux, audio, frame, 50, 1013, 1013, 0);
  fmp4_mux_write_sample(f.mux, video, frame, 50, 1040, 1040, 0);
  fmp4_mux_write_sample(f.mux, audio, frame, 50, 1036, 1036, 0);
  fmp4_mux_write_sample(f.mux, video, frame, 50, 2000, 2000, 1);  // cuts the first fragment
  fmp4_mux_write_sample(f.mux, late, frame, 50, 900, 900, 0);
  fmp4_mux_write_sample(f.mux, late, frame, 50, 920, 920, 0);
  fmp4_mux_write_sample(f.mux, video, frame, 50, 3000, 3000, 1);
  fmp4_mux_write_sample(f.mux, late, frame, 50, 940, 940, 0);
  auto boxes = f.finish();
  auto tfdt = find_boxes(boxes, "moof/traf/tfdt");
  auto tfhd = find_boxes(boxes, "moof/traf/tfhd");
  ASSERT_EQ(tfdt.size(), 6u);  // v+a, v+late, v+late
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (size_t i = 0; i < tfdt.size(); ++i) {
    uint64_t time = (be32(tfdt[i]->body) >> 24) == 1 ? be64(tfdt[i]->body + 4) : be32(tfdt[i]->body + 4);
    got.emplace_back(be32(tfhd[i]->body + 4), time);
  }
  // The origin is 990, the lowest dts in the first fragment: video 1000, 2000 and 3000 map to 10,
  // 1010 and 2010, and audio 990 maps to 0. The late track starts below 990, so its first sample,
  // 900, maps to 0 and 940 maps to 40.
  std::vector<std::pair<uint32_t, uint64_t>> want = {{1, 10}, {2, 0}, {1, 1010}, {3, 0}, {1, 2010}, {3, 40}};
  EXPECT_EQ(got, want);
  auto tfra = find_boxes(boxes, "mfra/tfra");
  ASSERT_EQ(tfra.size(), 3u);
  std::vector<uint64_t> index;
  for (const box* t : tfra)
    for (uint32_t j = 0; j < be32(t->body + 12); ++j) index.push_back(be64(t->body + 16 + 19 * j));
  // One entry per fragment a track appears in: video three, audio one, late two.
  EXPECT_EQ(index, (std::vector<uint64_t>{10, 1010, 2010, 0, 0, 40}));
}

TEST(Fmp4Boxes, SegmentModeSidx) {
  fixture f(FMP4_FLAG_SEGMENT);
  fmp4_mux_add_video(f.mux, FMP4_OBJECT_H264, 320, 240, kAvcc, sizeof(kAvcc));
  fmp4_mux_add_audio(f.mux, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
  uint8_t frame[64] = {};
  for (int i = 0; i < 5; ++i) {
    // Only the first video sample is a key frame, so everything stays in one fragment until the
    // flush.
    fmp4_mux_write_sample(f.mux, 0, frame, 64, i * 40, i * 40, i == 0);
    fmp4_mux_write_sample(f.mux, 1, frame, 20, i * 40, i * 40, 0);
  }
  ASSERT_EQ(fmp4_mux_flush_fragment(f.mux), 0);
  auto boxes = boxes_of(f.target.bytes);
  // One sidx per track comes before the single moof.
  EXPECT_EQ(top_level(boxes), (std::vector<std::string>{"styp", "sidx", "sidx", "moof", "mdat"}));
  auto sidx = find_boxes(boxes, "sidx");
  EXPECT_EQ(sidx[0]->size, 52u);
  // The first sidx's 64-bit first offset of 52 skips the second sidx, so both point at the moof.
  EXPECT_EQ(be64(sidx[0]->body + 20), 52u);
  EXPECT_EQ(be64(sidx[1]->body + 20), 0u);
  uint32_t referenced = be32(sidx[0]->body + 32);
  // Both reference the same bytes: moof plus mdat.
  EXPECT_EQ(referenced, be32(sidx[1]->body + 32));
  auto moof = find_boxes(boxes, "moof")[0];
  auto mdat = find_boxes(boxes, "mdat")[0];
  EXPECT_EQ(referenced, moof->size + mdat->size);
  EXPECT_EQ(be32(sidx[0]->body + 36), 200u);  // 4 x 40 + last duration 40
  // The starts-with-SAP bit set, with SAP type 1.
  EXPECT_EQ(be32(sidx[0]->body + 40), 0x90000000u);
  EXPECT_EQ(mdat->size, 8u + 5 * 64 + 5 * 20);
  size_t before = f.target.bytes.size();
  fmp4_mux_destroy(f.mux);
  f.mux = nullptr;
  EXPECT_EQ(f.target.bytes.size(), before);  // no mfra in segment mode
}

TEST(Fmp4Boxes, WriteFailureIsReportedAndQueueReleased) {
  fixture f;
  fmp4_mux_add_audio(f.mux, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
  uint8_t frame[50] = {};
  for (int i = 0; i < 3; ++i) fmp4_mux_write_sample(f.mux, 0, frame, 50, i * 23, i * 23, 0);
  // Fail once the headers are out: in the media data.
  f.target.fail_writes_after = 0;
  // A probe mux doing the same work counts its writes, so the failure can be placed at a known
  // write.
  memory_target probe;
  {
    fmp4_mux* m = fmp4_mux_create(&memory_io(), &probe, 0);
    fmp4_mux_add_audio(m, FMP4_OBJECT_AAC, 2, 16, 44100, kAsc, 2);
    for (int i = 0; i < 3; ++i) fmp4_mux_write_sample(m, 0, frame, 50, i * 23, i * 23, 0);
    fmp4_mux_flush_fragment(m);
    f.target.fail_writes_after = probe.writes - 2;  // the second-last write: a sample
    fmp4_mux_destroy(m);
  }
  // The failed write is reported as -5.
  EXPECT_EQ(fmp4_mux_flush_fragment(f.mux), -5);
  // After the failure the queue is emptied and the track's sample count reset.
  EXPECT_EQ(f.mux->queued_bytes, 0u);
  EXPECT_EQ(f.mux->tracks[0].sample_count, 0u);
  // A later seek does not hide the failure.
  EXPECT_EQ(fmp4_mux_write_sample(f.mux, 0, frame, 50, 100, 100, 0), -5);
}
