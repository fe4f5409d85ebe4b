/*
 * Tests the AMF reader and writer by feeding known byte strings, checking each failure path by the
 * returned kind and the logged text, comparing writer output byte for byte, probing the nesting
 * limit, and round-tripping random trees. read_one pairs a reader with a log capture so that each
 * case inspects only the text its own read produced. The tests share no state, and the random
 * trees come from a fixed seed, so every run builds the same trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "rtmp/amf.h"
#include "support/log_capture.h"

namespace {

// The reader's failure texts go to the log, which the capture reads.
using test_support::log_capture;

// Each int is truncated to a char, so values such as 0xFF can be written as plain numbers.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The capture is created just before amf_read so it holds only that read's failure text; the
// reader is assigned out so a caller can inspect its state, such as the amf3 flag, after the read.
AMFValue read_one(const std::string& data, std::string* log = nullptr, AMFReader* out_reader = nullptr) {
  AMFReader reader(data, "test");
  log_capture capture;
  AMFValue v = amf_read(reader);
  std::string text = capture.text();
  if (log) *log = text;
  if (out_reader) *out_reader = reader;
  return v;
}

// Each level opens an object (0x03) with the one-byte key "a", the innermost value is null (0x05),
// and each level is then closed by an empty key and the 0x09 end marker; depth 2 gives 03 00 01
// 'a' 03 00 01 'a' 05 00 00 09 00 00 09.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += bytes({0x03, 0x00, 0x01, 'a'});
  s += bytes({0x05});
  for (int i = 0; i < depth; ++i) s += bytes({0x00, 0x00, 0x09});
  return s;
}

TEST(Amf, ConnectStringKnownAnswer) {
  AMFValue v = read_one(bytes({0x02, 0x00, 0x07}) + "connect");
  ASSERT_EQ(v.kind(), AMF_STRING);
  EXPECT_EQ(v.as_string(), "connect");
}

TEST(Amf, TruncatedStringFailsWithText) {
  std::string log;
  // The length field says 7 bytes but only "conne" (5) follows, so the string read must fail.
  AMFValue v = read_one(bytes({0x02, 0x00, 0x07}) + "conne", &log);
  EXPECT_EQ(v.kind(), AMF_ERROR);
  EXPECT_NE(log.find("amf_read exception: not enough data1(string, test)"), std::string::npos) << log;
}

// Each row pairs an input with the text expected after "amf_read exception: "; rows starting with
// 0x11 go through the AMF3 switch, and the empty input fails at the first peek.
TEST(Amf, FailureTable) {
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {bytes({0x0C, 0, 0, 0, 1, 'x'}), "unsupported AMF0 type: 12 (test)"},
      {bytes({0x04}), "unsupported AMF0 type: 4 (test)"},
      {bytes({0x00, 1, 2, 3}), "not enough data(number, test)"},
      {bytes({0x02, 0x00}), "not enough data(string, test)"},
      {bytes({0x03, 0x00}), "not enough data(key0, test)"},
      {bytes({0x03, 0x00, 0x05, 'a'}), "not enough data(key1, test)"},
      {bytes({0x03, 0x00, 0x00, 0x05}), "amf object bad end(test)"},
      {bytes({0x03, 0x00, 0x01, 'a', 0x04}), "amf object exception(test)"},
      {bytes({0x08, 0x00, 0x00}), "amf ecma bad size(test)"},
      {bytes({0x08, 0, 0, 0, 0, 0x00, 0x00, 0x01}), "amf ecma bad end(test)"},
      {bytes({0x0A, 0, 0, 0, 2, 0x05}), "amf strict array exception(test)"},
      {bytes({0x11, 0x09, 0x01}), "amf ecma bad type(test)"},
      {bytes({0x11, 0x0A, 0x0B}), "amf object bad type(test)"},
      {bytes({0x11, 0x07}), "unsupported AMF3 type: 7 (test)"},
      {bytes({0x11, 0x06, 0x09, 'a'}), "not enough data1(string, test)"},
      {bytes({0x01}), "not enough data(byte, test)"},
      {std::string(), "not enough data(peek, test)"},
  };
  for (const auto& c : cases) {
    std::string log;
    AMFValue v = read_one(c.data, &log);
    EXPECT_EQ(v.kind(), AMF_ERROR) << c.text;
    // Matching the full prefixed text checks both that the failure was logged and which branch
    // produced it.
    EXPECT_NE(log.find(std::string("amf_read exception: ") + c.text), std::string::npos) << c.text << "\n" << log;
  }
}

TEST(Amf, DuplicateKeyKeepsFirstValue) {
  // The first "k" holds the number 0.0 (marker 0x00 and eight zero bytes) and the second "k" holds
  // boolean true; only the first is kept, so the kind read back is number.
  std::string data = bytes({0x03, 0x00, 0x01, 'k', 0x00}) + std::string(8, '\0') +
                     bytes({0x00, 0x01, 'k', 0x01, 0x01, 0x00, 0x00, 0x09});
  AMFValue v = read_one(data);
  ASSERT_EQ(v.kind(), AMF_OBJECT);
  ASSERT_EQ(v.object_ptr()->size(), 1u);
  EXPECT_EQ(v.object_ptr()->at("k").kind(), AMF_NUMBER);
}

TEST(Amf, EcmaArrayCountIsIgnored) {
  // Count says 7, one entry follows.
  std::string data = bytes({0x08, 0, 0, 0, 7, 0x00, 0x01, 'x', 0x05, 0x00, 0x00, 0x09});
  // The entry is still read, so the object ends at the 00 00 09 marker rather than after the
  // count.
  AMFValue v = read_one(data);
  ASSERT_EQ(v.kind(), AMF_OBJECT);
  ASSERT_EQ(v.object_ptr()->size(), 1u);
  EXPECT_EQ(v.object_ptr()->at("x").kind(), AMF_NULL);
}

TEST(Amf, StrictArrayKeysAreIndexes) {
  // A count of 3 followed by three numbers; the reader stores them under the decimal keys "0", "1"
  // and "2".
  std::string data = bytes({0x0A, 0, 0, 0, 3});
  for (int i = 0; i < 3; ++i) amf_write_number(data, i + 0.5);
  AMFValue v = read_one(data);
  ASSERT_EQ(v.kind(), AMF_OBJECT);
  const AMFObject& o = *v.object_ptr();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.at("0").as_number(), 0.5);
  EXPECT_EQ(o.at("1").as_number(), 1.5);
  EXPECT_EQ(o.at("2").as_number(), 2.5);
}

TEST(Amf, StrictArrayWithHugeCountStopsAtTheEnd) {
  // A count of 0x7FFFFFFF with only two nulls behind it must fail once the data runs out.
  std::string data = bytes({0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 0x05, 0x05});
  EXPECT_EQ(read_one(data).kind(), AMF_ERROR);
  EXPECT_EQ(read_one(bytes({0x0A, 0x80, 0, 0, 0})).kind(), AMF_OBJECT);  // negative: none
}

// Keys are compared as bytes: 'Z' (0x5A) sorts before 'a' (0x61), and the lead byte 0xC3 sorts
// after every ASCII key.
TEST(Amf, WriterOrdersKeysBytewise) {
  AMFObject o;
  o.emplace("width", AMFValue::number(1));
  o.emplace("audiocodecid", AMFValue::number(2));
  o.emplace("duration", AMFValue::number(3));
  o.emplace("Z", AMFValue::null());
  o.emplace("\xC3\xA9", AMFValue::null());  // above every ASCII key
  std::string out;
  amf_write_object(out, o);
  size_t a = out.find("audiocodecid"), d = out.find("duration"), w = out.find("width");
  size_t z = out.find("Z"), e = out.find("\xC3\xA9");
  EXPECT_LT(z, a);
  EXPECT_LT(a, d);
  EXPECT_LT(d, w);
  EXPECT_LT(w, e);
}

TEST(Amf, Amf3SwitchAtMarker) {
  // After the 0x11 marker, amf3 stays set, so b and c are read as AMF3 without another switch.
  // 0x06 is the string marker and 0x07 a header whose value 7 >> 1 gives length 3; four 0xFF bytes
  // decode to 29 one-bits.
  AMFReader reader(bytes({0x11, 0x04, 0x7F, 0x06, 0x07, 'a', 'b', 'c', 0x04, 0xFF, 0xFF, 0xFF, 0xFF}), "test");
  AMFValue a = amf_read(reader);
  ASSERT_EQ(a.kind(), AMF_INTEGER);
  EXPECT_EQ(a.as_integer(), 127);
  EXPECT_EQ(reader.amf3, 3u);
  AMFValue b = amf_read(reader);
  ASSERT_EQ(b.kind(), AMF_STRING);
  EXPECT_EQ(b.as_string(), "abc");
  AMFValue c = amf_read(reader);
  ASSERT_EQ(c.kind(), AMF_INTEGER);
  EXPECT_EQ(c.as_integer(), 0x1FFFFFFF);  // 29 bits, not sign-extended
}

TEST(Amf, ByteInsideAValueIsNotTheSwitch) {
  // Boolean whose value byte is 0x11, then a number: both AMF0.
  std::string data = bytes({0x01, 0x11});
  amf_write_number(data, 42);
  AMFReader reader(data, "test");
  AMFValue b = amf_read(reader);
  ASSERT_EQ(b.kind(), AMF_BOOLEAN);
  EXPECT_TRUE(b.as_boolean());
  // The flag stays 0 because 0x11 here is consumed as the boolean's value byte.
  EXPECT_EQ(reader.amf3, 0u);
  AMFValue n = amf_read(reader);
  ASSERT_EQ(n.kind(), AMF_NUMBER);
  EXPECT_EQ(n.as_number(), 42);
}

TEST(Amf, EcmaArrayByteVector) {
  AMFObject o;
  o.emplace("a", AMFValue::number(1));
  o.emplace("b", AMFValue(std::string("x")));
  std::string out;
  amf_write(out, AMFValue::ecma_array(o));
  // The writer puts a count of 0 in the four count bytes despite the two entries, writes 1.0 as 3F
  // F0 00..., and closes with 00 00 09.
  std::string expected = bytes({0x08, 0, 0, 0, 0, 0x00, 0x01, 'a', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                                0x00, 0x01, 'b', 0x02, 0x00, 0x01, 'x', 0x00, 0x00, 0x09});
  EXPECT_EQ(out, expected);
}

TEST(Amf, ScalarWriterVectors) {
  struct Case {
    AMFValue value;
    std::string expected;
  } cases[] = {
      {AMFValue::number(1.0), bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {AMFValue::integer(2), bytes({0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0})},
      {AMFValue::boolean(true), bytes({0x01, 0x01})},
      {AMFValue(""), bytes({0x02, 0x00, 0x00})},
      {AMFValue::null(), bytes({0x05})},
      {AMFValue::undefined(), bytes({0x06})},
      {AMFValue(AMFObject()), bytes({0x03, 0x00, 0x00, 0x09})},
      {AMFValue::error(), std::string()},
  };
  for (const auto& c : cases) {
    std::string out;
    amf_write(out, c.value);
    EXPECT_EQ(out, c.expected) << int(c.value.kind());
  }
}

TEST(Amf, LongStringUsesLongMarker) {
  std::string text(70000, 'q');
  std::string out;
  amf_write_string(out, text);
  ASSERT_EQ(out.size(), 5 + text.size());
  // 70000 does not fit the 16-bit length, so the long marker 0x0C is followed by the 32-bit length
  // 0x00011170 (70000); 65535 still uses the short marker.
  EXPECT_EQ(out.substr(0, 5), bytes({0x0C, 0x00, 0x01, 0x11, 0x70}));
  std::string edge(65535, 'e');
  out.clear();
  amf_write_string(out, edge);
  EXPECT_EQ(out.substr(0, 3), bytes({0x02, 0xFF, 0xFF}));
}

TEST(Amf, NestingIsLimited) {
  AMFValue ok = read_one(nested_objects(kAmfMaxDepth));
  EXPECT_EQ(ok.kind(), AMF_OBJECT);
  EXPECT_EQ(read_one(nested_objects(kAmfMaxDepth + 1)).kind(), AMF_ERROR);
  // Deep enough to exhaust the stack without the limit.
  std::string deep;
  // Each strict array has a count of 1 and its only element is the next array, so the nesting
  // keeps going until the depth limit stops it.
  for (int i = 0; i < 200000; ++i) deep += bytes({0x0A, 0, 0, 0, 1});
  std::string log;
  EXPECT_EQ(read_one(deep, &log).kind(), AMF_ERROR);
  EXPECT_NE(log.find("amf nesting too deep(test)"), std::string::npos);
}

TEST(Amf, DeepCopyAndInsertKey) {
  AMFObject inner;
  inner.emplace("s", AMFValue("text"));
  AMFValue a(inner);
  AMFValue b;
  b = a;
  // Changing a after the assignment leaves b unchanged, which shows the object was copied deeply.
  a.object_ptr()->at("s") = AMFValue("changed");
  EXPECT_EQ(b.object_ptr()->at("s").as_string(), "text");
  AMFObject o;
  EXPECT_TRUE(o.insert_key("k").second);
  o.at("k") = AMFValue::number(5);
  EXPECT_FALSE(o.insert_key("k").second);
  EXPECT_EQ(o.at("k").as_number(), 5);
  EXPECT_EQ(amf_get(o, "missing", AMFValue("d")).as_string(), "d");
  EXPECT_EQ(amf_get(o, "k").as_number(), 5);
}

// Random trees written and read back.
AMFValue random_value(std::mt19937& rng, int depth) {
  // Past depth 3 only the five scalar cases (0–4) can be chosen, so trees stop growing; below
  // that, 3 of the 8 cases build containers. A number is a 32-bit value scaled by a power of two
  // between -20 and 19, which a double holds exactly, so the exact comparison is sound.
  switch (rng() % (depth > 3 ? 5 : 8)) {
    case 0:
      return AMFValue::number(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 40) - 20));
    case 1:
      return AMFValue::boolean(rng() & 1);
    case 2: {
      std::string s(rng() % 40, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      return AMFValue(s);
    }
    case 3:
      return AMFValue::null();
    case 4:
      return AMFValue::undefined();
    default: {
      AMFObject o;
      int n = rng() % 6;
      for (int i = 0; i < n; ++i) {
        std::string key(1 + rng() % 12, 'a');
        for (auto& c : key) c = static_cast<char>('a' + rng() % 26);
        o.emplace(key, random_value(rng, depth + 1));
      }
      // Half the containers are ECMA arrays, which the reader returns as plain objects.
      return (rng() & 1) ? AMFValue(o) : AMFValue::ecma_array(o);
    }
  }
}

void expect_same(const AMFValue& written, const AMFValue& read) {
  // An ECMA array is expected back as an object. Entries are compared in iteration order, which
  // assumes both maps order their keys the same way; null and undefined are checked by kind only.
  AMFKind expected_kind = written.kind() == AMF_ECMA_ARRAY ? AMF_OBJECT : written.kind();
  ASSERT_EQ(read.kind(), expected_kind);
  switch (written.kind()) {
    case AMF_NUMBER:
      EXPECT_EQ(read.as_number(), written.as_number());
      break;
    case AMF_BOOLEAN:
      EXPECT_EQ(read.as_boolean(), written.as_boolean());
      break;
    case AMF_STRING:
      EXPECT_EQ(read.as_string(), written.as_string());
      break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY: {
      const AMFObject& a = *written.object_ptr();
      const AMFObject& b = *read.object_ptr();
      ASSERT_EQ(a.size(), b.size());
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        expect_same(ia->second, ib->second);
      }
      break;
    }
    default:
      break;
  }
}

TEST(Amf, RoundTripRandomTrees) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    AMFValue v = random_value(rng, 0);
    AMFValue second = AMFValue::number(i);
    std::string out;
    amf_write(out, v);
    // The trailing number shows the first read consumed exactly the bytes of v, and at_end
    // confirms that nothing is left over.
    amf_write(out, second);
    AMFReader reader(out, "round trip");
    AMFValue r = amf_read(reader);
    expect_same(v, r);
    AMFValue r2 = amf_read(reader);
    ASSERT_EQ(r2.kind(), AMF_NUMBER);
    EXPECT_EQ(r2.as_number(), i);
    EXPECT_TRUE(reader.at_end());
  }
}

}  // namespace
