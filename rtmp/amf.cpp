// AMF0/AMF3 reader and AMF0 writer.
#include "rtmp/amf.h"

#include <cstring>
#include <stdexcept>

#include "foundation/log.h"

namespace {

enum : uint8_t {
  kAmf0Number = 0,
  kAmf0Boolean = 1,
  kAmf0String = 2,
  kAmf0Object = 3,
  kAmf0Null = 5,
  kAmf0Undefined = 6,
  kAmf0EcmaArray = 8,
  kAmf0ObjectEnd = 9,
  kAmf0StrictArray = 10,
  kAmf0LongString = 12,
  kAmf0SwitchToAmf3 = 0x11,
};

enum : uint8_t {
  kAmf3Undefined = 0,
  kAmf3Null = 1,
  kAmf3False = 2,
  kAmf3True = 3,
  kAmf3Integer = 4,
  kAmf3Double = 5,
  kAmf3String = 6,
  kAmf3Array = 9,
  kAmf3Object = 10,
};

// Every reader failure goes through this throw; amf_read is the point where it is caught and
// turned into an error value.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Appends the reader's context and a closing parenthesis, so each text passed in ends with an open
// "(".
std::string with_context(const char* text, const AMFReader& reader) {
  std::string s(text);
  s += reader.context;
  s += ")";
  return s;
}

// Reads bytes bytes big-endian starting at at; callers check remaining() first, because no bound
// is checked here.
uint32_t load_be(const std::string& data, uint32_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data[at + i]);
  return v;
}

double read_double_body(AMFReader& reader) {
  if (reader.remaining() < 8) fail(with_context("not enough data(number, ", reader));
  uint64_t bits = 0;
  // Assembles the eight bytes big-endian into an integer and then copies its bits into a double,
  // so the value is taken from the bit pattern on the wire.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(reader.data[reader.position + i]);
  reader.position += 8;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Counts one level of object/array nesting for as long as it lives.
class depth_guard {
 public:
  explicit depth_guard(AMFReader& reader) : reader_(reader) {
    // Fails before incrementing, so depth never goes above kAmfMaxDepth; for example, a 33rd
    // nested object throws.
    if (reader_.depth >= kAmfMaxDepth) fail(with_context("amf nesting too deep(", reader_));
    ++reader_.depth;
  }
  // Runs while an exception unwinds too, so depth is back to its earlier value when amf_read
  // returns an error.
  ~depth_guard() { --reader_.depth; }

 private:
  AMFReader& reader_;
};

// Entries until an empty key and the end marker; shared by objects and
// ECMA arrays, which differ only in their failure texts.
void read_entries(AMFReader& reader, AMFObject& object, const char* exception_text, const char* end_text) {
  for (;;) {
    std::string key = amf_read_key(reader);
    if (key.empty()) {
      // An empty key has to be followed by the end marker (9); a missing byte or any other byte
      // fails.
      if (reader.at_end() || reader.read_byte() != kAmf0ObjectEnd) fail(with_context(end_text, reader));
      return;
    }
    AMFValue value = amf_read(reader);
    // The nested amf_read has already caught and logged its own failure, so this rethrow adds one
    // more log line at each enclosing level.
    if (value.is_error()) fail(with_context(exception_text, reader));
    // emplace keeps the first of two duplicate keys and drops the later value.
    object.emplace(std::move(key), std::move(value));
  }
}

void put_u16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void write_entries(std::string& out, const AMFObject& object) {
  for (const auto& [key, value] : object) {
    // AMF0 has no long form for keys; an entry whose key cannot be framed is
    // left out rather than written with a wrapped length that corrupts the rest.
    if (key.size() > 0xFFFF) continue;
    amf_write_key(out, key);
    amf_write(out, value);
  }
  amf_write_object_end(out);
}

}  // namespace

// ---- AMFValue ----

AMFValue::AMFValue(const char* text) : kind_(AMF_STRING), string_(std::make_unique<std::string>(text ? text : "")) {}
// String and object payloads live on the heap, so an AMFValue that holds neither stays small.
AMFValue::AMFValue(const std::string& text) : kind_(AMF_STRING), string_(std::make_unique<std::string>(text)) {}
AMFValue::AMFValue(const AMFObject& object) : kind_(AMF_OBJECT), object_(std::make_unique<AMFObject>(object)) {}
AMFValue::AMFValue(AMFObject&& object) : kind_(AMF_OBJECT), object_(std::make_unique<AMFObject>(std::move(object))) {}
// Members start at their defaults before the copy assignment clears and fills them.
AMFValue::AMFValue(const AMFValue& other) { *this = other; }
AMFValue::AMFValue(AMFValue&& other) noexcept { *this = std::move(other); }
AMFValue::~AMFValue() { clear(); }

AMFValue& AMFValue::operator=(const AMFValue& other) {
  if (this == &other) return *this;
  clear();
  kind_ = other.kind_;
  number_ = other.number_;
  integer_ = other.integer_;
  boolean_ = other.boolean_;
  // Deep copies, so a copied object shares no entries with its source.
  if (other.string_) string_ = std::make_unique<std::string>(*other.string_);
  if (other.object_) object_ = std::make_unique<AMFObject>(*other.object_);
  return *this;
}

// The other value keeps its kind and scalars but loses its payload pointers.
AMFValue& AMFValue::operator=(AMFValue&& other) noexcept {
  if (this == &other) return *this;
  kind_ = other.kind_;
  number_ = other.number_;
  integer_ = other.integer_;
  boolean_ = other.boolean_;
  string_ = std::move(other.string_);
  object_ = std::move(other.object_);
  return *this;
}

AMFValue AMFValue::number(double value) {
  AMFValue v;
  v.kind_ = AMF_NUMBER;
  v.number_ = value;
  return v;
}
AMFValue AMFValue::integer(int32_t value) {
  AMFValue v;
  v.kind_ = AMF_INTEGER;
  v.integer_ = value;
  return v;
}
AMFValue AMFValue::boolean(bool value) {
  AMFValue v;
  v.kind_ = AMF_BOOLEAN;
  v.boolean_ = value ? 1 : 0;
  return v;
}
AMFValue AMFValue::null() { return AMFValue(); }
AMFValue AMFValue::undefined() {
  AMFValue v;
  v.kind_ = AMF_UNDEFINED;
  return v;
}
AMFValue AMFValue::ecma_array(const AMFObject& object) {
  // Built as an object and then relabelled, so it shares object_ storage and object_ptr() sees it.
  AMFValue v(object);
  v.kind_ = AMF_ECMA_ARRAY;
  return v;
}
AMFValue AMFValue::error() {
  AMFValue v;
  v.kind_ = AMF_ERROR;
  return v;
}

void AMFValue::clear() {
  string_.reset();
  object_.reset();
}

std::string AMFValue::as_string() const { return string_ ? *string_ : std::string(); }
// Returns a full copy; object_ptr() avoids that.
AMFObject AMFValue::as_object() const { return object_ ? *object_ : AMFObject(); }

AMFValue amf_get(const AMFObject& object, const std::string& key, const AMFValue& fallback) {
  auto it = object.find(key);
  // Returns a copy of the stored value or of fallback, never a reference into object.
  return it == object.end() ? fallback : it->second;
}

// ---- AMFReader ----

uint8_t AMFReader::peek() const {
  if (remaining() < 1) fail(with_context("not enough data(peek, ", *this));
  return static_cast<uint8_t>(data[position]);
}

// The AMF3 switch is a marker of its own and is handled where a marker is
// expected (amf_read); a 0x11 inside a value is just a byte.
uint8_t AMFReader::read_byte() {
  if (remaining() < 1) fail(with_context("not enough data(byte, ", *this));
  return static_cast<uint8_t>(data[position++]);
}

// Each of the first three bytes gives 7 bits and its top bit says whether more follow; a fourth
// byte gives all 8 bits. For example, 0x81 0x00 gives (1 << 7) | 0 = 128, the most is 29 bits.
uint32_t AMFReader::read_u29() {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t b = read_byte();
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) return value;
  }
  return (value << 8) | read_byte();
}

// ---- reading ----

AMFValue amf_read_number(AMFReader& reader) {
  // Each typed reader consumes the marker byte itself, and amf_read only peeks at it.
  if (reader.read_byte() != kAmf0Number) fail(with_context("expected a number(", reader));
  return AMFValue::number(read_double_body(reader));
}

AMFValue amf_read_boolean(AMFReader& reader) {
  if (reader.read_byte() != kAmf0Boolean) fail(with_context("expected a boolean(", reader));
  return AMFValue::boolean(reader.read_byte() != 0);
}

AMFValue amf_read_string(AMFReader& reader) {
  uint32_t length;
  if (reader.amf3) {
    if (reader.read_byte() != kAmf3String) fail(with_context("expected a string3(", reader));
    // The shift drops the flag bit in the lowest position, and the rest is the byte length; for
    // example, u29 0x0B is a 5-byte string.
    length = reader.read_u29() >> 1;
  } else {
    // This one failure text has no reader context added.
    if (reader.read_byte() != kAmf0String) fail("expected a string0");
    if (reader.remaining() < 2) fail(with_context("not enough data(string, ", reader));
    length = load_be(reader.data, reader.position, 2);
    reader.position += 2;
  }
  // The length is checked against what is left before substr, so a claimed 65535-byte string in a
  // 10-byte body throws instead of reading past the data.
  if (reader.remaining() < length) fail(with_context("not enough data1(string, ", reader));
  AMFValue value(reader.data.substr(reader.position, length));
  reader.position += length;
  return value;
}

// Keys have no marker, just a 16-bit length and the bytes; length 0 is the empty key that
// read_entries takes as the end of an object.
std::string amf_read_key(AMFReader& reader) {
  if (reader.remaining() < 2) fail(with_context("not enough data(key0, ", reader));
  uint32_t length = load_be(reader.data, reader.position, 2);
  reader.position += 2;
  if (reader.remaining() < length) fail(with_context("not enough data(key1, ", reader));
  std::string key = reader.data.substr(reader.position, length);
  reader.position += length;
  return key;
}

AMFValue amf_read_object(AMFReader& reader) {
  if (reader.read_byte() != kAmf0Object) fail(with_context("amf object bad type(", reader));
  depth_guard guard(reader);
  AMFObject object;
  read_entries(reader, object, "amf object exception(", "amf object bad end(");
  return AMFValue(std::move(object));
}

AMFValue amf_read_ecma_array(AMFReader& reader) {
  if (reader.read_byte() != kAmf0EcmaArray) fail(with_context("amf ecma bad type(", reader));
  if (reader.remaining() < 4) fail(with_context("amf ecma bad size(", reader));
  // The count is not checked against the entries; for example, a count of 3 followed by one entry
  // and the end marker reads fine.
  reader.position += 4;  // the count is advisory; the end marker ends the array
  depth_guard guard(reader);
  AMFObject object;
  read_entries(reader, object, "amf ecma exception(", "amf ecma bad end(");
  return AMFValue(std::move(object));
}

AMFValue amf_read_strict_array(AMFReader& reader) {
  if (reader.read_byte() != kAmf0StrictArray) fail(with_context("amf strict array bad type(", reader));
  if (reader.remaining() < 4) fail(with_context("amf strict array bad size(", reader));
  // A count with the top bit set becomes negative and the loop below reads no entries.
  int32_t count = static_cast<int32_t>(load_be(reader.data, reader.position, 4));
  reader.position += 4;
  depth_guard guard(reader);
  AMFObject object;
  // Every value takes at least one byte, so a lying count ends at the data's end.
  for (int32_t i = 0; i < count; ++i) {
    AMFValue value = amf_read(reader);
    if (value.is_error()) fail(with_context("amf strict array exception(", reader));
    // Entries are keyed "0", "1", … but the map orders them byte-wise, so "10" sorts before "2".
    object.emplace(std::to_string(i), std::move(value));
  }
  return AMFValue(std::move(object));
}

static AMFValue read_amf3(AMFReader& reader, uint8_t marker) {
  switch (marker) {
    case kAmf3Undefined:
      // Scalars with no body just step past their marker, since amf_read only peeked at it.
      reader.position++;
      return AMFValue::undefined();
    case kAmf3Null:
      reader.position++;
      return AMFValue::null();
    case kAmf3False:
    case kAmf3True:
      reader.position++;
      // AMF3 keeps the boolean in the marker itself, 2 for false and 3 for true, with no body
      // byte.
      return AMFValue::boolean(marker == kAmf3True);
    case kAmf3Integer:
      reader.position++;
      // The 29-bit value is cast without sign extension, so it is never negative.
      return AMFValue::integer(static_cast<int32_t>(reader.read_u29()));
    case kAmf3Double:
      reader.position++;
      return AMFValue::number(read_double_body(reader));
    case kAmf3String:
      return amf_read_string(reader);
    case kAmf3Array:
      return amf_read_ecma_array(reader);  // refuses: AMF3 arrays are not decoded
    case kAmf3Object:
      return amf_read_object(reader);  // refuses likewise
    default:
      fail("unsupported AMF3 type: " + std::to_string(marker) + " (" + reader.context + ")");
  }
}

static AMFValue read_amf0(AMFReader& reader, uint8_t marker) {
  switch (marker) {
    case kAmf0Number:
      return amf_read_number(reader);
    case kAmf0Boolean:
      return amf_read_boolean(reader);
    case kAmf0String:
      return amf_read_string(reader);
    case kAmf0Object:
      return amf_read_object(reader);
    case kAmf0Null:
      reader.position++;
      return AMFValue::null();
    case kAmf0Undefined:
      reader.position++;
      return AMFValue::undefined();
    case kAmf0EcmaArray:
      return amf_read_ecma_array(reader);
    case kAmf0StrictArray:
      return amf_read_strict_array(reader);
    default:
      fail("unsupported AMF0 type: " + std::to_string(marker) + " (" + reader.context + ")");
  }
}

AMFValue amf_read(AMFReader& reader) {
  try {
    // peek throws on an empty body, which the catch below turns into an error value.
    uint8_t marker = reader.peek();
    if (!reader.amf3 && marker == kAmf0SwitchToAmf3) {
      reader.position++;
      // Once set, amf3 stays set for every later value read with this reader, and a second 0x11 in
      // AMF3 mode goes to read_amf3 and fails as unsupported.
      reader.amf3 = 3;
      marker = reader.peek();
    }
    return reader.amf3 ? read_amf3(reader, marker) : read_amf0(reader, marker);
  } catch (const std::exception& e) {
    LogInfo("amf_read exception: %s", e.what());
    return AMFValue::error();
  }
}

// ---- writing ----

void amf_write_number(std::string& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  out.push_back(static_cast<char>(kAmf0Number));
  // Writes the double's bit pattern most significant byte first, matching read_double_body.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
}

void amf_write_boolean(std::string& out, bool value) {
  out.push_back(static_cast<char>(kAmf0Boolean));
  out.push_back(value ? 1 : 0);
}

void amf_write_null(std::string& out) { out.push_back(static_cast<char>(kAmf0Null)); }

void amf_write_string(std::string& out, const std::string& text) {
  // A u16 length would wrap for longer texts and desynchronise every later value.
  if (text.size() > 0xFFFF) {
    out.push_back(static_cast<char>(kAmf0LongString));
    put_u32(out, static_cast<uint32_t>(text.size()));
  } else {
    out.push_back(static_cast<char>(kAmf0String));
    // Texts of up to 65535 bytes keep the short form, with a 2-byte length after marker 2.
    put_u16(out, static_cast<uint32_t>(text.size()));
  }
  out += text;
}

void amf_write_key(std::string& out, const std::string& key) {
  // The caller keeps key.size() at or below 0xFFFF; write_entries skips longer keys before calling
  // this.
  put_u16(out, static_cast<uint32_t>(key.size()));
  out += key;
}

void amf_write_object_end(std::string& out) {
  // An empty key followed by marker 9, the pair read_entries treats as the end.
  put_u16(out, 0);
  out.push_back(static_cast<char>(kAmf0ObjectEnd));
}

void amf_write_object(std::string& out, const AMFObject& object) {
  out.push_back(static_cast<char>(kAmf0Object));
  write_entries(out, object);
}

void amf_write_ecma_array(std::string& out, const AMFObject& object) {
  out.push_back(static_cast<char>(kAmf0EcmaArray));
  // The count field is always written as 0; amf_read_ecma_array ignores it and reads up to the end
  // marker.
  put_u32(out, 0);
  write_entries(out, object);
}

void amf_write(std::string& out, const AMFValue& value) {
  switch (value.kind()) {
    case AMF_NUMBER:
      amf_write_number(out, value.as_number());
      break;
    case AMF_INTEGER:
      // AMF0 has no integer type, so an AMF_INTEGER goes out as a number and reads back as
      // AMF_NUMBER.
      amf_write_number(out, value.as_integer());
      break;
    case AMF_BOOLEAN:
      amf_write_boolean(out, value.as_boolean());
      break;
    case AMF_STRING:
      // A string kind whose payload was cleared is written as an empty string instead of
      // dereferencing null.
      amf_write_string(out, value.string_ptr() ? *value.string_ptr() : std::string());
      break;
    case AMF_OBJECT:
      amf_write_object(out, value.object_ptr() ? *value.object_ptr() : AMFObject());
      break;
    case AMF_NULL:
      amf_write_null(out);
      break;
    case AMF_UNDEFINED:
      out.push_back(static_cast<char>(kAmf0Undefined));
      break;
    case AMF_ECMA_ARRAY:
      amf_write_ecma_array(out, value.object_ptr() ? *value.object_ptr() : AMFObject());
      break;
    case AMF_ERROR:
      // An error value writes nothing, so the output holds one value fewer than were passed in.
      break;
  }
}

void amf_write_on_status(std::string& out, const char* level, const char* code, const std::string& description) {
  amf_write_string(out, "onStatus");
  amf_write_number(out, 0);
  amf_write_null(out);
  // The raw object marker opens the info object; its entries are written one by one instead of by
  // building an AMFObject.
  out.push_back(0x03);
  amf_write_key(out, "level");
  amf_write_string(out, level);
  amf_write_key(out, "code");
  amf_write_string(out, code);
  amf_write_key(out, "description");
  amf_write_string(out, description);
  amf_write_object_end(out);
}
