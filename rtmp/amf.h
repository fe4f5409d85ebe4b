// AMF values as RTMP commands and metadata carry them: an in-memory value
// type, a reader for AMF0 (and the scalar part of AMF3) over a message body,
// and an AMF0 writer. The reader never throws to its caller: a malformed or
// truncated body yields a value of the error kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

enum AMFKind : uint8_t {
  AMF_NUMBER = 0,
  AMF_INTEGER = 1,
  AMF_BOOLEAN = 2,
  AMF_STRING = 3,
  AMF_OBJECT = 4,
  AMF_NULL = 5,
  AMF_UNDEFINED = 6,
  AMF_ECMA_ARRAY = 7,
  AMF_ERROR = 8,
};

class AMFObject;

class AMFValue {
 public:
  AMFValue() = default;  // null
  AMFValue(const char* text);
  AMFValue(const std::string& text);
  AMFValue(const AMFObject& object);
  AMFValue(AMFObject&& object);
  AMFValue(const AMFValue& other);
  AMFValue(AMFValue&& other) noexcept;
  AMFValue& operator=(const AMFValue& other);
  AMFValue& operator=(AMFValue&& other) noexcept;
  virtual ~AMFValue();

  static AMFValue number(double value);
  static AMFValue integer(int32_t value);
  static AMFValue boolean(bool value);
  static AMFValue null();
  static AMFValue undefined();
  static AMFValue ecma_array(const AMFObject& object);
  static AMFValue error();

  // Frees the string or object payload; the kind stays as it was.
  void clear();

  AMFKind kind() const { return kind_; }
  bool is_error() const { return kind_ == AMF_ERROR; }
  bool is_object_like() const { return kind_ == AMF_OBJECT || kind_ == AMF_ECMA_ARRAY; }
  double as_number() const { return number_; }
  int32_t as_integer() const { return integer_; }
  bool as_boolean() const { return boolean_ != 0; }
  std::string as_string() const;
  AMFObject as_object() const;
  // Borrowed views, null for other kinds: avoid copies on hot paths.
  const std::string* string_ptr() const { return kind_ == AMF_STRING ? string_.get() : nullptr; }
  const AMFObject* object_ptr() const { return is_object_like() ? object_.get() : nullptr; }
  AMFObject* object_ptr() { return is_object_like() ? object_.get() : nullptr; }

 private:
  AMFKind kind_ = AMF_NULL;
  double number_ = 0;
  int32_t integer_ = 0;
  uint8_t boolean_ = 0;
  std::unique_ptr<std::string> string_;
  std::unique_ptr<AMFObject> object_;
};

// Keys compare byte-wise (std::string's ordering), a prefix sorts first.
class AMFObject : public std::map<std::string, AMFValue> {
 public:
  using std::map<std::string, AMFValue>::map;
  // Adds the key with a null value unless present.
  std::pair<iterator, bool> insert_key(const std::string& key) { return emplace(key, AMFValue()); }
};

// A copy of the value under key, or of fallback when the key is absent.
AMFValue amf_get(const AMFObject& object, const std::string& key, const AMFValue& fallback = AMFValue());

// Nesting of objects and arrays that a reader follows before giving up: one
// command must not be able to exhaust the stack.
constexpr uint32_t kAmfMaxDepth = 32;

struct AMFReader {
  AMFReader() = default;
  AMFReader(std::string bytes, std::string step) : data(std::move(bytes)), context(std::move(step)) {}

  std::string data;
  uint32_t position = 0;
  uint32_t amf3 = 0;  // 0 AMF0, 3 AMF3; never returns to 0 once set
  std::string context;
  uint32_t depth = 0;  // objects and arrays being read

  size_t remaining() const { return position < data.size() ? data.size() - position : 0; }
  bool at_end() const { return remaining() == 0; }

  // Both throw std::runtime_error when no byte is left.
  uint8_t peek() const;
  uint8_t read_byte();
  uint32_t read_u29();
};

// Reads one value; kind AMF_ERROR (after a log line) on failure.
AMFValue amf_read(AMFReader& reader);

// The readers amf_read dispatches to; each starts at the value's marker and
// throws std::runtime_error on failure.
AMFValue amf_read_number(AMFReader& reader);
AMFValue amf_read_boolean(AMFReader& reader);
AMFValue amf_read_string(AMFReader& reader);
AMFValue amf_read_object(AMFReader& reader);
AMFValue amf_read_ecma_array(AMFReader& reader);
AMFValue amf_read_strict_array(AMFReader& reader);
std::string amf_read_key(AMFReader& reader);

// AMF0 writers; each appends to out.
void amf_write(std::string& out, const AMFValue& value);
void amf_write_string(std::string& out, const std::string& text);
void amf_write_number(std::string& out, double value);
void amf_write_boolean(std::string& out, bool value);
void amf_write_null(std::string& out);
void amf_write_object(std::string& out, const AMFObject& object);
void amf_write_ecma_array(std::string& out, const AMFObject& object);
// Entry by entry writing of an object: key then value, closed by this.
void amf_write_key(std::string& out, const std::string& key);
void amf_write_object_end(std::string& out);
// The body of an "onStatus" command (transaction 0, null command object,
// then an info object with level, code and description).
void amf_write_on_status(std::string& out, const char* level, const char* code, const std::string& description);
