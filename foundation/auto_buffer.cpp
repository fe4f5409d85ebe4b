#include "foundation/auto_buffer.h"

#include <cstring>
#include <limits>
#include <new>

auto_buffer::auto_buffer(const std::string& text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
  // One byte more, so that an empty text still owns a valid array.
  data = new (std::nothrow) uint8_t[text.size() + 1];
  if (!data) return;
  std::memcpy(data, text.data(), text.size());
  data[text.size()] = 0;
  size = static_cast<int32_t>(text.size());
}

auto_buffer::~auto_buffer() { delete[] data; }
