// ps_demux: the MPEG program stream (ISO 13818-1 2.5) that GB28181 devices
// send over RTP, turned into elementary frames with 90 kHz times. It reads
// the byte stream of a channel as it comes (pack headers, system headers,
// the stream map, PES packets), learns the stream types from the stream map
// (H.264 0x1B, H.265 0x24, AAC 0x0F, G.711 A-law 0x90 and mu-law 0x91) and
// guesses them from the data when a device sends none. A video frame spans
// PES packets until the next one that carries a time; an audio PES is a
// frame (or, for AAC, a run of ADTS frames) of its own.
//
// Pure parsing of a peer's bytes: every length is checked against what is
// present and against the caps below. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ps_frame {
  uint8_t stream_type = 0;  // as in the stream map
  int64_t pts = 0, dts = 0;  // 90 kHz
  std::string payload;
};

class ps_demux {
 public:
  using frame_sink = std::function<void(const ps_frame& frame)>;

  static constexpr size_t kMaxFrame = 4 << 20;  // one access unit
  static constexpr size_t kMaxPending = 1 << 17;  // an unfinished unit of the stream

  explicit ps_demux(frame_sink sink) : sink_(std::move(sink)) {}

  // The next bytes of the stream.
  void input(const uint8_t* data, size_t size);
  // Data was lost before these bytes: what is half-read is dropped and the
  // parser looks for the next start code.
  void discontinuity();

  uint8_t video_type() const { return video_type_; }
  uint8_t audio_type() const { return audio_type_; }

 private:
  // Parses one unit at the start of pending_; 0 when more bytes are needed,
  // else the bytes it used (1 to skip a byte while searching for sync).
  size_t parse_unit(const uint8_t* p, size_t n);
  void read_stream_map(const uint8_t* p, size_t n);
  void on_pes(uint8_t stream_id, const uint8_t* p, size_t n);
  void flush_video();

  frame_sink sink_;
  std::string pending_;
  uint8_t video_type_ = 0;  // 0 until known
  uint8_t audio_type_ = 0;
  ps_frame video_;
  bool video_open_ = false;
  bool video_dropping_ = false;  // the frame went over the cap
};
