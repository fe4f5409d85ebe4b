// The HLS and DASH writers behind the hub's disk-I/O swap.
#include "http/stream_outputs.h"

#include <new>

#include "foundation/log.h"
#include "http/dash_output.h"
#include "http/hls_output.h"
#include "http/http_manager.h"

namespace {

// Building a writer allocates; a failure is the swap's "no memory" case,
// never an exception crossing the fan-out thread.
template <typename Writer>
stream_segment_writer* new_writer(const stream_output_param& param) {
  try {
    return new Writer(param);
  } catch (const std::exception& error) {
    LogInfo("stream output failed(%s)", error.what());
    return nullptr;
  }
}

}  // namespace

void install_http_stream_outputs(const swap_io_services& service_hooks) {
  swap_io_services hooks = service_hooks;
  hooks.new_hls = &new_writer<HTTPHls>;
  hooks.new_dash = &new_writer<HTTPDash>;
  set_swap_io_services(hooks);
  install_swap_io();
}

void install_http_stream_outputs() {
  swap_io_services hooks;
  hooks.add_swap_io = [](RTMPSwapIo* io) { HTTPManager::instance().task.add_swap_io(io); };
  hooks.remove_swap_io = [](RTMPSwapIo* io) { HTTPManager::instance().task.remove_swap_io(io); };
  hooks.count_viewers = [](const std::string& url, size_t& hls, size_t& dash) {
    uint32_t hls_count = 0, dash_count = 0;
    HTTPManager::instance().count_hls_dash_players(url, hls_count, dash_count);
    hls = hls_count;
    dash = dash_count;
  };
  install_http_stream_outputs(hooks);
}
