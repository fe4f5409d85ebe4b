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
// queue or pool lock. The bridge thread takes this lock only to collect the
// queued datagrams; it demuxes and publishes with no SRT lock held (the
// hub's threads take the manager's and this lock). The hub publisher is registered and removed with no SRT
// lock held (the hub's registry calls into the SRT manager under its own
// lock). Players are written from the "srt:server" thread (relayed
// datagrams) or the hub's threads (hub outputs), always under this lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/jmutex.h"
#include "media/codec_config.h"
#include "media/ts_demux.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_task.h"
#include "srt/es_hub_bridge.h"
#include "srt/ts_start_point.h"

class RTMPBridgeSession;
class SRTSession;

class SRTApplication : public es_hub_bridge::sink {
 public:
  SRTApplication();
  SRTApplication(const SRTApplication&) = delete;
  SRTApplication& operator=(const SRTApplication&) = delete;
  // Stops the bridge; sessions must have been taken out by close().
  ~SRTApplication() override;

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
  // Moves every player out (appended to out); their application is cleared.
  void take_players(std::deque<SRTSession*>& out);
  bool is_empty();
  size_t player_count();
  bool has_waiting_player();

  // Sends one chunk to every player. type: 0 a datagram relayed from an SRT
  // publisher, which a joining player gets from the stream's tables and a
  // key frame on; 8 audio and 9 video of a hub output, whose video reaches a
  // player that waits for a key frame only from a key chunk on.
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
  bool hub_ready() override;
  void hub_set_audio_codec(int32_t codec) override;
  void hub_set_video_codec(int32_t codec) override;
  void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) override;
  void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) override;

 private:
  int run_bridge(task_args* args);
  // The relay of a publisher's datagram (under lock_).
  void relay_locked(const uint8_t* data, size_t length);
  void send_in_messages(SRTSession* player, const uint8_t* data, size_t length);
  void release_demuxer();

  // ---- fields (under lock_ unless said otherwise) ----
  bool to_hub_ = false;
  // The bridge state: touched only by the bridge pass (one thread), never
  // under lock_, so that publishing into the hub holds no SRT lock.
  es_hub_bridge converter_{*this};
  ts_demuxer* demuxer_ = nullptr;
  std::string bridge_partial_;  // a packet cut by the end of a datagram
  JMutex lock_;
  SwapInTask bridge_;
  bool bridge_started_ = false;  // owner's thread only
  SRTSession* publisher_ = nullptr;
  // Set and cleared under lock_, read by the bridge pass without it; it is
  // deleted only after the bridge stopped.
  std::atomic<RTMPBridgeSession*> hub_publisher_{nullptr};
  std::string url_;
  std::deque<SRTSession*> players_;
  ts_start_point start_point_;  // of the relayed stream
};
