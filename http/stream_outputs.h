// Wires the hub's per-stream disk-I/O swap to the HTTP service: the swap
// factory of the hub, the HLS and DASH writers built here, and the thread
// and viewer hooks of the HTTP service.
#pragma once

#include "rtmp/swap_io.h"

// Installs the swap factory and the writers; the thread hooks and viewer
// counts are taken from service_hooks (empty ones stay empty, e.g. in tests:
// then nothing flushes the swaps).
void install_http_stream_outputs(const swap_io_services& service_hooks);

// The same with the hooks of the process-wide HTTP service: its task pool
// flushes the swaps and its viewer registry counts HLS and DASH players.
void install_http_stream_outputs();
