// One RTSP stream: the publisher's SDP and port pair, the swap:in loop that
// drains, relays and converts its RTP, the internal hub publisher, and the
// player registry. Delivery of a bridged RTMP source is in rtsp_delivery.cpp.
#include "rtsp/rtsp_application.h"

#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "rtp/rtcp_packets.h"
#include "rtp/rtp_depacketizer.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_session.h"

using Brennick::udp_event;

namespace {

// Lower-cases each byte through unsigned char, so "H264" and "h264" compare equal in the codec
// checks of on_announce.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The encoding name of an "a=rtpmap:<pt> <name>/<rate>" line ("" when none).
std::string encoding_name(const SdpLine& rtpmap) {
  // For "a=rtpmap:96 H264/90000" value 1 is "H264/90000" and the result is "H264". Without a
  // slash, find gives npos and the whole value is kept. A line with no second value gives "".
  const std::string encoding = rtpmap.value(1);
  return encoding.substr(0, encoding.find('/'));
}

// Lower-cased name of the section's first rtpmap, or "" when the section or its rtpmap lines are
// missing. on_announce takes both names before it clears the model, so a new ANNOUNCE can be
// compared with the codecs already in use.
std::string first_rtpmap_name(const SdpParse& sdp, const std::string& media) {
  std::deque<SdpLine> rtpmaps;
  if (sdp.find_rtpmaps(media, rtpmaps) != 0 || rtpmaps.empty()) return {};
  return lower(encoding_name(rtpmaps.front()));
}

// Hub publishers of RTSP streams leave the hub here, on a thread of their
// own: the RTSP close path holds RTSPManager's lock, and the hub's close path
// takes RTSPManager's lock while it holds its registry lock, so unpublishing
// in place could deadlock the two.
class hub_publisher_reaper {
 public:
  // Function-local static: built on first use and destroyed at program exit, which is when its
  // destructor sets stopping_.
  static hub_publisher_reaper& instance() {
    static hub_publisher_reaper reaper;
    return reaper;
  }

  // Ownership of the session passes to the reaper. Null is ignored, so callers can pass
  // std::exchange of a member that may already be empty.
  void reap(RTMPBridgeSession* session) {
    if (session == nullptr) return;
    std::unique_lock<std::mutex> guard(lock_);
    // The worker thread starts on the first handover, and never once stopping_ is set.
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { run(); });
    }
    // After shutdown has begun no thread will take the queue, so the session is finished here. The
    // lock is dropped first because unpublish goes into the hub and its locks.
    if (stopping_) {
      guard.unlock();
      finish(session);
      return;
    }
    // Queued under lock_, so run and drain see the push and the wake together.
    queue_.push_back(session);
    wake_.notify_one();
  }

  // Waits until everything handed over so far has left the hub (tests, and
  // a new publisher of the same stream).
  void drain() {
    std::unique_lock<std::mutex> guard(lock_);
    // Bounded at five seconds, and the result is ignored. On a timeout the caller goes on while an
    // unpublish may still be running.
    idle_.wait_for(guard, std::chrono::seconds(5), [this] { return queue_.empty() && !busy_; });
  }

  // Sets stopping_ under the lock so run cannot miss it between its check and its wait. run keeps
  // finishing queued sessions until the queue is empty, and only then returns, so the join follows
  // all of that work.
  ~hub_publisher_reaper() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Finishes, on this thread, whatever is still queued after the join.
    for (RTMPBridgeSession* session : queue_) finish(session);
    queue_.clear();
  }

 private:
  // unpublish comes before delete, so the hub never keeps a pointer to a freed session.
  static void finish(RTMPBridgeSession* session) {
    session->unpublish();
    delete session;
  }

  // Runs on the reaper's own thread and takes one session per pass. The lock is held everywhere
  // except during finish.
  void run() {
    pthread_setname_np(pthread_self(), "rtsp:unpublish");
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) return;
      RTMPBridgeSession* session = queue_.front();
      queue_.pop_front();
      // busy_ covers the session that has been popped but not yet finished. Without it drain could
      // see an empty queue and return while that unpublish still runs.
      busy_ = true;
      // Unlocked during finish so reap can keep queueing and drain can keep waiting while the hub
      // work runs.
      guard.unlock();
      finish(session);
      guard.lock();
      busy_ = false;
      // Waiters are told only when the queue is empty, which together with !busy_ is the condition
      // drain waits for.
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<RTMPBridgeSession*> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Port of an IPv4 or IPv6 peer in host order. Any other family gives 0.
uint16_t peer_port(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return 0;
}

// What the first packet of a player's video must be: a packet that starts a
// key frame (or carries parameter sets ahead of one).
struct key_start {
  // Set when the packet can be the first one a waiting player receives.
  bool key = false;
  // Set when the packet itself carries SPS/PPS (or VPS/SPS/PPS), so no out-of-band sets are
  // needed.
  bool has_parameter_sets = false;
};

// RTP H.264 payload (RFC 6184): the low five bits of byte 0 are the NAL type. IDR (5), SPS (7) and
// PPS (8) start a key sequence, and a lone SPS or PPS also counts as carrying parameter sets.
// Every other type leaves both flags false.
key_start inspect_h264(const uint8_t* p, size_t n) {
  key_start out;
  const uint8_t type = p[0] & 0x1F;
  if (type == 5 || type == 7 || type == 8) {
    out.key = true;
    out.has_parameter_sets = type != 5;
  } else if (type == 24) {
    // STAP-A walk. Each unit has a 2-byte big-endian size prefix. For n = 10 with p[1..2] = 00 04,
    // the unit is p[3..6], and the next prefix would sit at 7..8. The loop stops on a zero size or
    // on a size running past n, keeping the flags found so far.
    for (size_t at = 1; at + 2 <= n;) {
      const size_t size = size_t(p[at]) << 8 | p[at + 1];
      at += 2;
      if (size == 0 || size > n - at) break;
      const uint8_t inner = p[at] & 0x1F;
      if (inner == 5 || inner == 7) out.key = true;
      if (inner == 7) out.has_parameter_sets = true;
      at += size;
    }
  } else if (type == 28 && n >= 2) {
    // FU-A: only the fragment with the start bit (0x80) of an IDR counts. Its middle and end
    // fragments, like fragments of other types, are not key starts.
    out.key = (p[1] & 0x80) != 0 && (p[1] & 0x1F) == 5;
  }
  return out;
}

// H.265 key types for RFC 7798 payloads: IRAP pictures (16..21) and VPS/SPS/PPS (32..34).
bool h265_key_type(uint8_t type) { return (type >= 16 && type <= 21) || (type >= 32 && type <= 34); }

// The H.265 NAL header is two bytes, with the type in bits 1..6 of byte 0. Payloads under two
// bytes are never key starts.
key_start inspect_h265(const uint8_t* p, size_t n) {
  key_start out;
  if (n < 2) return out;
  const uint8_t type = (p[0] >> 1) & 0x3F;
  if (h265_key_type(type)) {
    out.key = true;
    out.has_parameter_sets = type >= 32;
  } else if (type == 48) {
    // Aggregation packet (48): the units start after the two-byte payload header, each with the
    // same 2-byte size prefix and the same stop rules as the H.264 STAP-A walk.
    for (size_t at = 2; at + 2 <= n;) {
      const size_t size = size_t(p[at]) << 8 | p[at + 1];
      at += 2;
      if (size == 0 || size > n - at) break;
      const uint8_t inner = (p[at] >> 1) & 0x3F;
      if (h265_key_type(inner)) out.key = true;
      if (inner >= 32 && inner <= 34) out.has_parameter_sets = true;
      at += size;
    }
  } else if (type == 49 && n >= 3) {
    // Fragmentation unit (49): byte 2 is the FU header, and only its start fragment of a key type
    // counts.
    out.key = (p[2] & 0x80) != 0 && h265_key_type(p[2] & 0x3F);
  }
  return out;
}

key_start inspect_packet(const udp_event& packet, bool h265) {
  // Twelve bytes or fewer means only the fixed RTP header, with no payload to inspect.
  if (packet.length <= 12) return {};
  // The depacketizer reports how far the payload sits past the fixed 12-byte header. A negative
  // result, or an offset reaching the end of the packet, gives a packet that cannot start a
  // player.
  const int offset = Brennick::rtp_depack_payload_offset(packet.data, size_t(packet.length) - 12);
  if (offset < 0 || size_t(packet.length) <= size_t(12 + offset)) return {};
  const uint8_t* payload = packet.data + 12 + offset;
  const size_t n = size_t(packet.length) - 12 - size_t(offset);
  return h265 ? inspect_h265(payload, n) : inspect_h264(payload, n);
}

// RTP sequence number from bytes 2..3, big-endian. Callers have already checked length >= 12.
uint16_t read_seq(const udp_event& packet) { return uint16_t(packet.data[2] << 8 | packet.data[3]); }

// RTP timestamp from bytes 4..7, big-endian.
uint32_t read_timestamp(const udp_event& packet) {
  return uint32_t(packet.data[4]) << 24 | uint32_t(packet.data[5]) << 16 | uint32_t(packet.data[6]) << 8 |
         packet.data[7];
}

// Microseconds since the epoch from the system clock, which can jump when the wall clock is
// changed.
uint64_t wall_clock_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

// A record with an IPv4 or IPv6 peer counts as UDP only when that peer has a port. A record with
// any other family also counts as UDP. The result picks the 0 or 1 passed to send_packet.
bool rtsp_record_uses_udp(const rtsp_player_track& record) {
  const auto family = record.context.peer.ss_family;
  return (family != AF_INET && family != AF_INET6) || peer_port(record.context.peer) != 0;
}

// Lets callers outside this file wait, with the same five-second bound, for queued hub
// unpublishes.
void rtsp_drain_hub_unpublish() { hub_publisher_reaper::instance().drain(); }

// ---------------------------------------------------------------- life

RTSPApplication::RTSPApplication() : rtp_server_(false), rtcp_server_(false) {
  // Init is also done lazily in set_url, which checks IsInitialized first.
  lock_.Init();
  rtp_server_.name = "rtsp rtp server";
  rtcp_server_.name = "rtsp rtcp server";
  // A port pair serves one publisher. With address reuse a second socket on
  // the same port (another server process, or anything else that binds with
  // reuse) would be given the port too and silently take the publisher's
  // datagrams; without it that bind fails and the pool moves on.
  rtp_server_.reuse_address = 0;
  rtcp_server_.reuse_address = 0;
  // Packets the converter is done with go back to the RTP server's pool, the same pool
  // packet_source and drain_udp take from.
  converter_.release = [this](udp_event* packet) { rtp_server_.release_event(packet); };
}

// The swap:in thread is stopped first, so nothing drains the servers or writes to the hub
// publisher while they are torn down.
RTSPApplication::~RTSPApplication() {
  if (swap_started_) {
    swap_task_.stop();
    swap_started_ = false;
  }
  rtp_server_.stop();
  rtcp_server_.stop();
  // exchange makes the port go back to the pool exactly once, even if remove_publisher already
  // freed it and stored 0.
  const uint16_t port = rtp_port_.exchange(0);
  if (port != 0) RTMPManager::instance().free_rtp_port(port);
  // Hub unpublish goes to the reaper thread rather than running here, for the lock-order reason
  // given above the reaper class.
  hub_publisher_reaper::instance().reap(std::exchange(internal_publisher_, nullptr));
  converter_.reset();
}

void RTSPApplication::set_url(const std::string& url) {
  if (!lock_.IsInitialized()) lock_.Init();
  CAutoLock guard(lock_);
  url_ = url;
  // Marks the stream as started once it has a URL. It is set under the same lock as url_.
  started_ = 1;
  // Both run on the swap:in thread, the only one that touches the internal
  // publisher while it exists.
  converter_.set_frame_callbacks(
      [this](const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) {
        // Returns -1 when there is no hub publisher or when put_audio refuses the frame. The
        // converter sees both cases as a failed delivery.
        return internal_publisher_ != nullptr && internal_publisher_->put_audio(data, length, header) ? 0 : -1;
      },
      [this](const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) {
        return internal_publisher_ != nullptr && internal_publisher_->put_video(data, length, header) ? 0 : -1;
      });
}

std::string RTSPApplication::get_url() {
  CAutoLock guard(lock_);
  return url_;
}

bool RTSPApplication::is_empty() {
  CAutoLock guard(lock_);
  return publisher_ == nullptr && players_.empty();
}

bool RTSPApplication::has_publisher() {
  CAutoLock guard(lock_);
  return publisher_ != nullptr;
}

// ---------------------------------------------------------------- publisher

void RTSPApplication::set_publisher(RTSPSession* session) {
  if (session == nullptr) return;
  // has_socket is false for a bridged publisher, which is fed without an RTSP connection. Such a
  // publisher gets no swap:in loop and no hub publisher from this path.
  const bool connection = session->has_socket();
  {
    CAutoLock guard(lock_);
    publisher_ = session;
    // The TCP decoder draws its packet buffers from the RTP server pool, so interleaved and UDP
    // packets share one release path.
    session->decoder.packet_source = [this]() -> udp_event* {
      udp_event* packet = rtp_server_.take_event();
      if (packet == nullptr) {
        // No pools before the port pair is bound: a record of no pool, so the
        // frame is still relayed and converted.
        packet = Brennick::new_udp_event();
        if (packet != nullptr) packet->worker = Brennick::rtp_no_pool;
      }
      return packet;
    };
    session->application = this;
    // Re-read from the configuration on every new publisher.
    to_rtmp_ = g_rtsp_config.hasrtmp ? 1 : 0;
    rtmp_url_.clear();
    if (to_rtmp_ && connection) {
      const std::string session_url = session->get_url();
      StreamUrl parsed;
      // The hub URL is derived from the publisher's RTSP URL, then checked against the configured
      // live applications plus the record application. An unparsable URL gives an empty string and
      // is refused.
      const std::string rtmp_url = parsed.parse(session_url) ? parsed.rtmpStreamUrl() : std::string();
      if (rtmp_url.empty() || !checkUrlApp(rtmp_url, g_rtmp_config.live + "," + kRecordAppName)) {
        LogInfo("rtsp-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this),
                session_url.c_str());
      } else {
        // The hub publisher itself is made by the swap:in thread, outside
        // every RTSP lock (see hub_publisher_reaper).
        rtmp_url_ = rtmp_url;
        rtmp_source_text_ = session_url;
      }
    }
  }
  // Only now: the loop starts by reading the RTMP URL set above, and a loop
  // started earlier could find it still empty and never publish to the hub.
  if (connection && !swap_started_) {
    // start returns 0 on success. swap_started_ is left false on failure, so a later set_publisher
    // can try again.
    swap_started_ = swap_task_.start([this](task_args*) { return swap_loop(); }) == 0;
    if (!swap_started_) LogInfo("rtsp-app(%p) start swap-in task failed!", static_cast<void*>(this));
  }
}

void RTSPApplication::create_internal_publisher() {
  // Runs on the swap:in thread. The URL and source text are copied under the lock, and the hub
  // calls below run without it.
  std::string rtmp_url, source_text;
  {
    CAutoLock guard(lock_);
    rtmp_url = rtmp_url_;
    source_text = rtmp_source_text_;
  }
  // Empty when to_rtmp_ was off or the URL was refused, so no hub publisher is made.
  if (rtmp_url.empty()) return;
  // A previous publisher of this stream may still be leaving the hub.
  hub_publisher_reaper::instance().drain();
  // Another publisher of the same hub stream wins, and this stream is only relayed to RTSP
  // players.
  if (RTMPManager::instance().has_publisher(rtmp_url)) {
    LogInfo("rtsp-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), rtmp_url.c_str());
    return;
  }
  auto* session = new (std::nothrow) RTMPBridgeSession();
  if (session == nullptr) {
    LogInfo("rtsp-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
    return;
  }
  session->set_source(stream_source(kSourceRtsp, source_text), StreamUrl(rtmp_url));
  // Anything other than kAdmitOk means the hub did not take the session, which is deleted here and
  // never reaped.
  const int admitted = session->publish();
  if (admitted != kAdmitOk) {
    LogInfo("rtsp-app(%p) to rtmp-publisher failed.(%s, %s)", static_cast<void*>(this),
            admitted == kAdmitHasPublisher ? "exist" : "no memory", rtmp_url.c_str());
    delete session;
    return;
  }
  CAutoLock guard(lock_);
  internal_publisher_ = session;
  // Tells the next pass of the loop to hand the current codecs to the new publisher, since
  // on_announce may already have set them.
  codecs_changed_.store(true);
}

void RTSPApplication::apply_internal_codecs() {
  // exchange clears the flag even when there is no hub publisher yet. create_internal_publisher
  // sets it again once one exists. The publisher pointer is read without the lock because only
  // this thread changes it while the loop runs.
  if (!codecs_changed_.exchange(false) || internal_publisher_ == nullptr) return;
  // -1 stays the value for a track the SDP did not provide.
  int32_t audio = -1, video = -1;
  {
    CAutoLock guard(lock_);
    audio = audio_track_.codec;
    video = video_track_.codec;
  }
  internal_publisher_->set_audio_codec(audio);
  internal_publisher_->set_video_codec(video);
}

bool RTSPApplication::remove_publisher(RTSPSession* session) {
  {
    CAutoLock guard(lock_);
    // Only the current publisher can be removed. A stale or null session returns false.
    if (session == nullptr || publisher_ != session) return false;
  }
  // Without the lock: the loop takes it on every pass.
  if (swap_started_) {
    swap_task_.stop();
    swap_started_ = false;
  }
  RTMPBridgeSession* internal = nullptr;
  {
    CAutoLock guard(lock_);
    // Checked again because the lock was dropped while the task stopped, and another call may have
    // replaced or removed the publisher in between.
    if (publisher_ != session) return false;
    rtp_server_.stop();
    rtcp_server_.stop();
    rtp_server_.decoder().reset();
    rtcp_server_.decoder().reset();
    const uint16_t port = rtp_port_.exchange(0);
    if (port != 0) RTMPManager::instance().free_rtp_port(port);
    internal = std::exchange(internal_publisher_, nullptr);
    // The converter was set up only when hub output was possible, so it is reset only in that
    // case.
    if (internal != nullptr || to_rtmp_) converter_.reset();
    rtmp_url_.clear();
    sdp_.clear();
    track_urls_.clear();
    announced_controls_.clear();
    audio_track_.codec = -1;
    video_track_.codec = -1;
    // Drops any SDP parameter sets prepared for players, so a later ANNOUNCE with different sets
    // cannot reuse them.
    for (rtsp_player_track& record : video_track_.records) record.context.param_sets = video_param_sets{};
    audio_track_.seen = false;
    video_track_.seen = false;
    publisher_rtcp_channels_.reset();
    // An empty address clears the source filter on both servers.
    rtp_server_.set_allowed_source(sockaddr_storage{});
    rtcp_server_.set_allowed_source(sockaddr_storage{});
    // The session's decoder no longer draws buffers from this stream's pool.
    session->decoder.packet_source = nullptr;
    publisher_ = nullptr;
  }
  // Reaped outside lock_; null when no hub publisher existed.
  hub_publisher_reaper::instance().reap(internal);
  return true;
}

bool RTSPApplication::on_announce(const std::string& sdp_text, const std::string& host) {
  CAutoLock guard(lock_);
  // Both decoders are started again on each ANNOUNCE, before the new description is applied.
  rtp_server_.decoder().start(true);
  rtcp_server_.decoder().start(true);
  // Taken before clear: a repeated ANNOUNCE must keep the codec names already in use, or it is
  // refused below.
  const std::string old_audio = first_rtpmap_name(sdp_, "audio");
  const std::string old_video = first_rtpmap_name(sdp_, "video");
  sdp_.clear();
  if (sdp_.parse(sdp_text) != 0) {
    LogInfo("rtsp-app(%p) parse bad sdp format!", static_cast<void*>(this));
    return false;
  }
  // What players see: the server's own name and address.
  if (sdp_.s.values.size() >= 2) sdp_.s.values[0] = "Corvane";
  // A "c=IN IP4 addr" line splits into three values. The address becomes the configured NAT
  // address, or the server's own address as seen from the client's host.
  if (sdp_.c.values.size() >= 3) {
    sdp_.c.values[2] = !g_nat_config.rtp.empty() ? g_nat_config.rtp : rtp_server_.get_server_ip(host);
  }

  // Collected from every section before unusable ones are removed, so announced_track still knows
  // the controls of dropped tracks.
  announced_controls_.clear();
  for (const SdpMedia& section : sdp_.media) {
    SdpLine control;
    section.find_attribute("control", control);
    // "a=control:trackID=1" gives the value "control:trackID=1" and is stored as "trackID=1", the
    // text after the first colon.
    if (!control.values.empty()) announced_controls_.push_back(substr_after(control.values[0], ":", false));
  }
  // A track the server cannot carry (no control, MP4A-LATM, Opus, VP8 ...)
  // is left out of the stream and of the SDP players see; the publish is
  // refused only when nothing usable remains.
  bool usable = false;
  SdpMedia audio;
  if (sdp_.find_media("audio", audio) == 0) {
    SdpLine control, rtpmap;
    audio.find_attribute("control", control);
    audio.find_attribute("rtpmap", rtpmap);
    const std::string name = lower(encoding_name(rtpmap));
    std::string codec = name;
    // Only MPEG4-GENERIC is taken from the rtpmap. Otherwise the static payload format decides:
    // "m=audio 0 RTP/AVP 8" gives g711.a, and 0 gives g711.u. A dynamic PCMU or PCMA payload type
    // is not accepted.
    if (codec != "mpeg4-generic") {
      const std::string format = audio.first_format();
      codec = format == "0" ? "g711.u" : format == "8" ? "g711.a" : std::string();
    }
    if (control.values.empty()) {
      LogInfo("rtsp-app(%p) track can't as empty!", static_cast<void*>(this));
      codec.clear();
    } else if (codec.empty()) {
      LogInfo("rtsp-app(%p) no support audio codec(%s)!", static_cast<void*>(this), name.c_str());
    }
    // A section without a usable codec is removed from the model, so players never see it and the
    // publish may still go on with video.
    if (codec.empty()) {
      sdp_.remove_media("audio");
    } else if (!old_audio.empty() && old_audio != name) {
      LogInfo("rtsp-app(%p) no match old audio codec( %s:%s )!", static_cast<void*>(this), old_audio.c_str(),
              name.c_str());
      return false;
    } else {
      usable = true;
      audio_track_.control = substr_after(control.values[0], ":", false);
      // The audio SSRC relayed to players comes from the decoder, not from the publisher's
      // packets.
      audio_track_.ssrc = rtp_server_.decoder().audio_clock_ssrc();
      if (codec == "mpeg4-generic") {
        // payload_type() gives 0 when the rtpmap is missing or unreadable, and that 0 is what the
        // decoders and converter are given.
        const int32_t payload_type = rtpmap.payload_type();
        rtp_server_.decoder().set_aac_payload_type(uint16_t(payload_type));
        rtcp_server_.decoder().set_aac_payload_type(uint16_t(payload_type));
        audio_track_.codec = 12;
        audio_track_.payload_type = payload_type;
        audio_ = audio_info{};
        // Its return value is ignored. audio_ was reset just before, so a missing or bad fmtp
        // leaves default fields. bits is then forced to 16 in every case.
        sdp_.get_aac_config(audio_);
        audio_.bits = 16;
        if (publisher_ != nullptr) publisher_->audio_codec = 12;
        converter_.set_aac(payload_type, audio_);
      } else {
        // G.711 always uses its static payload type, with fixed mono 8000 Hz 16-bit.
        const int32_t payload_type = codec == "g711.u" ? 0 : 8;
        rtp_server_.decoder().set_g711_payload_type(uint16_t(payload_type));
        rtcp_server_.decoder().set_g711_payload_type(uint16_t(payload_type));
        audio_track_.codec = codec == "g711.u" ? 11 : 10;
        audio_track_.payload_type = payload_type;
        audio_ = audio_info{};
        audio_.bits = 16;
        audio_.channels = 1;
        audio_.sample_rate = 8000;
        if (publisher_ != nullptr) publisher_->audio_codec = audio_track_.codec;
        converter_.set_g711(payload_type);
      }
    }
  }

  SdpMedia video;
  if (sdp_.find_media("video", video) == 0) {
    SdpLine control, rtpmap;
    video.find_attribute("control", control);
    video.find_attribute("rtpmap", rtpmap);
    const std::string name = lower(encoding_name(rtpmap));
    // Only H.264 and H.265 are carried; the name check is case-insensitive through lower.
    bool supported = name == "h264" || name == "h265";
    if (control.values.empty()) {
      LogInfo("rtsp-app(%p) track can't as empty!", static_cast<void*>(this));
      supported = false;
    } else if (!supported) {
      LogInfo("rtsp-app(%p) no support video codec(%s)!", static_cast<void*>(this), name.c_str());
    }
    if (!supported) {
      sdp_.remove_media("video");
    } else if (!old_video.empty() && old_video != name) {
      LogInfo("rtsp-app(%p) no match old codec( %s:%s )!", static_cast<void*>(this), old_video.c_str(), name.c_str());
      return false;
    } else {
      usable = true;
      // Taken from the section's first rtpmap. A missing rtpmap gives 0 here, but then the name is
      // "" and the section was already refused.
      const int32_t payload_type = rtpmap.payload_type();
      video_param_sets sets;
      if (name == "h264") {
        // Parameter sets are passed to the converter even when sprop-parameter-sets is absent, in
        // which case they are empty.
        sdp_.get_h264_sprop(sets);
        rtp_server_.decoder().set_h264_payload_type(uint16_t(payload_type));
        rtcp_server_.decoder().set_h264_payload_type(uint16_t(payload_type));
        video_track_.codec = 0;
        converter_.set_h264(payload_type, sets);
      } else {
        sdp_.get_h265_sprop(sets);
        rtp_server_.decoder().set_h265_payload_type(uint16_t(payload_type));
        rtcp_server_.decoder().set_h265_payload_type(uint16_t(payload_type));
        video_track_.codec = 1;
        converter_.set_video_payload(payload_type, Brennick::rtp_kind_h265);
        // The H.265 sets go to the converter only when all three are present.
        if (!sets.vps.empty() && !sets.sps.empty() && !sets.pps.empty()) converter_.set_h265(sets);
      }
      if (publisher_ != nullptr) publisher_->video_codec = video_track_.codec;
      video_track_.control = substr_after(control.values[0], ":", false);
      video_track_.payload_type = payload_type;
      video_track_.ssrc = rtp_server_.decoder().video_clock_ssrc();
    }
  }
  // Refused only when both sections were dropped. Sections dropped earlier stay removed from sdp_.
  if (!usable) {
    LogInfo("rtsp-app(%p) no track to carry!", static_cast<void*>(this));
    return false;
  }
  // The swap:in loop passes the new codecs on to the hub publisher, if one exists.
  codecs_changed_.store(true);
  return true;
}

bool RTSPApplication::start_udp() {
  CAutoLock guard(lock_);
  // A bound port pair is kept across SETUPs, so later calls return true without binding again.
  if (rtp_port_.load() != 0) return true;
  const uint32_t limit = g_general_config.rtp_que;
  rtp_server_.decoder().set_direct_queue_limit(limit);
  rtcp_server_.decoder().set_direct_queue_limit(limit);
  // Ports that could not be bound go back to the pool once the search is
  // over (returned at once, the pool's cursor could hand them out again).
  std::vector<uint16_t> failed;
  // Returns every port that failed to bind, once the search has ended with either outcome.
  auto give_back_failed = [&failed] {
    for (uint16_t port : failed) RTMPManager::instance().free_rtp_port(port);
  };
  while (true) {
    uint16_t port = 0;
    // Up to kMaxBindTries candidates per round. A 0 from the allocator means the pool is
    // exhausted, and the round ends at once.
    for (int tries = 0; tries < kMaxBindTries && port == 0; ++tries) {
      const uint16_t candidate = RTMPManager::instance().alloc_rtp_port();
      if (candidate == 0) break;
      if (rtp_server_.start_on(std::string(), candidate).empty()) {
        port = candidate;
      } else {
        failed.push_back(candidate);
      }
    }
    if (port == 0) {
      LogInfo("rtsp-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
      give_back_failed();
      return false;
    }
    // RTCP must sit on the next port up. If it cannot be bound, the RTP socket is closed, its port
    // joins the failed list and a new round begins.
    const std::wstring error = rtcp_server_.start_on(std::string(), uint16_t(port + 1));
    if (error.empty()) {
      rtp_port_.store(port);
      give_back_failed();
      return true;
    }
    rtp_server_.stop();
    failed.push_back(port);
    std::string text;
    // The bind error is a wide string. It is logged as ASCII, with every non-ASCII character shown
    // as '?'.
    for (wchar_t c : error) text.push_back(c < 0x80 ? char(c) : '?');
    LogInfo("rtsp-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), text.c_str());
  }
}

// Nonzero chooses the UDP drain in swap_loop, zero chooses the interleaved TCP drain.
void RTSPApplication::set_publisher_transport(uint8_t mode) { publisher_udp_.store(mode != 0 ? 1 : 0); }

std::string RTSPApplication::server_port_text() {
  const uint16_t port = rtp_port_.load();
  // Port 30000 gives ";server_port=30000-30001". Before start_udp has bound a pair it gives "0-1".
  return ";server_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
}

void RTSPApplication::add_track_url(const std::string& url) {
  CAutoLock guard(lock_);
  // Duplicate URLs are kept once, so a repeated SETUP does not repeat a track in RTP-Info.
  if (std::find(track_urls_.begin(), track_urls_.end(), url) == track_urls_.end()) track_urls_.push_back(url);
}

std::string RTSPApplication::rtp_info() {
  CAutoLock guard(lock_);
  std::string text;
  for (const std::string& url : track_urls_) {
    if (!text.empty()) text += ", ";
    // Two tracks give "url=A, url=B" in the order of their first SETUP.
    text += "url=" + url;
  }
  return text;
}

std::string RTSPApplication::sdp_text() {
  CAutoLock guard(lock_);
  return sdp_.to_string();
}

void RTSPApplication::build_session_sdp(const std::string& host, bool ipv6) {
  CAutoLock guard(lock_);
  sdp_.build_session(host, ipv6);
}

// ---------------------------------------------------------------- players

void RTSPApplication::add_player(RTSPSession* session) {
  if (session == nullptr) return;
  CAutoLock guard(lock_);
  // A session already registered is left as it is.
  if (std::find(players_.begin(), players_.end(), session) != players_.end()) return;
  session->application = this;
  players_.push_back(session);
}

namespace {
// Only the first record of the session is removed. remove_player_tracks removes all of them.
void erase_first_of(std::deque<rtsp_player_track>& records, const RTSPSession* session) {
  auto it = std::find_if(records.begin(), records.end(),
                         [session](const rtsp_player_track& record) { return record.session == session; });
  if (it != records.end()) records.erase(it);
}

bool track_matches(const rtsp_track& track, const std::string& url) {
  // Substring match of the track's control in the URL. A track with no control, one not announced
  // or already removed, never matches.
  return !track.control.empty() && url.find(track.control) != std::string::npos;
}
}  // namespace

bool RTSPApplication::remove_player(RTSPSession* session) {
  CAutoLock guard(lock_);
  auto it = std::find(players_.begin(), players_.end(), session);
  if (it == players_.end()) return false;
  players_.erase(it);
  // The session's record is also removed from each track, so relay stops sending to it.
  erase_first_of(audio_track_.records, session);
  erase_first_of(video_track_.records, session);
  return true;
}

void RTSPApplication::add_player_track(const rtsp_player_track& record) {
  CAutoLock guard(lock_);
  // A URL matching both controls gets a record on each track.
  if (track_matches(audio_track_, record.track_url)) audio_track_.records.push_back(record);
  if (track_matches(video_track_, record.track_url)) video_track_.records.push_back(record);
}

void RTSPApplication::remove_player_track(const rtsp_player_track& record) {
  CAutoLock guard(lock_);
  if (track_matches(audio_track_, record.track_url)) erase_first_of(audio_track_.records, record.session);
  if (track_matches(video_track_, record.track_url)) erase_first_of(video_track_.records, record.session);
}

void RTSPApplication::start_player(RTSPSession* session) {
  CAutoLock guard(lock_);
  for (rtsp_track* track : {&audio_track_, &video_track_}) {
    for (rtsp_player_track& record : track->records) {
      if (record.session == session) {
        // Video starts at a key frame with its parameter sets: a decoder
        // given a predicted frame first reports errors until the next one.
        if (!record.playing && track == &video_track_) record.waiting_key_frame = kKeyWaitStart;
        // The key-frame wait is armed only on the change from paused or new to playing, so a
        // repeated PLAY does not drop frames again.
        record.playing = 1;
        // Only the first record of this session on each track is started.
        break;
      }
    }
  }
}

void RTSPApplication::pause_player(RTSPSession* session) {
  CAutoLock guard(lock_);
  for (rtsp_track* track : {&audio_track_, &video_track_}) {
    for (rtsp_player_track& record : track->records) {
      // Unlike start_player, every record of the session is paused.
      if (record.session == session) record.playing = 0;
    }
  }
}

void RTSPApplication::remove_player_tracks(RTSPSession* session) {
  CAutoLock guard(lock_);
  for (rtsp_track* track : {&audio_track_, &video_track_}) {
    auto& records = track->records;
    // Removes every record of the session, where remove_player removes one per track.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [session](const rtsp_player_track& record) { return record.session == session; }),
                  records.end());
  }
}

bool RTSPApplication::has_track(const std::string& url) {
  CAutoLock guard(lock_);
  return track_matches(audio_track_, url) || track_matches(video_track_, url);
}

bool RTSPApplication::announced_track(const std::string& url) {
  CAutoLock guard(lock_);
  for (const std::string& control : announced_controls_) {
    // Same substring test as track_matches, but over every announced control, including tracks
    // that were dropped as unusable.
    if (!control.empty() && url.find(control) != std::string::npos) return true;
  }
  return false;
}

void RTSPApplication::add_publisher_rtcp_channel(uint8_t channel) {
  CAutoLock guard(lock_);
  // Interleaved frames on these channels are treated as RTCP by drain_tcp and are never relayed.
  publisher_rtcp_channels_.set(channel);
}

void RTSPApplication::set_publisher_source(const sockaddr_storage& host) {
  // Taken without lock_. Only datagrams from this host are accepted on both ports.
  rtp_server_.set_allowed_source(host);
  rtcp_server_.set_allowed_source(host);
}

std::string RTSPApplication::rtp_info(RTSPSession* player) {
  std::string text;
  {
    CAutoLock guard(lock_);
    // A publisher without a socket is a bridged one, the same test set_publisher uses.
    const bool bridged = publisher_ != nullptr && !publisher_->has_socket();
    for (rtsp_track* track : {&video_track_, &audio_track_}) {
      for (const rtsp_player_track& record : track->records) {
        if (record.session != player) continue;
        // A bridged stream numbers each player's packets itself; a relayed
        // one passes the publisher's numbers on.
        // Relayed video starts with parameter sets numbered just before its
        // key frame, which can be the newest number already relayed.
        uint16_t seq = track->seen ? uint16_t(track->last_seq + (track == &video_track_ ? 0 : 1)) : 0;
        // Bridged video reports the record's fragment counter and bridged audio its single-packet
        // counter.
        if (bridged) seq = track == &video_track_ ? record.context.fragment_seq : record.context.single_seq;
        if (!text.empty()) text += ", ";
        text += "url=" + record.track_url + ";seq=" + std::to_string(seq) +
                ";rtptime=" + std::to_string(track->last_timestamp);
        break;
      }
    }
  }
  // A player with no records on either track gets the plain list of track URLs.
  return text.empty() ? rtp_info() : text;
}

size_t RTSPApplication::player_count() {
  CAutoLock guard(lock_);
  return players_.size();
}

void RTSPApplication::check_idle() {
  CAutoLock guard(lock_);
  // Every session is checked under the stream lock.
  if (publisher_ != nullptr) publisher_->check_idle();
  for (RTSPSession* player : players_) player->check_idle();
}

// ---------------------------------------------------------------- views

int32_t RTSPApplication::audio_codec() {
  CAutoLock guard(lock_);
  return audio_track_.codec;
}
int32_t RTSPApplication::video_codec() {
  CAutoLock guard(lock_);
  return video_track_.codec;
}
int32_t RTSPApplication::audio_payload_type() {
  CAutoLock guard(lock_);
  return audio_track_.payload_type;
}
int32_t RTSPApplication::video_payload_type() {
  CAutoLock guard(lock_);
  return video_track_.payload_type;
}
uint32_t RTSPApplication::audio_ssrc() {
  CAutoLock guard(lock_);
  return audio_track_.ssrc;
}
uint32_t RTSPApplication::video_ssrc() {
  CAutoLock guard(lock_);
  return video_track_.ssrc;
}
std::string RTSPApplication::audio_control() {
  CAutoLock guard(lock_);
  return audio_track_.control;
}
std::string RTSPApplication::video_control() {
  CAutoLock guard(lock_);
  return video_track_.control;
}
audio_info RTSPApplication::audio_description() {
  CAutoLock guard(lock_);
  return audio_;
}
RTSPSession* RTSPApplication::publisher() {
  CAutoLock guard(lock_);
  return publisher_;
}
RTMPBridgeSession* RTSPApplication::internal_publisher() {
  CAutoLock guard(lock_);
  return internal_publisher_;
}

// ---------------------------------------------------------------- swap:in

int RTSPApplication::swap_loop() {
  // Runs on the swap:in thread. The hub publisher is created here once, before any packet is
  // drained.
  pthread_setname_np(pthread_self(), "swap:in");
  create_internal_publisher();
  int idle = 0;
  // Each pass first applies pending codecs, then drains whatever the current transport has queued.
  while (!swap_task_.stop_requested()) {
    apply_internal_codecs();
    const bool handled = publisher_udp_.load() != 0 ? drain_udp() : drain_tcp();
    if (handled) {
      idle = 0;
      continue;
    }
    // Short sleeps first so that a steady stream sees little added delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(idle < kFastIdlePasses ? 1 : 5));
    // With a fast-pass limit of N, a silent stream sleeps 1 ms for N passes and then 5 ms per
    // pass. Any handled packet resets the count.
    if (idle < kFastIdlePasses) ++idle;
  }
  return 0;
}

void RTSPApplication::touch_publisher_locked() {
  // Publisher traffic counts as activity for the idle check.
  if (publisher_ != nullptr) publisher_->last_active.store(Brennick::tick_count());
}

// Relays one publisher packet to the playing records of its track. The SSRC
// is the track's for every player; the publisher's own is put back before
// the packet goes on to the converter, whose receive stream follows it.
// Sequence numbers and timestamps stay the publisher's.
void RTSPApplication::relay_locked(udp_event* packet) {
  if (packet == nullptr || packet->length < 12) return;
  // Payload type from the low seven bits of byte 1, with the marker bit masked off. It is compared
  // with the announced types.
  const int32_t type = packet->data[1] & 0x7F;
  rtsp_track* track = nullptr;
  bool video = false;
  // Video is tested first, so if both tracks announce the same payload type, the packet goes to
  // video.
  if (video_track_.codec != -1 && type == video_track_.payload_type) {
    track = &video_track_;
    video = true;
  } else if (audio_track_.codec != -1 && type == audio_track_.payload_type) {
    track = &audio_track_;
  }
  if (track == nullptr) return;
  // Recorded even when no player listens, because rtp_info reports these values at PLAY.
  track->last_seq = read_seq(*packet);
  track->last_timestamp = read_timestamp(*packet);
  track->seen = true;
  // With no records the SSRC is left untouched.
  if (track->records.empty()) return;
  uint8_t original[4];
  // The publisher's SSRC in bytes 8..11 is saved and then overwritten in place in the one buffer
  // every player is sent.
  std::memcpy(original, packet->data + 8, 4);
  const uint32_t ssrc = track->ssrc;
  const uint8_t rewritten[4] = {uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  std::memcpy(packet->data + 8, rewritten, 4);
  const uint32_t now = Brennick::tick_count();
  const bool h265 = video_track_.codec == 1;
  bool inspected = false;
  key_start start;
  for (rtsp_player_track& record : track->records) {
    if (!record.playing || record.session == nullptr) continue;
    record.session->last_active.store(now);
    if (video && record.waiting_key_frame != kKeyWaitNone) {
      if (!inspected) {
        // The packet is inspected at most once, however many records are waiting.
        start = inspect_packet(*packet, h265);
        inspected = true;
      }
      // A waiting record gets nothing at all until a packet that starts a key frame arrives.
      if (!start.key) continue;
      record.waiting_key_frame = kKeyWaitNone;
      // Without parameter sets in band the player's decoder gets them from
      // the SDP, ahead of the key frame and numbered just before it.
      if (!start.has_parameter_sets) {
        record.context.param_sets = video_param_sets{};
        const bool have = h265 ? sdp_.get_h265_sprop(record.context.param_sets) == 0
                               : sdp_.get_h264_sprop(record.context.param_sets) == 0;
        record.context.ssrc = ssrc;
        record.context.payload_type = uint16_t(type);
        record.context.timestamp = read_timestamp(*packet);
        // The sets go out just before the key frame. The sequence number wraps: seq 0 gives 65535
        // for the parameter packet.
        record.context.fragment_seq = uint16_t(read_seq(*packet) - 1);
        bool fits = false;
        // Only built when the SDP gave sets with an SPS. Otherwise the player gets the key frame
        // alone.
        if (have && !record.context.param_sets.sps.empty()) {
          fits = h265 ? rtsp_build_h265_parameter_packet(record.context, parameter_packet_)
                      : rtp_pack_stap_a(record.context, parameter_packet_) == 0;
        }
        // Sent with the video flag set, ahead of the key packet sent below. The second argument is
        // 0 for a UDP record and 1 for an interleaved one.
        if (fits) send_packet(record, rtsp_record_uses_udp(record) ? 0 : 1, true, parameter_packet_);
      }
    }
    // Sequence number and timestamp stay the publisher's; only the SSRC was changed.
    send_packet(record, rtsp_record_uses_udp(record) ? 0 : 1, video, *packet);
  }
  // Restored after every record has been sent, before the caller hands the packet to the
  // converter.
  std::memcpy(packet->data + 8, original, 4);
}

bool RTSPApplication::drain_udp() {
  bool handled = false;
  while (!swap_task_.stop_requested()) {
    // The loop empties the RTP queue unless a stop is requested. Each packet also releases at most
    // one queued RTCP report.
    udp_event* packet = rtp_server_.decoder().pop_queued();
    if (packet == nullptr) break;
    handled = true;
    {
      CAutoLock guard(lock_);
      touch_publisher_locked();
      relay_locked(packet);
    }
    // Outside lock_: the converter and hub publisher are used only by this thread. The packet must
    // not be touched afterwards.
    input_packet(packet);
    // RTCP from the publisher is not interpreted.
    if (udp_event* report = rtcp_server_.decoder().pop_queued()) rtcp_server_.release_event(report);
  }
  return handled;
}

bool RTSPApplication::drain_tcp() {
  RTSPSession* publisher = nullptr;
  {
    CAutoLock guard(lock_);
    // The pointer is snapshotted because remove_publisher stops this thread before clearing
    // publisher_, so it stays valid for this pass.
    publisher = publisher_;
  }
  if (publisher == nullptr) return false;
  // One interleaved frame per call. The loop calls again at once while frames keep coming.
  RTSPTcpData* frame = publisher->decoder.pop_frame();
  if (frame == nullptr) return false;
  bool rtcp;
  {
    CAutoLock guard(lock_);
    touch_publisher_locked();
    // Channels named with add_publisher_rtcp_channel are RTCP. Other frames of at least 12 bytes
    // are relayed to players.
    rtcp = publisher_rtcp_channels_.test(frame->channel);
    if (!rtcp && frame->packet != nullptr && frame->packet->length >= 12) relay_locked(frame->packet);
  }
  if (rtcp) {
    // The publisher's RTCP is not interpreted, and never taken for media.
    if (udp_event* packet = frame->take_packet()) rtp_server_.release_event(packet);
    // The packet has been taken out first, so deleting the frame does not free the packet a second
    // time.
    delete frame;
    return true;
  }
  udp_event* packet = frame->take_packet();
  if (packet != nullptr) {
    // A packet longer than an event buffer is dropped after relay, and it never reaches the
    // converter.
    if (packet->length > udp_event::capacity) {
      LogInfo("rtsp-app(%p) no suitable rtp(tcp) length!", static_cast<void*>(this));
      rtp_server_.release_event(packet);
    } else {
      input_packet(packet);
    }
  }
  delete frame;
  return true;
}

void RTSPApplication::input_packet(udp_event* packet) {
  if (packet == nullptr) return;
  // The converter takes the packet and returns it through the release callback. Without a hub
  // publisher, or with a packet under 12 bytes, the packet goes straight back to the pool.
  if (internal_publisher_ != nullptr && packet->length >= 12) {
    converter_.input(packet);
    return;
  }
  rtp_server_.release_event(packet);
}
