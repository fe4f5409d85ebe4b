// An owned heap copy of a byte string whose allocation failure is a state,
// not an exception: data is null and size 0 when memory ran out.
#pragma once

#include <cstdint>
#include <string>

class auto_buffer {
 public:
  explicit auto_buffer(const std::string& text);
  auto_buffer(const auto_buffer&) = delete;
  auto_buffer& operator=(const auto_buffer&) = delete;
  virtual ~auto_buffer();

  uint8_t* data = nullptr;
  int32_t size = 0;
};
