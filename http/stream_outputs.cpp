// The HLS and DASH writers behind the hub's disk-I/O swap.
#include "http/stream_outputs.h"

#include <map>
#include <mutex>
#include <new>
#include <utility>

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

struct live_folders {
  std::mutex lock;
  // key -> (folder host, number of writers using it)
  std::map<std::string, std::pair<std::string, int>> by_key;
};

live_folders& folders() {
  // Never destroyed: writers are still torn down by singletons that the
  // exit handlers destroy after any static of this file.
  static live_folders* const instance = new live_folders;
  return *instance;
}

}  // namespace

std::string live_folder_host(const std::string& url_host) {
  std::string host = url_host;
  for (char& c : host)
    if (c == ':') c = '-';
  return host;
}

void register_live_folder(const std::string& stream_key, const std::string& folder_host) {
  live_folders& all = folders();
  std::lock_guard<std::mutex> guard(all.lock);
  auto& entry = all.by_key[stream_key];
  // A new publisher of the same stream may come in under another host.
  if (entry.first != folder_host) entry = {folder_host, 0};
  ++entry.second;
}

void unregister_live_folder(const std::string& stream_key, const std::string& folder_host) {
  live_folders& all = folders();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.by_key.find(stream_key);
  if (it == all.by_key.end() || it->second.first != folder_host) return;
  if (--it->second.second <= 0) all.by_key.erase(it);
}

std::string find_live_folder(const std::string& stream_key) {
  live_folders& all = folders();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.by_key.find(stream_key);
  return it == all.by_key.end() ? std::string() : it->second.first;
}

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
