// Shared pieces of the SRT tests: hand-made H.264 and AAC units, an MPEG-TS
// writer over the system's muxer, and an SRTApplication whose outside world
// (players' sockets, the hub publisher) is recorded instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/ts_demux.h"
#include "media/ts_mux.h"
#include "srt/srt_application.h"
#include "srt/srt_session.h"

namespace srt_test {

// kSps and kSps2 are two different parameter sets, so a stream can switch from one to the other
// mid-way and force a new sequence header; kPps goes with both.
inline const std::string kSps("\x67\x42\xC0\x1E\xD9\x00\xA0\x47\xFE\xC8", 10);
inline const std::string kSps2("\x67\x4D\x40\x1F\xE8\x80\x28\x02\xDD\x80", 10);
inline const std::string kPps("\x68\xCE\x3C\x80", 4);

inline std::string start_code() { return std::string("\x00\x00\x00\x01", 4); }

// An Annex-B access unit: optional parameter sets, then one slice.
inline std::string access_unit(bool key, const std::string& sps = std::string(), size_t slice_bytes = 300) {
  std::string out;
  // Parameter sets are added only when an SPS is given, and the SPS is always paired with kPps, so
  // a unit carries both or neither.
  if (!sps.empty()) out += start_code() + sps + start_code() + kPps;
  out += start_code();
  // H.264 NAL header byte: 0x65 marks an IDR slice and 0x41 a non-IDR slice.
  out.push_back(static_cast<char>(key ? 0x65 : 0x41));
  // Each filler byte has its top bit set (0x80 to 0xBF), so it is never zero and the slice can
  // never contain something that reads as a start code.
  for (size_t i = 0; i < slice_bytes; ++i) out.push_back(static_cast<char>(0x80 | (i & 0x3F)));
  return out;
}

// AAC LC, mono; sampling index 3 = 48000 Hz, 4 = 44100 Hz.
inline std::string adts_frames(int count, int sampling_index = 3, size_t raw_bytes = 20) {
  // Two-byte AudioSpecificConfig: object type 2 (LC) in the top five bits, the four-bit sampling
  // index split across both bytes, and channel configuration 1 in the 0x08 bits. Index 3 gives
  // 0x11 0x88, which the bridge test expects as the sequence header.
  const uint8_t config[2] = {static_cast<uint8_t>(0x10 | (sampling_index >> 1)),
                             static_cast<uint8_t>(((sampling_index & 1) << 7) | 0x08)};
  adts_header header;
  aac_adts_from_config(config, 2, header);
  // The ADTS length covers the 7-byte header plus the payload, e.g. 27 for the default 20 raw
  // bytes.
  header.aac_frame_length = static_cast<int32_t>(7 + raw_bytes);
  std::string out;
  for (int i = 0; i < count; ++i) {
    uint8_t head[7];
    aac_write_adts_header(header, head);
    out.append(reinterpret_cast<const char*>(head), 7);
    // Each frame is filled with 0x21 + i, so tests can tell frames apart: the third frame holds
    // 0x23.
    out.append(raw_bytes, static_cast<char>(0x21 + i));
  }
  return out;
}

// Frames in, TS bytes out.
class ts_writer {
 public:
  ts_writer() {
    // A single static callback table serves every instance; this is passed as the user pointer so
    // the static functions can reach the right writer.
    static const ts_mux_callbacks callbacks = {&ts_writer::alloc, &ts_writer::release, &ts_writer::write};
    mux_ = ts_mux_create(&callbacks, this);
    // The ids returned here are the pid values that put expects.
    video = ts_mux_add_stream(mux_, TS_STREAM_H264);
    audio = ts_mux_add_stream(mux_, TS_STREAM_AAC);
  }
  ~ts_writer() { ts_mux_destroy(mux_); }
  void put(int pid, bool key, int64_t pts, int64_t dts, const std::string& data) {
    ts_mux_input(mux_, pid, key ? TS_MUX_FLAG_KEY_FRAME : 0, pts, dts, data.data(), data.size());
  }
  std::string bytes;
  int video = -1, audio = -1;

 private:
  // Every allocation returns the same member buffer and ignores n, so each packet lives there
  // until write copies it out.
  static void* alloc(void* user, size_t n) { return static_cast<ts_writer*>(user)->packet_; }
  static void release(void*, void*) {}
  static int write(void* user, const void* packet, size_t n) {
    static_cast<ts_writer*>(user)->bytes.append(static_cast<const char*>(packet), n);
    return 0;
  }
  ts_mux_ctx* mux_ = nullptr;
  uint8_t packet_[TS_PACKET_SIZE];
};

// One message the application handed to the hub, as the recording override saw it.
struct hub_frame {
  bool audio;
  std::string data;
  uint8_t frame_type;   // video: 1 key, 2 inter
  uint8_t packet_type;  // 0 sequence header, 1 frame
  int64_t pts, dts;
  // Set only for audio; video frames leave them at zero.
  uint8_t sound_rate = 0, sound_size = 0, sound_type = 0;
};

struct sent_chunk {
  SRTSession* player;
  std::string data;
};

// Player sends and hub calls are stored in these public members instead of reaching sockets or a
// real hub.
class recording_application : public SRTApplication {
 public:
  // Returned by hub_ready; set it to false to make the application act as if no hub publisher
  // exists.
  bool ready = true;
  std::vector<hub_frame> frames;
  std::vector<sent_chunk> chunks;
  // Stays -1 until the matching hub_set_*_codec call.
  int32_t audio_codec = -1, video_codec = -1;
  // Called after each message reached the "hub".
  std::function<void()> on_publish;

 protected:
  void send_chunk(SRTSession* player, const uint8_t* data, size_t length) override {
    chunks.push_back({player, std::string(reinterpret_cast<const char*>(data), length)});
  }
  bool hub_ready() override { return ready; }
  void hub_set_audio_codec(int32_t codec) override { audio_codec = codec; }
  void hub_set_video_codec(int32_t codec) override { video_codec = codec; }
  void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& h) override {
    frames.push_back({true, std::string(reinterpret_cast<const char*>(data), length), 0, h.aac_packet_type, h.pts,
                      h.dts, h.sound_rate, h.sound_size, h.sound_type});
    // Called after the push, so the callback already sees the new frame in frames.
    if (on_publish) on_publish();
  }
  void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& h) override {
    frames.push_back({false, std::string(reinterpret_cast<const char*>(data), length), h.frame_type, h.packet_type,
                      h.pts, h.dts});
    if (on_publish) on_publish();
  }
};

// Feeds TS bytes to a publisher session in datagrams of whole packets.
inline void feed(SRTSession& publisher, const std::string& ts, size_t datagram = kSrtChunkSize) {
  // Slices ts into pieces of datagram bytes; only the last piece can be shorter. For example, 3000
  // bytes at 1000 gives three datagrams.
  for (size_t pos = 0; pos < ts.size(); pos += datagram) {
    cache_buffer* buffer = publisher.get_free_buffer();
    // If the pool runs out, the rest of ts is dropped without any error.
    if (!buffer) return;
    const size_t n = std::min(datagram, ts.size() - pos);
    std::memcpy(buffer->data, ts.data() + pos, n);
    buffer->end = static_cast<uint32_t>(n);
    publisher.push_received(buffer);
  }
}

// Every frame of a TS byte string, with times, in order of completion.
inline std::vector<ts_demux_frame> demux_all(const std::string& ts) {
  std::vector<ts_demux_frame> out;
  ts_demuxer* demuxer = ts_demux_create("test");
  // Only whole 188-byte packets are fed; a trailing partial packet is ignored.
  for (size_t pos = 0; pos + TS_PACKET_SIZE <= ts.size(); pos += TS_PACKET_SIZE)
    ts_demux_input(reinterpret_cast<const uint8_t*>(ts.data() + pos), demuxer);
  // Flushing completes the frames still being assembled, including the last one of each stream.
  ts_demux_flush(demuxer);
  // The frames are copied out first, because destroying the demuxer afterwards ends the pointers
  // it owns.
  for (ts_demux_frame* frame : demuxer->completed) out.push_back(*frame);
  ts_demux_destroy(demuxer);
  return out;
}

}  // namespace srt_test
