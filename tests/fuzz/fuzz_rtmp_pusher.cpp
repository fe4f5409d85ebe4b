// Fuzz target for what a forward's publish connection accepts from the
// server it pushes to: after a plain handshake answer, the input is read as
// chunk stream bytes (commands, control messages, data messages) in two
// pieces split where the first byte says, so that a message can straddle
// two receives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/config.h"
#include "rtmp/rtmp_pusher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RTMPPusher pusher(nullptr, false);
  pusher.set_stream_name("cam");
  std::string answer(1 + 2 * 1536, '\0');
  answer[0] = 3;
  if (pusher.handleData(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<int32_t>(answer.size())) != 0)
    return 0;
  if (size == 0) return 0;
  const size_t cut = 1 + data[0] % size;
  if (pusher.handleData(data + 1, static_cast<int32_t>(cut - 1)) != 0) return 0;
  pusher.handleData(data + cut, static_cast<int32_t>(size - cut));
  return 0;
}
