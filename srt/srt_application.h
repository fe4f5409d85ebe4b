// SRTApplication: one SRT stream key. It has at most one publisher (an SRT
// caller sending MPEG-TS, or the hub output of an RTMP stream) and any
// number of SRT players, and relays the publisher's TS to the players.
//
// For an SRT caller it also runs the hub bridge: a "swap:in" thread demuxes
// the queued datagrams and publishes AAC and H.264/H.265 frames into the
// stream hub through an internal publisher session, with sequence headers
// built from the stream itself.
//
// Locks: the manager's lock, then this application's lock, then a session's
// queue or pool lock. The bridge thread holds this lock while it demuxes and
// publishes a batch. The hub publisher is registered and removed with no SRT
// lock held (the hub's registry calls into the SRT manager under its own
// lock). Players are written from the "srt:server" thread (relayed
// datagrams) or the hub's threads (hub outputs), always under this lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/jmutex.h"
#include "media/codec_config.h"
#include "media/ts_demux.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_task.h"

class RTMPBridgeSession;
class SRTSession;

class SRTApplication {
 public:
  SRTApplication();
  SRTApplication(const SRTApplication&) = delete;
  SRTApplication& operator=(const SRTApplication&) = delete;
  // Stops the bridge; sessions must have been taken out by close().
  virtual ~SRTApplication();

  void set_url(const std::string& url);
  std::string get_url();
  // "srt-app(<address>)" for log lines.
  std::string describe() const;

  // ---- registration (under the manager's lock) ----
  bool has_publisher();
  bool publisher_is(const SRTSession* session);
  bool publisher_is_hub_output();
  // Makes the session the publisher; copies "hasrtmp" for an SRT caller.
  void set_publisher(SRTSession* session);
  // Starts the bridge thread of an SRT caller (no lock held).
  int start_bridge();
  // Stops it: stop flag, wait for the loop to leave, stop the thread (no
  // lock held). The demuxer is freed.
  void stop_bridge();
  // Registers the internal hub publisher for an SRT caller that publishes to
  // the hub; no SRT lock may be held (it takes the hub's registry lock).
  void start_hub_publisher(SRTSession* session);
  // False unless session is the publisher. The internal hub publisher is
  // handed out for the caller to delete outside every SRT lock.
  bool remove_publisher(SRTSession* session, RTMPBridgeSession*& hub_publisher);
  void add_player(SRTSession* session);
  bool remove_player(SRTSession* session);
  bool is_empty();
  size_t player_count();
  bool has_waiting_player();

  // Sends one chunk to every player; video chunks reach a player that waits
  // for a key frame only from a key chunk on. type: 0 relayed datagram,
  // 8 audio, 9 video.
  void send_to_players(const uint8_t* data, size_t length, uint8_t type, bool key);

  // Stops the bridge and deletes the sessions: the publisher only when it
  // is an SRT caller, every player. The hub publisher goes too.
  void close();

  // ---- hub bridge ----
  // One batch of the bridge loop: every queued datagram demuxed and its
  // frames published. False when nothing waited (or no publisher).
  bool bridge_pass();
  int put_aac(const ts_demux_frame& frame);
  int put_h264(const ts_demux_frame& frame);
  int put_h265(const ts_demux_frame& frame);

 protected:
  // The outside world, replaceable in tests: one chunk to one player, and
  // the internal hub publisher's operations.
  virtual void send_chunk(SRTSession* player, const uint8_t* data, size_t length);
  virtual bool hub_ready();
  virtual void hub_set_audio_codec(int32_t codec);
  virtual void hub_set_video_codec(int32_t codec);
  virtual void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header);
  virtual void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header);

 private:
  int run_bridge(task_args* args);
  int put_video_frame(bool h264, const ts_demux_frame& frame);
  void release_demuxer();

  // ---- fields (under lock_ unless said otherwise) ----
  bool to_hub_ = false;
  bool audio_config_sent_ = false;
  bool video_config_sent_ = false;
  int64_t audio_origin_ = 0;
  int64_t video_pts_origin_ = 0;
  int64_t video_dts_origin_ = 0;
  // TS times are 33-bit and wrap (every 26.5 h, or early when an encoder
  // starts its clock near the top); these carry them on past the wrap so
  // that times after it are not measured as lying before the origins.
  struct ts_clock {
    bool started = false;
    int64_t last = 0;
    int64_t extend(int64_t raw);
  };
  ts_clock audio_clock_;
  ts_clock video_pts_clock_;
  ts_clock video_dts_clock_;
  JMutex lock_;
  SwapInTask bridge_;
  bool bridge_started_ = false;  // owner's thread only
  SRTSession* publisher_ = nullptr;
  RTMPBridgeSession* hub_publisher_ = nullptr;
  std::string url_;
  std::string work_;
  std::deque<SRTSession*> players_;
  ts_demuxer* demuxer_ = nullptr;
  video_param_sets params_;
};
