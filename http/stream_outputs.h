// Wires the hub's per-stream disk-I/O swap to the HTTP service: the swap
// factory of the hub, the HLS and DASH writers built here, and the thread
// and viewer hooks of the HTTP service.
#pragma once

#include <string>

#include "rtmp/swap_io.h"

// Installs the swap factory and the writers; the thread hooks and viewer
// counts are taken from service_hooks (empty ones stay empty, e.g. in tests:
// then nothing flushes the swaps).
void install_http_stream_outputs(const swap_io_services& service_hooks);

// The same with the hooks of the process-wide HTTP service: its task pool
// flushes the swaps and its viewer registry counts HLS and DASH players.
void install_http_stream_outputs();

// The folder name a stream's host gets under the live folder (":" is not
// kept in a file name).
std::string live_folder_host(const std::string& url_host);

// Where the HLS and DASH files of each live stream are: the writers
// register their folder's host under the stream's hub key ("app/stream")
// while they live, so that a viewer reaches a stream under any host name,
// as it does over HTTP-FLV. Any thread.
void register_live_folder(const std::string& stream_key, const std::string& folder_host);
void unregister_live_folder(const std::string& stream_key, const std::string& folder_host);
// The folder host of the stream, or empty when no writer has one.
std::string find_live_folder(const std::string& stream_key);
