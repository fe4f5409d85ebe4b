// MPEG-TS demuxer for one program carrying AAC (ADTS), H.264 and H.265:
// 188-byte packets in, whole PES payloads with their times out.
//
// Lifecycle: ts_demux_create(name) -> ts_demux_input per packet (or
// ts_demux_input_buffer per received buffer) -> take frames from
// `completed`, use them, hand each back with ts_demux_release_frame ->
// ts_demux_flush at end of stream -> ts_demux_destroy. One demuxer belongs to
// one connection's thread; nothing inside locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// A PES that never ends (no next unit start) must not grow without bound.
constexpr size_t TS_DEMUX_MAX_FRAME_BYTES = 8 * 1024 * 1024;

struct ts_demux_frame {
  int64_t dts = 0;  // 33-bit values, 90 kHz
  int64_t pts = 0;
  std::string payload;
  int stream_type = 0;  // 15, 27 or 36
  bool damaged = false;  // lost packets to a continuity gap
};

struct ts_pat_program {
  uint16_t program_number = 0;
  uint16_t pmt_pid = 0;
};

struct ts_pat_record {
  uint8_t table_id = 0;
  uint16_t section_length = 0;
  uint16_t transport_stream_id = 0;
  uint8_t version = 0;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
  uint32_t crc = 0;
  int network_pid = -1;
  std::vector<ts_pat_program> programs;
};

struct ts_pmt_stream {
  uint8_t stream_type = 0;
  uint16_t elementary_pid = 0;
  uint16_t es_info_length = 0;
  std::string descriptors;
};

struct ts_pmt_record {
  uint8_t table_id = 0;
  uint16_t section_length = 0;
  uint16_t program_number = 0;
  uint8_t version = 0;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
  uint16_t pcr_pid = 0x1FFF;
  uint16_t program_info_length = 0;
  uint32_t crc = 0;
  std::vector<ts_pmt_stream> streams;
  std::map<uint16_t, uint8_t> pid_types;
};

struct ts_demuxer {
  int pmt_pid = -1;
  int audio_continuity = -1;  // -2 after a gap until the next unit start
  int video_continuity = -1;
  bool audio_repeated = false;  // the last packet's one permitted copy was seen
  bool video_repeated = false;
  ts_pat_record pat;
  ts_pmt_record pmt;
  ts_demux_frame* current_aac = nullptr;
  ts_demux_frame* current_h264 = nullptr;
  ts_demux_frame* current_h265 = nullptr;
  std::deque<ts_demux_frame*> completed;
  std::vector<ts_demux_frame*> pool;
  std::string name;
  // Times of the last PES that carried them, for PES headers without any.
  int64_t last_audio_pts = 0, last_audio_dts = 0;
  int64_t last_video_pts = 0, last_video_dts = 0;
};

ts_demuxer* ts_demux_create(const std::string& name);
void ts_demux_destroy(ts_demuxer* demuxer);
// One 188-byte packet: 0 when used or ignored, -1 when refused.
int ts_demux_input(const uint8_t* packet, ts_demuxer* demuxer);
// Every whole packet of a received buffer; a refused packet costs only
// itself. Returns the number of refused packets.
int ts_demux_input_buffer(ts_demuxer* demuxer, const uint8_t* data, size_t bytes);
// End of stream: completes the frames still being assembled.
void ts_demux_flush(ts_demuxer* demuxer);
void ts_demux_release_frame(ts_demuxer* demuxer, ts_demux_frame* frame);
