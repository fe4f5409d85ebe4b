// HLS stream output: FLV messages to MPEG-TS and segment cuts.
#include "http/hls_output.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/config.h"
#include "foundation/string_util.h"
#include "media/hevc_hvcc.h"

namespace {

// Largest audio payload muxed. An AAC payload of this size plus its 7-byte ADTS header (2055
// bytes) must fit in kAudioWorkBuffer.
constexpr size_t kMaxAudioPayload = 2048;
constexpr size_t kAudioWorkBuffer = 2060;
constexpr int kFlagKeyWithAud = TS_MUX_FLAG_KEY_FRAME | TS_MUX_FLAG_HAS_AUD;

// Access unit delimiters that write_video puts at the front of each key frame, chosen by
// video_codec.
const uint8_t kH264Aud[] = {0, 0, 0, 1, 0x09, 0xF0};
const uint8_t kH265Aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

// Besides hvc1, the configured codech265 id counts as H.265 only when it is neither 0 nor 7. A
// configured 0 or 7 therefore never turns H.264 messages into H.265 ones.
bool is_h265_codec(int32_t codec) {
  return codec == kFourccHvc1 || (codec != 0 && codec != 7 && codec == static_cast<int32_t>(g_rtmp_config.codech265));
}

// Absolute difference without unsigned wrap-around.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

HTTPHls::HTTPHls(const stream_output_param& param) : owner_has_video(param.has_video) {
  maker = std::make_shared<HlsMakerImp>(param.rec_path_index, param.record, param.url);
  // The muxer is created only when the packet buffer exists. Without it mux stays null, and
  // add_track and both writers do nothing.
  ts_buffer = new (std::nothrow) uint8_t[kTsBufferSize];
  const ts_mux_callbacks callbacks = {&HTTPHls::ts_alloc, &HTTPHls::ts_free, &HTTPHls::ts_write};
  if (ts_buffer) mux = ts_mux_create(&callbacks, this);
}

HTTPHls::~HTTPHls() {
  if (mux) ts_mux_destroy(mux);
  mux = nullptr;
  maker.reset();
  delete[] ts_buffer;
  ts_buffer = nullptr;
}

void* HTTPHls::ts_alloc(void* user, size_t bytes) {
  auto* self = static_cast<HTTPHls*>(user);
  // Hands out the next free packet slot in ts_buffer, where the muxer builds the packet in place.
  // It refuses requests bigger than one packet, or when one more packet would not fit.
  if (bytes > TS_PACKET_SIZE || self->ts_pending + TS_PACKET_SIZE > kTsBufferSize) return nullptr;
  return self->ts_buffer + self->ts_pending;
}

void HTTPHls::ts_free(void*, void*) {}

// The data pointer is ignored because the packet already sits in the slot ts_alloc gave out.
// Writing only commits that slot, and a full buffer is passed on at once.
int HTTPHls::ts_write(void* user, const void*, size_t) {
  auto* self = static_cast<HTTPHls*>(user);
  self->ts_pending += TS_PACKET_SIZE;
  if (self->ts_pending >= kTsBufferSize) self->flush_pending();
  return 0;
}

void HTTPHls::flush_pending() {
  if (ts_pending > 0 && maker) maker->write_ts(ts_buffer, static_cast<size_t>(ts_pending));
  // The count is cleared even without a maker, so the buffer is reused rather than filling up.
  ts_pending = 0;
}

// owner_has_video is a callable; when it is empty the stream counts as having no video.
bool HTTPHls::stream_has_video() const { return owner_has_video && owner_has_video(); }

std::string HTTPHls::url() {
  // The text is cached once built. It is built only when the maker's folder lies strictly inside
  // livepath, from the part after livepath; otherwise it stays empty and is tried again on the
  // next call.
  if (!url_text.empty() || !maker) return url_text;
  const std::wstring dir = maker->dir();
  const std::wstring& root = g_http_config.livepath;
  if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0) return url_text;
  url_text = makeHttpUrl(g_http_config.ssl, wideToUtf8(dir.substr(root.size())), "/" + maker->app_name()) + ".m3u8";
  return url_text;
}

std::string HTTPHls::describe(bool with_rec) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
  std::string text = std::string("http-hls(obj: ") + address + ", url: " + url();
  if (with_rec) text += std::string(", rec: ") + (maker && maker->records() ? "yes" : "no");
  return text + ")";
}

// Internal codec ids: 0 h264, 1 h265, 10 pcma, 11 pcmu, 12 aac. The result is always 0; a failure
// shows only as the track staying negative.
int HTTPHls::add_track(int32_t codec) {
  int stream_type = 0;
  bool video = false;
  const char* name = "";
  switch (codec) {
    case 0: stream_type = TS_STREAM_H264, video = true, name = "h264"; break;
    case 1: stream_type = TS_STREAM_H265, video = true, name = "h265"; break;
    case 10: stream_type = TS_STREAM_G711A, name = "pcma"; break;
    case 11: stream_type = TS_STREAM_G711U, name = "pcmu"; break;
    case 12: stream_type = TS_STREAM_AAC, name = "aac"; break;
    default:
      LogInfo("%s ignore add track", describe(false).c_str());
      return 0;
  }
  int32_t& track = video ? video_track : audio_track;
  // A kind of track is added once: later calls for video or audio are refused, even for a
  // different codec.
  if (track >= 0 || !mux) {
    LogInfo("%s add %s track failed", describe(false).c_str(), name);
    return 0;
  }
  track = ts_mux_add_stream(mux, stream_type);
  if (track < 0) LogInfo("%s add %s track failed", describe(false).c_str(), name);
  return 0;
}

int HTTPHls::set_audio_format(uint32_t sound_format) {
  // Maps the FLV sound formats 7, 8 and 10 onto the ids add_track knows. Any other format leaves
  // audio_codec at -1, so write_audio returns -1.
  switch (sound_format) {
    case 7: audio_codec = 10; break;
    case 8: audio_codec = 11; break;
    case 10: audio_codec = 12; break;
    default:
      audio_codec = -1;
      LogInfo("%s - bad pcm header", describe(false).c_str());
      return -1;
  }
  if (audio_track < 0) add_track(audio_codec);
  audio_header_seen = true;
  return 0;
}

int HTTPHls::on_aac_header(const std::string& message) {
  if (message.size() < 4) {
    audio_codec = -1;
    LogInfo("%s bad aac header", describe(false).c_str());
    return -1;
  }
  // The two configuration bytes after the tag's first two bytes become the ADTS template that
  // write_audio copies for every frame.
  aac_adts_from_config(reinterpret_cast<const uint8_t*>(message.data()) + 2, 2, adts);
  audio_codec = 12;
  if (audio_track < 0) add_track(audio_codec);
  audio_header_seen = true;
  return 0;
}

int HTTPHls::on_video_header(uint32_t codec, const std::string& data) {
  const int32_t id = static_cast<int32_t>(codec);
  if (id == 7) {
    video_param_sets sets;
    int length_size = 0;
    if (h264_parse_avc_seq_header(data, length_size, sets) != 0) {
      // On any bad header, parameter_sets is cleared and video_codec becomes -1. write_video then
      // refuses every frame with -1 until a good header arrives.
      parameter_sets.clear();
      video_codec = -1;
      log_limit.log("%s - bad sps_pps(bad format)", describe(false).c_str());
      return -1;
    }
    nal_length_size = length_size;
    parameter_sets = sets.h264_annexb();
    video_codec = 0;
  } else if (is_h265_codec(id)) {
    hvcc_record record;
    video_param_sets sets;
    if (hevc_parse_hevc_seq_header(data, record, sets) != 0) {
      parameter_sets.clear();
      video_codec = -1;
      log_limit.log("%s - bad sps_pps_vps(bad format)", describe(false).c_str());
      return -1;
    }
    // The low two bits plus one, e.g. a field of 3 gives 4-byte NAL lengths.
    nal_length_size = (record.lengthSizeMinusOne & 3) + 1;
    if (record.width <= 0 || record.height <= 0) {
      parameter_sets.clear();
      video_codec = -1;
      log_limit.log("%s - bad sps_pps_vps(width & height)", describe(false).c_str());
      return -1;
    }
    parameter_sets = sets.h265_annexb();
    video_codec = 1;
  } else {
    parameter_sets.clear();
    video_codec = -1;
    log_limit.log("%s - bad sps_pps(codec)", describe(false).c_str());
    return -1;
  }
  if (video_track < 0) add_track(video_codec);
  video_header_seen = true;
  return 0;
}

// -1 leaves a codec as it is. A changed codec is recorded, but add_track refuses a second track of
// the same kind, so the existing track keeps being used.
int HTTPHls::set_codecs(int32_t audio, int32_t video) {
  if (audio != -1 && audio != audio_codec) {
    audio_codec = audio;
    add_track(audio);
  }
  if (video != -1 && video != video_codec) {
    video_codec = video;
    add_track(video);
  }
  return 0;
}

// Only the header state is forgotten; the tracks, the muxer and the maker stay.
void HTTPHls::reset() {
  audio_header_seen = false;
  video_header_seen = false;
  audio_codec = -1;
  video_codec = -1;
  parameter_sets.clear();
}

void HTTPHls::cut_if_due(uint64_t ts) {
  if (!maker) return;
  const uint64_t start = maker->segment_start_ms();
  const uint64_t d = distance(ts, start);
  // Cuts when ts is at least the target duration past the segment start, or when no segment exists
  // yet. Example: start 10000, target 6000, ts 16000 gives d 6000 and a cut. A timestamp before
  // the start never cuts by duration.
  if ((ts >= start && d >= maker->target_duration_ms()) || !maker->has_segment()) {
    maker->new_segment(ts, d);
    // Every segment must be decodable on its own: it opens with the tables.
    ts_mux_force_tables(mux);
  }
}

int HTTPHls::write_audio(const SharedBuffer& message) {
  uint8_t work[kAudioWorkBuffer];
  const uint8_t* payload = nullptr;
  size_t bytes = 0;
  // PCM drops the one-byte tag header. AAC drops two bytes and prepends a 7-byte ADTS header: a
  // 300-byte message gives 298 payload bytes and a frame length of 305.
  if (audio_codec == 10 || audio_codec == 11) {
    if (message.length < 1) return 0;
    payload = message.data + 1;
    bytes = message.length - 1;
  } else if (audio_codec == 12) {
    // A sequence header is configuration, not a frame: muxed it would be a
    // corrupt ADTS frame for the players.
    if (message.length < 2 || message.data[1] == 0) return 0;
    bytes = message.length - 2;
    if (bytes == 0 || bytes > kMaxAudioPayload) return 0;
    adts_header header = adts;
    header.aac_frame_length = static_cast<int32_t>(bytes + 7);
    aac_write_adts_header(header, work);
    std::memcpy(work + 7, message.data + 2, bytes);
    payload = work;
    bytes += 7;
  } else {
    return -1;
  }
  // Frames with timestamp 0 are dropped.
  if (message.timestamp == 0 || bytes == 0 || bytes > kMaxAudioPayload + 7) return 0;
  if (!mux) return 0;
  // Milliseconds to 90 kHz ticks: 40 ms gives 3600.
  const int64_t time = static_cast<int64_t>(message.timestamp) * 90;
  // Audio decides the cuts only when the owner reports video support but this stream has none;
  // otherwise key frames decide them.
  if (owner_has_video && !stream_has_video()) cut_if_due(message.timestamp);
  ts_mux_input(mux, audio_track, 0, time, time, payload, bytes);
  // Flushing after each frame hands its packets to the current segment before a later cut can open
  // a new one.
  flush_pending();
  return 0;
}

// Refusals: -1 no valid video header, -2 a codec not handled, -3 an empty message or bad data
// offset, -4 codec 0, -5 frame type 5 or AV1/VP9.
int HTTPHls::write_video(const SharedBuffer& message) {
  if (video_codec != 0 && video_codec != 1) return -1;
  if (message.length == 0) return -3;
  const int32_t codec = message.video_codec();
  const bool other_fourcc = codec == kFourccAv01 || codec == kFourccVp09;
  if (codec != 7 && !is_h265_codec(codec) && !other_fourcc) return -2;
  const int32_t offset = message.video_data_offset();
  if (offset < 0 || static_cast<uint32_t>(offset) >= message.length) return -3;
  if (codec == 0) return -4;
  if (message.frame_type() == 5 || other_fourcc) return -5;
  if (message.is_sequence_header()) {
    // A repeated sequence header only refreshes the H.264 NAL length size, from the low two bits
    // of byte 9 plus one.
    if (video_codec == 0 && message.length > 9) nal_length_size = (message.data[9] & 3) + 1;
    return 0;
  }
  frame_buffer.clear();
  const bool key = message.frame_type() == 1;
  const int flags = key ? kFlagKeyWithAud : 0;
  const int64_t dts = static_cast<int64_t>(message.timestamp) * 90;
  // pts comes from the presentation time and dts from the timestamp, both scaled to 90 kHz.
  const int64_t pts = static_cast<int64_t>(message.presentation_time()) * 90;
  if (key) {
    if (video_codec == 0)
      frame_buffer.append(reinterpret_cast<const char*>(kH264Aud), sizeof kH264Aud);
    else
      frame_buffer.append(reinterpret_cast<const char*>(kH265Aud), sizeof kH265Aud);
  }
  if (!mux) return 0;
  if (!message.avcc_to_annexb(nal_length_size, parameter_sets, frame_buffer)) return 0;
  // The cut comes before the key frame is muxed, so every segment begins with a key frame that is
  // led by its delimiter.
  if (key) cut_if_due(message.timestamp);
  ts_mux_input(mux, video_track, flags, pts, dts, frame_buffer.data(), frame_buffer.size());
  flush_pending();
  return 0;
}
