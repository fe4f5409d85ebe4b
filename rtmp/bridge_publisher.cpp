// Internal publisher of bridged sources.
#include "rtmp/bridge_publisher.h"

#include <cstdio>
#include <functional>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"

// Both ticks start at construction; uptime_text counts from creation_tick.
RTMPBridgeSession::RTMPBridgeSession() : creation_tick(Brennick::tick_count()), last_active(Brennick::tick_count()) {}

// A published session leaves the registry before it is freed, so the stream is not left with this
// object as its publisher.
RTMPBridgeSession::~RTMPBridgeSession() {
  if (published_) unpublish();
}

// The short form keeps the shape of a socket session's prefix, with "sock: 0" because there is no
// socket. The detail form adds the URL, the source kind with its text when it has any, and the
// largest message size.
std::string RTMPBridgeSession::describe(std::string& text, bool detail) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(this));
  text = rtmp_role_name(role) + "(obj: " + address;
  if (!detail) {
    text += ", ip: " + source.text + ", sock: 0)";
  } else {
    std::string type = stream_source_name(source);
    if (!source.text.empty()) type += " " + source.text;
    text += ", url: " + stream_url() + ", type: " + type + ", max frame: " + std::to_string(max_message) + ")";
  }
  return text;
}

std::string RTMPBridgeSession::uptime_text() const {
  return rtmp_duration_text(Brennick::tick_count() - creation_tick);
}

// app_url and stream_name make up stream_url() as "app_url/stream_name"; record is set only when
// the URL's application is kRecordAppName.
void RTMPBridgeSession::set_source(const stream_source& from, const StreamUrl& url) {
  source = from;
  record = url.app == kRecordAppName;
  app_url = url.rtmpAppUrl();
  stream_name = url.stream;
}

// A second call returns kAdmitOk without registering again. The URL is kept so that unpublish
// removes the same entry even if set_source runs again later.
int RTMPBridgeSession::publish() {
  if (published_) return kAdmitOk;
  const std::string url = stream_url();
  const int result = rtmp_admit_publisher(url, this, false);
  if (result != kAdmitOk) return result;
  published_ = true;
  registered_url_ = url;
  // If no application is found, put_frame refuses every frame.
  application_ref_ = RTMPManager::instance().find_application(url);
  // Codecs set before publishing reach the stream now.
  refresh_metadata();
  return kAdmitOk;
}

// The flag is cleared first, so a second call does nothing. Once the reference is dropped,
// put_frame returns false.
void RTMPBridgeSession::unpublish() {
  if (!published_) return;
  published_ = false;
  RTMPManager::instance().delete_publisher(registered_url_, this);
  application_ref_.reset();
}

void RTMPBridgeSession::refresh_metadata() {
  if (RTMPApplication* app = application()) app->on_metadata();
}

// Bridge codec numbers map to FLV sound formats: 12 gives 10 (AAC), 10 gives 7 and 11 gives 8. For
// example, set_audio_codec(12) stores audiocodecid 10. Any other number returns before audio_codec
// changes.
void RTMPBridgeSession::set_audio_codec(int32_t codec) {
  if (codec == audio_codec) return;
  double id;
  switch (codec) {
    case 12:
      id = 10;
      break;
    case 10:
      id = 7;
      break;
    case 11:
      id = 8;
      break;
    default:
      return;
  }
  RTMPApplication* app = application();
  if (app) {
    // The fan-out reads the publisher's metadata under the stream's lock.
    CAutoLock guard(app->subscriber_lock);
    metadata["audiocodecid"] = AMFValue::number(id);
  } else {
    metadata["audiocodecid"] = AMFValue::number(id);
  }
  audio_codec = codec;
  refresh_metadata();
}

void RTMPBridgeSession::set_video_codec(int32_t codec) {
  if (codec == video_codec) return;
  double id;
  // 0 maps to FLV id 7; 1 maps to the configured rtmp codech265 id.
  if (codec == 0)
    id = 7;
  else if (codec == 1)
    id = g_rtmp_config.codech265;
  else
    return;
  RTMPApplication* app = application();
  if (app) {
    CAutoLock guard(app->subscriber_lock);
    metadata["videocodecid"] = AMFValue::number(id);
  } else {
    metadata["videocodecid"] = AMFValue::number(id);
  }
  video_codec = codec;
  refresh_metadata();
}

bool RTMPBridgeSession::put_frame(uint8_t type, uint32_t header_size, uint32_t n, int64_t dts,
                                  const std::function<bool(SharedBuffer&)>& write) {
  // Before publish, and after unpublish, there is no pool to build in.
  if (!application_ref_) return false;
  // A frame larger than a message may be is no frame at all.
  if (n > g_rtmp_config.maxsize || n > UINT32_MAX - header_size) return false;
  const uint32_t size = n + header_size;
  SharedBufferCache& pool = application_ref_->buffer_cache;
  SharedBuffer* buffer = pool.get(size);
  if (!buffer) return false;
  buffer->state = kBufferMedia;
  buffer->type = type;
  // RTMP timestamps are 32 bits wide, so the dts is truncated.
  buffer->timestamp = static_cast<uint32_t>(dts);
  // On failure the buffer goes back to the stream's pool and the frame is dropped. last_active
  // moves only for frames that are handed on.
  if (!buffer->reserve(size) || !write(*buffer)) {
    pool.put(buffer);
    return false;
  }
  last_active = Brennick::tick_count();
  feed_media(buffer);
  return true;
}

bool RTMPBridgeSession::put_audio(const uint8_t* data, uint32_t n, const rtmp_audio_hdr& hdr) {
  uint32_t header_size;
  // AAC needs 2 header bytes (the format byte and the packet type), G.711 needs one. The message
  // type is 8.
  if (hdr.sound_format == 10)
    header_size = 2;
  else if (hdr.sound_format == 7 || hdr.sound_format == 8)
    header_size = 1;
  else
    return false;
  return put_frame(8, header_size, n, hdr.dts,
                   [&](SharedBuffer& buffer) { return buffer.put_audio_tag(hdr, data, n); });
}

bool RTMPBridgeSession::put_video(const uint8_t* data, uint32_t n, const rtmp_video_hdr& hdr) {
  // Video always takes a 5-byte tag header, and the message type is 9.
  return put_frame(9, 5, n, hdr.dts, [&](SharedBuffer& buffer) { return buffer.put_video_tag(hdr, data, n); });
}
