// ts_start_point: where a new player may join a relayed MPEG-TS stream. It
// follows the stream's PAT and PMT (kept as the last copy of each) and finds
// the packet that starts a video key frame, so that a player joining
// mid-stream gets fresh tables and then a whole group of pictures instead of
// the middle of one. Pure parsing of the publisher's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ts_start_point {
 public:
  // The next datagram of the stream. Publishers need not cut datagrams at
  // packet boundaries (a packet may straddle two): the partial packet is
  // kept for the next call. Returns the offset of the first packet starting
  // in this datagram that a waiting player may start at, or -1. Without a
  // video stream in the PMT, any packet that starts a PES is such a point.
  int scan(const uint8_t* data, size_t size);

  // The last PAT and PMT packets seen, in that order; empty until both came.
  std::string tables() const { return pat_.empty() || pmt_.empty() ? std::string() : pat_ + pmt_; }

 private:
  void read_pat(const uint8_t* packet);
  void read_pmt(const uint8_t* packet);
  bool starts_key_frame(const uint8_t* packet) const;
  // Reads one whole packet; true when a player may start at it.
  bool read_packet(const uint8_t* packet);

  std::string partial_;  // the start of a packet the last datagram cut
  std::string pat_, pmt_;
  int pmt_pid_ = -1;
  int video_pid_ = -1;
  bool video_h265_ = false;
  bool pmt_known_ = false;
};
