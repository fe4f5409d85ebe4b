// FLV file header, the two framings of FLV tags and the hub factory.
#include "http/flv_delivery.h"

#include <cstdint>
#include <new>

#include "http/http_package.h"
#include "http/websocket.h"
#include "net/send_buffer.h"
#include "rtmp/hub_outputs.h"

namespace {

// Refuses sizes above INT32_MAX because http_chunk_append takes an int32_t length. Any nonzero
// result from it becomes -1.
int http_chunk_form(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  if (size > static_cast<size_t>(INT32_MAX)) return -1;
  return http_chunk_append(buffer, data, static_cast<int32_t>(size)) == 0 ? 0 : -1;
}

// Appends the tag as it is. An empty tag succeeds without touching the buffer; otherwise success
// needs append to report a positive count.
int plain_form(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  if (size > static_cast<size_t>(INT32_MAX)) return -1;
  if (size == 0) return 0;
  return buffer->append(data, static_cast<int32_t>(size)) > 0 ? 0 : -1;
}

}  // namespace

std::string flv_file_header(int flags) {
  if (!flv_flags_valid(flags)) return std::string();
  // The byte at index 4 is overwritten with the flags below. flv_flags_valid has already limited
  // them to 1, 4 or 5.
  static const char kHeader[kFlvFileHeaderSize] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  std::string header(kHeader, sizeof kHeader);
  header[4] = static_cast<char>(flags);
  return header;
}

// The three forms are given in the order HTTP chunk, WebSocket binary frame, bare.
flv_framing http_flv_framing() { return flv_framing{&http_chunk_form, &ws_append_binary_frame, &plain_form}; }

void install_flv_delivery() {
  // Copies the current factories and replaces only new_swap_flv, so the other registered outputs
  // are kept. If allocation fails the factory returns null, and start runs only on a swap that
  // exists.
  hub_output_factories factories = hub_outputs();
  factories.new_swap_flv = [](RTMPApplication& application) -> hub_flv_output* {
    auto* swap = new (std::nothrow) RTMPSwapFlv(application, http_flv_framing());
    if (swap) swap->start();
    return swap;
  };
  set_hub_output_factories(factories);
}
