/*
 * These tests cover the media buffer layer. That layer has the size-classed SharedBufferCache and
 * SingleBufferCache, which recycle SharedBuffer objects, and SharedBuffer's readers and writers
 * for RTMP audio/video tag headers and length-prefixed or start-code NAL unit payloads. It also
 * has ShrinkPolicy, which decides which queued messages to drop. Buffers come from local helpers:
 * owned copies a payload into a heap buffer it later deletes, video and audio build minimal
 * messages, and len4/len2 prefix a unit with its big-endian length. shared_buffer_live_count
 * serves as a leak check, read before a step and compared after. The ShrinkPolicy tests run on a
 * manual clock so the 180 s report window can be crossed to the millisecond.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/send_buffer.h"
#include "rtmp/media_buffer.h"

namespace {

// Each int is truncated to one char, so byte values up to 255 can be written directly.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A buffer that owns a copy of the payload; deleted by the test.
struct owned {
  owned(uint8_t type, uint32_t ts, const std::string& payload) : b(new_shared_buffer()) {
    // An empty payload still reserves one byte, while length stays 0.
    b->reserve(static_cast<uint32_t>(payload.size() ? payload.size() : 1));
    if (!payload.empty()) std::memcpy(b->data, payload.data(), payload.size());
    b->length = static_cast<uint32_t>(payload.size());
    b->type = type;
    b->timestamp = ts;
    b->state = kBufferMedia;
  }
  ~owned() { delete b; }
  SharedBuffer* operator->() { return b; }
  SharedBuffer* b;
};

// Prefixes a unit with its size as four big-endian bytes. For example, the 5-byte kIdr gets 00 00
// 00 05.
std::string len4(const std::string& unit) {
  uint32_t n = static_cast<uint32_t>(unit.size());
  return bytes({int(n >> 24), int((n >> 16) & 255), int((n >> 8) & 255), int(n & 255)}) + unit;
}
// Same as len4, but with a two-byte big-endian size, for the length_size 2 cases.
std::string len2(const std::string& unit) {
  uint32_t n = static_cast<uint32_t>(unit.size());
  return bytes({int(n >> 8), int(n & 255)}) + unit;
}

const std::string kSps = bytes({0x67, 0x42, 0x00, 0x1e});
const std::string kPps = bytes({0x68, 0xce, 0x3c, 0x80});
const std::string kIdr = bytes({0x65, 0x88, 0x84, 0x00, 0x33});
const std::string kSlice = bytes({0x41, 0x9a, 0x02});
const std::string kSei = bytes({0x06, 0x05, 0x01, 0xff});
// kParams is the text passed as parameter sets, and the converters are expected to copy it
// verbatim before a key unit. kLong and kShort are the 4- and 3-byte start codes the output uses.
const std::string kParams = "<params>";
const std::string kAvcHeader = bytes({0x17, 0x01, 0x00, 0x00, 0x00});
const std::string kLong = bytes({0, 0, 0, 1});
const std::string kShort = bytes({0, 0, 1});

TEST(SharedBufferCache, SizeClasses) {
  struct Case {
    uint32_t size;
    int pool;
  } cases[] = {{0, 0}, {769, 0}, {770, 1}, {10239, 1}, {10240, 2}, {1 << 24, 2}};
  for (const auto& c : cases) EXPECT_EQ(SharedBufferCache::pool_for(c.size), c.pool) << c.size;

  SharedBufferCache cache(4, 4, 4);
  SharedBuffer* b = cache.get(100);
  ASSERT_TRUE(b->reserve(10239));
  b->length = 5;
  cache.put(b);  // by capacity, not by length
  // status prints the pooled count of each class after the prefix, joined by dots. The 10239-byte
  // buffer shows up in the middle class.
  EXPECT_EQ(cache.status("task: "), "task: 0.1.0");
  // get(770) takes the pooled mid-class buffer back with length reset to 0 but its capacity of
  // 10239 kept.
  EXPECT_EQ(cache.get(770), b);  // mid pool, the same buffer, reset
  EXPECT_EQ(b->length, 0u);
  EXPECT_EQ(b->capacity, 10239u);
  SharedBuffer* small = cache.get(769);
  EXPECT_NE(small, b);
  cache.put(b);
  cache.put(small);
  // A null put is ignored. The final "1.1.0" holds small in class 0 and b in class 1.
  cache.put(nullptr);
  EXPECT_EQ(cache.status(""), "1.1.0");
}

TEST(SharedBufferCache, FullPoolDeletesAndCountsLiveBuffers) {
  int live = shared_buffer_live_count();
  {
    // Each constructor argument caps one pool. With 1, 1, 1 the second put to the min pool deletes
    // its buffer, and destroying the cache deletes what remains.
    SharedBufferCache cache(1, 1, 1);
    SharedBuffer* a = cache.get(10);
    SharedBuffer* b = cache.get(10);
    EXPECT_EQ(shared_buffer_live_count(), live + 2);
    cache.put(a);
    cache.put(b);  // the min pool holds one: b is deleted
    EXPECT_EQ(shared_buffer_live_count(), live + 1);
    EXPECT_EQ(cache.pooled(SharedBufferCache::min_pool), 1u);
  }
  EXPECT_EQ(shared_buffer_live_count(), live);  // the pool deleted what it held
}

// Requests of 4000–4999 bytes keep getting the same buffer and the same storage. So the loop
// creates no buffer, grows no payload and sets no low-memory flag.
TEST(SharedBufferCache, SteadyStateReusesBuffersAndStorage) {
  SharedBufferCache cache(8, 8, 8);
  SharedBuffer* first = cache.get(5000);
  ASSERT_TRUE(first->reserve(5000));
  uint8_t* storage = first->data;
  cache.put(first);
  int live = shared_buffer_live_count();
  uint32_t largest = largest_payload_request();
  for (int i = 0; i < 1000; ++i) {
    SharedBuffer* b = cache.get(4000 + i % 1000);
    ASSERT_EQ(b, first);
    ASSERT_TRUE(b->reserve(4000 + i % 1000));
    ASSERT_EQ(b->data, storage);
    b->length = 10;
    cache.put(b);
  }
  EXPECT_EQ(shared_buffer_live_count(), live);
  EXPECT_EQ(largest_payload_request(), largest);
  EXPECT_FALSE(low_memory());
}

TEST(SharedBufferCache, ThreadsShareThePools) {
  int live = shared_buffer_live_count();
  {
    SharedBufferCache cache(16, 16, 16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&cache, t] {
        for (int i = 0; i < 2000; ++i) {
          // Sizes from (i*997+t)%20000 spread requests over all three classes, so the threads
          // compete for every pool.
          SharedBuffer* b = cache.get(static_cast<uint32_t>((i * 997 + t) % 20000));
          b->reserve(static_cast<uint32_t>((i * 997 + t) % 20000));
          (void)cache.status("");
          cache.put(b);
        }
      });
    for (auto& th : threads) th.join();
    // After the joins every buffer has been put back, so at most 16 per pool remain alive, which
    // gives 48.
    EXPECT_LE(shared_buffer_live_count(), live + 48);
  }
  EXPECT_EQ(shared_buffer_live_count(), live);
}

// put drops the buffer's own reference to its encoded copy and leaves the player's, so refs goes
// from 2 to 1.
TEST(SharedBufferCache, PutReleasesTheEncodedCopy) {
  SharedBufferCache cache(2, 2, 2);
  SharedBuffer* b = cache.get(10);
  Brennick::tcp_send_data* d = Brennick::new_tcp_send_data();
  d->add_ref();  // the player's
  d->add_ref();  // the buffer's
  b->encoded = d;
  cache.put(b);
  EXPECT_EQ(d->refs.load(), 1);
  d->release();
}

// The fourth put finds the cache holding three and deletes its buffer, so only three stay alive.
TEST(SingleBufferCache, HoldsThree) {
  int live = shared_buffer_live_count();
  SingleBufferCache cache;
  SharedBuffer* b[4];
  for (auto& p : b) p = cache.get();
  for (auto* p : b) cache.put(p);
  EXPECT_EQ(cache.pooled(), 3u);
  EXPECT_EQ(shared_buffer_live_count(), live + 3);
}

// data_at returns a pointer only below capacity: index 9 of 10 works, 10 gives null. A buffer with
// no storage yields null even at 0, and an empty string.
TEST(SharedBuffer, ReserveAndDataAt) {
  owned b(9, 0, "");
  EXPECT_TRUE(b->reserve(10));
  EXPECT_EQ(b->capacity, 10u);
  EXPECT_TRUE(b->reserve(4));  // never shrinks
  EXPECT_EQ(b->capacity, 10u);
  EXPECT_EQ(b->data_at(9), b->data + 9);
  EXPECT_EQ(b->data_at(10), nullptr);
  SharedBuffer* empty = new_shared_buffer();
  EXPECT_EQ(empty->data_at(0), nullptr);
  EXPECT_EQ(empty->to_string(), "");
  delete empty;
}

TEST(SharedBuffer, PresentationTime) {
  struct Case {
    uint8_t type;
    std::string payload;
    uint32_t expected;
  } cases[] = {
      {8, bytes({0xAF, 0x01, 0x80, 0x00, 0x00}), 1000},
      {9, bytes({0x27, 0x01, 0x00, 0x00, 0x85}), 1133},
      {9, bytes({0x27, 0x01, 0xFF, 0xFF, 0xFE}), 998},
      {9, bytes({0x27, 0x01, 0x00, 0x00}), 0},
      {9, std::string(), 0},
      {18, bytes({0x02, 0x00, 0x01, 0x61, 0x00}), 0},
      // Extended header: hvc1 coded frames carry the offset in bytes 5-7.
      {9, bytes({0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x0A}), 1010},
      {9, bytes({0x91, 'h', 'v', 'c', '1', 0x00, 0x00}), 0},
      {9, bytes({0x93, 'h', 'v', 'c', '1'}), 1000},   // other packet type
      {9, bytes({0x91, 'x', 'y', 'z', 'w', 0, 0, 9}), 1000},  // unknown FourCC
      {9, bytes({0x91, 'h', 'v', 'c'}), 0},
  };
  // Each payload is read at timestamp 1000, so the result shows the offset applied. Bytes 00 00 85
  // add 133 for 1133, and FF FF FE read as a signed 24-bit -2 gives 998. Audio keeps 1000, while
  // type 18 and truncated video give 0.
  for (const auto& c : cases) {
    owned b(c.type, 1000, c.payload);
    EXPECT_EQ(b->presentation_time(), c.expected) << int(c.type) << " " << c.payload.size();
  }
}

TEST(SharedBuffer, VideoHeaderReaders) {
  struct Case {
    std::string payload;
    int32_t codec;
    int32_t offset;
    bool key;
    bool sequence_header;
  } cases[] = {
      {bytes({0x17, 0x00, 0, 0, 0}), 7, 5, true, true},
      {bytes({0x27, 0x01, 0, 0, 0}), 7, 5, false, false},
      {bytes({0x1C, 0x00, 0, 0, 0}), 12, 5, true, true},
      {bytes({0x90, 'h', 'v', 'c', '1'}), kFourccHvc1, 5, true, true},
      {bytes({0x91, 'h', 'v', 'c', '1', 0, 0, 0}), kFourccHvc1, 8, true, false},
      {bytes({0xA1, 'a', 'v', '0', '1', 0, 0, 0}), kFourccAv01, 8, false, false},
      {bytes({0x12, 0x00}), 2, -1, true, false},
      {bytes({0x17}), 7, 5, true, false},
  };
  // video_data_offset is 5 for the classic header and 8 for extended coded frames, and the codec-2
  // payload gets -1. A lone 0x17 byte is a key frame but not a sequence header.
  for (const auto& c : cases) {
    owned b(9, 0, c.payload);
    EXPECT_EQ(b->video_codec(), c.codec) << c.payload.size();
    EXPECT_EQ(b->video_data_offset(), c.offset);
    EXPECT_EQ(b->is_key_frame(), c.key);
    EXPECT_EQ(b->is_sequence_header(), c.sequence_header);
  }
  owned audio(8, 0, bytes({0x17, 0x00}));
  // A type 8 buffer reports codec 0 whatever its first byte is.
  EXPECT_EQ(audio->video_codec(), 0);
}

TEST(SharedBuffer, HeaderCopies) {
  std::string text;
  owned avc(9, 0, kAvcHeader + std::string(10, 'x'));
  // The copy returns true only when the stored text changes, so a repeated header reports false.
  EXPECT_TRUE(avc->copy_video_header(text));
  EXPECT_FALSE(avc->copy_video_header(text));  // unchanged
  // 5 header bytes plus 7 is 12, one short of the 15-byte header accepted above.
  owned short_avc(9, 0, kAvcHeader + "1234567");  // 12 bytes: too short
  std::string t2;
  EXPECT_FALSE(short_avc->copy_video_header(t2));
  owned aac(8, 0, bytes({0xAF, 0x00, 0x12, 0x10}));
  std::string a;
  EXPECT_TRUE(aac->copy_audio_header(a));
  EXPECT_FALSE(aac->copy_audio_header(a));
  owned tiny(8, 0, bytes({0xAF, 0x00, 0x12}));
  EXPECT_FALSE(tiny->copy_audio_header(a));
}

// The length-prefixed conversion drops parameter-set units and keeps SEI. It inserts kParams
// before the IDR unit and gives the first emitted unit the 4-byte start code and later ones the
// 3-byte code. A truncated or overlong trailing length ends the scan but keeps earlier units. A
// zero length, output with only parameter sets, length size 5, or a codec without NAL units all
// fail with out left empty.
TEST(SharedBuffer, AvccToAnnexB) {
  struct Case {
    const char* name;
    std::string payload;
    int length_size;
    bool ok;
    std::string expected;
  } cases[] = {
      {"sps pps idr", kAvcHeader + len4(kSps) + len4(kPps) + len4(kIdr), 4, true, kParams + kLong + kIdr},
      {"two-byte lengths", kAvcHeader + len2(kSps) + len2(kIdr) + len2(kSlice), 2, true,
       kParams + kLong + kIdr + kShort + kSlice},
      {"sei kept, first unit long", bytes({0x27, 1, 0, 0, 0}) + len4(kSei) + len4(kSlice), 4, true,
       kLong + kSei + kShort + kSlice},
      {"truncated last length", kAvcHeader + len4(kIdr) + bytes({0, 0}), 4, true, kParams + kLong + kIdr},
      {"length past the end", kAvcHeader + len4(kIdr) + bytes({0, 0, 0, 9, 0x41}), 4, true, kParams + kLong + kIdr},
      {"zero length stops", kAvcHeader + bytes({0, 0, 0, 0}) + len4(kIdr), 4, false, ""},
      {"only parameter sets", kAvcHeader + len4(kSps) + len4(kPps), 4, false, ""},
      {"bad length size", kAvcHeader + len4(kIdr), 5, false, ""},
      {"not a video codec with NAL units", bytes({0x12, 1, 0, 0, 0}) + len4(kIdr), 4, false, ""},
  };
  for (const auto& c : cases) {
    owned b(9, 0, c.payload);
    std::string out;
    EXPECT_EQ(b->avcc_to_annexb(c.length_size, kParams, out), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // H.265: VPS/SPS/PPS skipped, parameter sets before the first IRAP unit.
  std::string vps = bytes({0x40, 0x01, 0x0c}), idr = bytes({0x26, 0x01, 0xaf}), trail = bytes({0x02, 0x01, 0xd0});
  owned h(9, 0, bytes({0x1C, 1, 0, 0, 0}) + len4(vps) + len4(idr) + len4(trail));
  std::string out;
  EXPECT_TRUE(h->avcc_to_annexb(4, kParams, out));
  EXPECT_EQ(out, kParams + kLong + idr + kShort + trail);
}

TEST(SharedBuffer, CopyAnnexBNalus) {
  owned two(9, 0, bytes({0x27, 1, 0, 0, 0}) + kLong + kSlice + kShort + kSlice);
  std::string out;
  // Units already in start-code form are re-emitted with a long first start code and short later
  // ones.
  EXPECT_TRUE(two->copy_annexb_nalus(kParams, out));
  EXPECT_EQ(out, kLong + kSlice + kShort + kSlice);

  owned idr(9, 0, kAvcHeader + kLong + kSps + kLong + kPps + kShort + kIdr + kShort + kSlice);
  out.clear();
  EXPECT_TRUE(idr->copy_annexb_nalus(kParams, out));
  // SPS and PPS are dropped, and kParams goes before the IDR unit, as in the length-prefixed
  // conversion.
  EXPECT_EQ(out, kParams + kLong + kIdr + kShort + kSlice);

  owned raw(9, 0, kAvcHeader + std::string("\x65\x88\x84\x00", 4));  // no start code
  out.clear();
  // A body without any start code fails, and so does a payload that is only the two header bytes.
  EXPECT_FALSE(raw->copy_annexb_nalus(kParams, out));
  owned header_only(9, 0, bytes({0x17, 1}));
  EXPECT_FALSE(header_only->copy_annexb_nalus(kParams, out));
}

TEST(SharedBuffer, SplitNalus) {
  owned b(9, 0, kAvcHeader + len4(kSei) + len4(kSps) + len4(kIdr) + len4(kSlice));
  std::vector<payload_nalu> list;
  // Only the IDR and slice units are listed, while SEI and SPS are left out. Each entry points
  // into the buffer's own data.
  ASSERT_TRUE(b->split_nalus(4, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list[0].data), list[0].size), kIdr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list[1].data), list[1].size), kSlice);
  owned empty(9, 0, kAvcHeader);
  list.clear();
  // A body with no units still succeeds, with an empty list.
  EXPECT_TRUE(empty->split_nalus(4, list));
  EXPECT_TRUE(list.empty());
}

TEST(SharedBuffer, TagWritersCheckTheWholeWrite) {
  SharedBuffer* b = new_shared_buffer();
  ASSERT_TRUE(b->reserve(8));
  rtmp_audio_hdr aac;
  aac.sound_format = 10;
  aac.sound_rate = 3;
  aac.sound_size = 1;
  aac.sound_type = 1;
  aac.aac_packet_type = 1;
  const uint8_t frame[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The writer checks that header and frame together fit in the capacity before writing anything,
  // so a failed call leaves length at 0.
  EXPECT_FALSE(b->put_audio_tag(aac, frame, 7));  // 2 + 7 > 8
  EXPECT_EQ(b->length, 0u);
  EXPECT_TRUE(b->put_audio_tag(aac, frame, 6));
  EXPECT_EQ(b->to_string(), bytes({0xAF, 0x01, 1, 2, 3, 4, 5, 6}));
  // A full buffer rejects even an empty frame, because the 2-byte header no longer fits.
  EXPECT_FALSE(b->put_audio_tag(aac, frame, 0));  // full

  b->length = 0;
  rtmp_video_hdr v;
  v.frame_type = 1;
  v.codec_id = 7;
  v.packet_type = 1;
  v.dts = 1000;
  v.pts = 1040;
  EXPECT_FALSE(b->put_video_tag(v, frame, 4));  // 5 + 4 > 8
  EXPECT_EQ(b->length, 0u);
  EXPECT_TRUE(b->put_video_tag(v, frame, 3));
  // The bytes after 0x17 0x01 hold the offset pts-dts, which is 1040-1000 = 40, or 0x28.
  EXPECT_EQ(b->to_string(), bytes({0x17, 0x01, 0x00, 0x00, 0x28, 1, 2, 3}));
  delete b;
}

struct clock_fixture : ::testing::Test {
  Brennick::manual_clock clock;
};

SharedBuffer* video(bool key) {
  SharedBuffer* b = new_shared_buffer();
  b->reserve(5);
  b->data[0] = key ? 0x17 : 0x27;
  b->length = 5;
  b->type = 9;
  b->state = kBufferMedia;
  return b;
}

SharedBuffer* audio() {
  SharedBuffer* b = new_shared_buffer();
  b->reserve(2);
  b->data[0] = 0xAF;
  b->length = 2;
  b->type = 8;
  b->state = kBufferMedia;
  return b;
}

using ShrinkPolicyTest = clock_fixture;

// The limit defaults to 16, and a message is dropped only above it: 17 is dropped, 16 is kept.
// Control messages are never dropped. A fresh policy, or one that has just dropped a key frame,
// drops video until a key frame arrives even on an empty queue. Audio drops are counted only when
// the next audio is kept.
TEST_F(ShrinkPolicyTest, DropRules) {
  std::unique_ptr<SharedBuffer> key(video(true)), inter(video(false)), sound(audio());
  SharedBuffer command;
  command.type = 20;
  command.state = kBufferControl;
  ShrinkPolicy p;
  EXPECT_EQ(p.limit(), 16u);
  EXPECT_TRUE(p.should_drop_message(inter.get(), 0));  // waits for a key frame from the start
  EXPECT_FALSE(p.should_drop_message(key.get(), 0));
  EXPECT_FALSE(p.should_drop_message(inter.get(), 0));
  EXPECT_EQ(p.video_dropped(), 1u);
  // Over the limit: audio and video are dropped, control never.
  EXPECT_TRUE(p.should_drop_message(sound.get(), 17));
  EXPECT_TRUE(p.should_drop_message(sound.get(), 17));
  EXPECT_FALSE(p.should_drop_message(&command, 1000));
  EXPECT_EQ(p.audio_dropped(), 0u);  // counted only with the next audio below the limit
  EXPECT_FALSE(p.should_drop_message(sound.get(), 16));
  EXPECT_EQ(p.audio_dropped(), 2u);
  EXPECT_TRUE(p.should_drop_message(key.get(), 17));
  EXPECT_TRUE(p.waiting_key_frame());
  EXPECT_TRUE(p.should_drop_message(inter.get(), 0));
  EXPECT_FALSE(p.should_drop_message(key.get(), 0));
  EXPECT_EQ(p.video_dropped(), 3u);
  // The report clears the counts after 180 s.
  clock.advance(179999);
  EXPECT_FALSE(p.should_drop_message(sound.get(), 0));
  EXPECT_EQ(p.video_dropped(), 3u);
  clock.advance(1);
  EXPECT_FALSE(p.should_drop_message(sound.get(), 0));
  EXPECT_EQ(p.video_dropped(), 0u);
  EXPECT_EQ(p.audio_dropped(), 0u);
}

// In the byte variant the second flag keeps a tag regardless of size and ends the key-frame wait.
// Over the byte limit other tags are dropped, and a video drop starts a new wait. Drops under the
// first flag are counted by audio_dropped once such a tag is kept again.
TEST_F(ShrinkPolicyTest, ByteVariantKeepsMarkedTags) {
  ShrinkPolicy p;
  p.set_byte_limit(1000);
  EXPECT_TRUE(p.should_drop(false, false, 0));   // waiting for a key frame
  EXPECT_FALSE(p.should_drop(false, true, 0));   // key frame ends the wait
  EXPECT_FALSE(p.should_drop(false, true, 5000));  // kept even above the limit
  EXPECT_TRUE(p.should_drop(true, false, 5000));
  EXPECT_TRUE(p.should_drop(false, false, 5000));
  EXPECT_TRUE(p.waiting_key_frame());
  EXPECT_FALSE(p.should_drop(true, false, 10));
  EXPECT_EQ(p.audio_dropped(), 1u);
}

}  // namespace
