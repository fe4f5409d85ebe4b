// Single-program MPEG-TS muxer: frames in, 188-byte transport packets out
// through a table of packet callbacks.
//
// Lifecycle: ts_mux_create -> ts_mux_add_stream (one per elementary stream;
// adding later is allowed and re-announces the tables) -> ts_mux_input per
// frame -> ts_mux_destroy. PAT/PMT (and the SDT until a frame with a non-zero
// DTS carried it) repeat every 50 frames or 400 ms of DTS. One state belongs
// to one writer; nothing inside locks.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  TS_PACKET_SIZE = 188,
  TS_MUX_MAX_STREAMS = 4,
  TS_MUX_FLAG_KEY_FRAME = 0x0001,
  TS_MUX_FLAG_HAS_AUD = 0x8000,
};

enum {
  TS_STREAM_H264 = 0x1B,
  TS_STREAM_H265 = 0x24,
  TS_STREAM_AAC = 0x0F,
  TS_STREAM_G711A = 0x90,
  TS_STREAM_G711U = 0x91,
  TS_STREAM_OPUS = 0x9C,
};

// Marks an absent PTS/DTS.
constexpr int64_t TS_TIME_NONE = INT64_MIN;

struct ts_mux_callbacks {
  void* (*alloc)(void* user, size_t bytes);
  void (*free)(void* user, void* packet);
  int (*write)(void* user, const void* packet, size_t bytes);
};

struct ts_mux_stream {
  uint16_t pid = 0;
  uint8_t stream_id = 0;
  uint8_t stream_type = 0;
  uint8_t continuity_counter = 0;
  uint8_t* extra_data = nullptr;
  uint16_t extra_data_length = 0;
  bool key_frame = false;
  int64_t pts = TS_TIME_NONE;
  int64_t dts = TS_TIME_NONE;
};

struct ts_mux_program {
  uint16_t pmt_pid = 0;
  uint16_t program_number = 1;
  uint32_t pmt_version = 0;
  uint8_t pmt_continuity_counter = 0;
  uint16_t pcr_pid = 0x1FFF;
  uint32_t stream_count = 0;
  ts_mux_stream streams[TS_MUX_MAX_STREAMS];
};

struct ts_mux_ctx {
  uint32_t transport_stream_id = 1;
  uint32_t pat_version = 0;
  uint8_t pat_continuity_counter = 0;
  uint8_t sdt_continuity_counter = 0;
  uint32_t program_count = 0;
  uint32_t program_capacity = 1;
  ts_mux_program* programs = nullptr;  // points at inline_program until grown
  ts_mux_program inline_program;
  bool aud_present = false;
  // DTS 0 is a valid time, so "recorded" is a flag of its own rather than a
  // zero value (a zero sentinel re-sent the tables on every frame at DTS 0).
  bool first_psi_set = false;
  bool last_psi_set = false;
  bool sdt_done = false;
  int64_t first_psi_time = 0;
  int64_t last_psi_time = 0;
  int32_t frames_since_psi = 0;
  uint16_t next_pid = 0x100;
  ts_mux_callbacks callbacks{};
  void* user = nullptr;
  uint8_t section[1024];
};

ts_mux_ctx* ts_mux_create(const ts_mux_callbacks* callbacks, void* user);
int ts_mux_destroy(ts_mux_ctx* ctx);
// Returns the new stream's PID, or -1.
int ts_mux_add_stream(ts_mux_ctx* ctx, int stream_type);
// The next frame is preceded by PAT and PMT (a segment about to begin).
void ts_mux_force_tables(ts_mux_ctx* ctx);
// Returns 0; -2 for an unknown PID; 12 when alloc failed; a non-zero write result.
int ts_mux_input(ts_mux_ctx* ctx, int pid, int flags, int64_t pts, int64_t dts, const void* data, size_t bytes);

bool ts_stream_type_is_video(int stream_type);
bool ts_stream_type_is_audio(int stream_type);
// CRC-32/MPEG-2 (poly 0x04C11DB7, init all ones, no reflection, no final xor).
uint32_t ts_crc32(const uint8_t* data, size_t bytes);

// The SDT's provider and service names.
extern const char* const kTsSdtProvider;
extern const char* const kTsSdtService;
