// Publisher-controlled FLV bodies through the disk and segment output: the
// swap's header operations and recording (record mode 1) and the HLS and
// DASH writers, all writing into a scratch folder.
//
// Input: records of [kind][timestamp: 2 bytes][length: 2 bytes][body];
// kind % 5: 0 audio frame, 1 video frame, 2 AAC header, 3 video header,
// 4 G.711 audio format.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/stream_outputs.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_io.h"

namespace {

// Made once per process; if mkdtemp fails, /tmp itself is used instead.
std::wstring scratch() {
  static const std::wstring folder = [] {
    char templ[] = "/tmp/velmora_fuzz_out_XXXXXX";
    const char* made = mkdtemp(templ);
    return narrowToWide(made ? made : "/tmp");
  }();
  return folder;
}

// Runs once: the record folder is created and the global settings are written before the outputs
// are installed, with record mode 1 and the HLS and DASH durations set to 1.
void setup_once() {
  static const bool done = [] {
    g_http_config.enable = true;
    g_http_config.livepath = scratch() + L"/live/";
    g_http_config.recparallel = {scratch() + L"/rec"};
    createDirectory(scratch() + L"/rec");
    g_http_config.recmode = 1;
    g_http_config.hlsduration = 1;
    g_http_config.dashduration = 1;
    g_rtmp_config.hashls = true;
    g_rtmp_config.hasdash = true;
    install_http_stream_outputs(swap_io_services());
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_once();
  {
    // Scoped so the swap is stopped and destroyed before the record folder is deleted below.
    RTMPSwapIo swap;
    stream_output_param param;
    param.url = StreamUrl("rtmp://10.0.0.5/live/fuzz");
    param.record = true;
    swap.open(param, "fuzz", "rtmp://10.0.0.5/live/fuzz");
    SharedBuffer message;
    size_t pos = 0;
    // Each record needs a 5-byte header: kind, 16-bit timestamp, 16-bit length; for example 02 00
    // 0A 00 03 is an AAC header with timestamp 10 and a 3-byte body, cut short if fewer bytes
    // remain.
    while (size - pos >= 5) {
      const uint8_t kind = data[pos] % 5;
      const uint32_t timestamp = uint32_t(data[pos + 1]) << 8 | data[pos + 2];
      size_t length = size_t(data[pos + 3]) << 8 | data[pos + 4];
      pos += 5;
      if (length > size - pos) length = size - pos;
      const std::string body(reinterpret_cast<const char*>(data + pos), length);
      pos += length;
      switch (kind) {
        case 0:
        case 1:
          message.reset();
          // One extra byte is reserved so a zero-length body still gets a buffer; if the reserve
          // fails, the record is skipped but the flush still runs.
          if (!message.reserve(static_cast<uint32_t>(length + 1))) break;
          if (length) std::copy(body.begin(), body.end(), message.data);
          message.length = static_cast<uint32_t>(length);
          message.type = kind == 0 ? 8 : 9;
          // Kind 0 becomes message type 8 and kind 1 type 9; the 16-bit timestamp is scaled by 20,
          // so 10 becomes 200.
          message.timestamp = timestamp * 20;
          message.state = kBufferMedia;
          swap.push(message);
          break;
        case 2:
          swap.on_aac_header(10, true, body);
          break;
        case 3: {
          // An empty body gives codec 7; a set high bit gives hvc1; otherwise the low nibble is
          // used, so 0x17 gives 7 and 0x9C gives hvc1.
          const uint32_t codec = body.empty() ? 7 : (body[0] & 0x80 ? uint32_t(kFourccHvc1) : uint32_t(body[0] & 0x0F));
          swap.on_video_header(codec, true, body);
          break;
        }
        default:
          // An empty body gives format 7; otherwise the low bit of the first byte chooses between
          // 7 and 8.
          swap.on_audio_format(body.empty() ? 7 : 7 + (body[0] & 1));
          break;
      }
      swap.flush_io();
    }
    swap.flush_io();
    swap.stop();
  }
  // Only the record folder is cleared after each input, so recordings do not pile up across runs.
  deleteDirectory(scratch() + L"/rec", L"", true);
  return 0;
}
