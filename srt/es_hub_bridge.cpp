// Elementary frames into RTMP messages for the hub.
#include "srt/es_hub_bridge.h"

#include <algorithm>

#include "foundation/config.h"
#include "media/hevc_hvcc.h"

namespace {

// ADTS sampling-frequency indexes 0 to 12 in order; adts_rate gives 0 for any other index, and
// that ends parsing in put_aac.
const uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

uint32_t adts_rate(int index) { return index >= 0 && index < 13 ? kAdtsRates[index] : 0; }

}  // namespace

int64_t es_hub_bridge::extend(int64_t raw) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  // Raw 90 kHz times are 33-bit; higher bits from the demuxer are dropped before extending.
  raw &= kWrap - 1;
  if (!clock_started_) {
    clock_started_ = true;
    clock_last_ = raw;
    return raw;
  }
  // The continuation of the previous time nearest to it: reordered frames
  // and the other medium stay near it, a wrap moves on by one period.
  int64_t value = clock_last_ - (clock_last_ & (kWrap - 1)) + raw;
  if (value - clock_last_ > kWrap / 2)
    value -= kWrap;
  else if (clock_last_ - value > kWrap / 2)
    value += kWrap;
  clock_last_ = value;
  return value;
}

int es_hub_bridge::put_aac(const uint8_t* data, size_t size, int64_t pts_raw) {
  const int64_t pts = extend(pts_raw);
  // Audio that arrives before the first video frame, or while the hub is not ready, is dropped,
  // but it has already passed through extend so the shared clock follows it.
  if (!video_config_sent_ || !sink_.hub_ready()) return 0;
  sink_.hub_set_audio_codec(12);
  const int64_t pes_ms = since_origin_ms(pts);
  size_t pos = 0;
  int64_t index = 0;
  // Each pass takes one ADTS frame. More than 7 bytes must remain for a header. A bad syncword, an
  // unknown rate, or a length below the header size or past the buffer ends the loop, and the rest
  // of the PES is dropped.
  while (size - pos > 7) {
    adts_header header;
    aac_parse_adts_header(data + pos, header);
    const uint32_t rate = adts_rate(header.sampling_frequency_index);
    if (header.syncword != 0xFFF || header.aac_frame_length < 8 || rate == 0) break;
    const size_t header_length = header.protection_absent ? 7 : 9;
    const size_t frame_length = static_cast<size_t>(header.aac_frame_length);
    if (frame_length < header_length || frame_length > size - pos) break;
    // Each AAC frame holds 1024 samples, so frames after the first are offset by index. At 48000
    // Hz, 1024000 / 48000 gives 21 ms (truncated), so the frame at index 2 is stamped pes_ms + 42.
    const int64_t time = 1024000 / rate * index + pes_ms;
    // A frame from before the origin is skipped, but pos and index still advance, so later frames
    // keep their offsets.
    if (time >= 0) {
      // FLV readers take rate, size and channels of AAC from the
      // AudioSpecificConfig; the header fields are fixed at 44 kHz, 16-bit, stereo.
      rtmp_audio_hdr audio;
      audio.sound_format = 10;
      audio.sound_rate = 3;
      audio.sound_size = 1;
      audio.sound_type = 1;
      if (!audio_config_sent_) {
        audio_config_sent_ = true;
        uint8_t config[2];
        // The AudioSpecificConfig comes from the first ADTS header and is sent only once. Its
        // layout is object type = profile + 1, then the 4-bit frequency index, then the channel
        // configuration. For AAC LC (profile 1) at index 4 in stereo, the bytes are 0x12 0x10.
        config[0] = static_cast<uint8_t>(((header.profile + 1) << 3) | (header.sampling_frequency_index >> 1));
        config[1] = static_cast<uint8_t>(((header.sampling_frequency_index & 1) << 7) |
                                         (header.channel_configuration << 3));
        audio.aac_packet_type = 0;
        audio.pts = audio.dts = 0;
        sink_.hub_put_audio(config, 2, audio);
      }
      audio.aac_packet_type = 1;
      audio.pts = audio.dts = time;
      sink_.hub_put_audio(data + pos + header_length, static_cast<uint32_t>(frame_length - header_length), audio);
    }
    pos += frame_length;
    ++index;
  }
  return 0;
}

int es_hub_bridge::put_g711(bool mu_law, const uint8_t* data, size_t size, int64_t pts_raw) {
  const int64_t pts = extend(pts_raw);
  if (!video_config_sent_ || !sink_.hub_ready() || size == 0) return 0;
  const int64_t time = since_origin_ms(pts);
  // Samples from before the origin are dropped. There is no per-frame offset because one call gets
  // one time.
  if (time < 0) return 0;
  sink_.hub_set_audio_codec(mu_law ? 11 : 10);
  rtmp_audio_hdr audio;
  audio.sound_format = mu_law ? 8 : 7;
  audio.sound_rate = 0;
  audio.sound_size = 1;
  audio.sound_type = 0;
  audio.pts = audio.dts = time;
  sink_.hub_put_audio(data, static_cast<uint32_t>(size), audio);
  return 0;
}

int es_hub_bridge::put_video(bool h264, const uint8_t* data, size_t size, int64_t pts_raw, int64_t dts_raw) {
  const int64_t dts = extend(dts_raw);
  // The composition offset is taken modulo 2^33, so a pts that has wrapped while its dts has not
  // still gives a small offset. For example, dts_raw = 2^33 - 10 and pts_raw = 20 give 30 ticks.
  const int64_t pts = dts + ((pts_raw - dts_raw) & ((int64_t{1} << 33) - 1));
  if (!sink_.hub_ready()) return 0;
  sink_.hub_set_video_codec(h264 ? 0 : 1);
  rtmp_video_hdr video;
  video.codec_id = h264 ? 7 : static_cast<uint8_t>(g_rtmp_config.codech265);
  video.frame_type = 2;
  video.packet_type = 1;
  std::string config;
  // The first frame must yield parameter sets. Until one does, -1 is returned and nothing reaches
  // the hub. The frame that succeeds sets the origin, so its dts is 0 and its pts is its
  // composition offset in ms.
  if (!video_config_sent_) {
    const int result =
        h264 ? h264_annexb_to_avcc(data, size, params_, work_) : hevc_annexb_to_avcc(data, size, params_, work_);
    if (result != 0) return -1;
    if (h264)
      h264_build_avcc(params_.sps, params_.pps, config);
    else
      hevc_build_hvcc(params_, config);
    video_config_sent_ = true;
    origin_ = dts;
    video.frame_type = 1;
    video.packet_type = 0;
    video.pts = video.dts = 0;
    sink_.hub_put_video(reinterpret_cast<const uint8_t*>(config.data()), static_cast<uint32_t>(config.size()), video);
    video.packet_type = 1;
    video.pts = since_origin_ms(pts);
    if (!work_.empty())
      sink_.hub_put_video(reinterpret_cast<const uint8_t*>(work_.data()), static_cast<uint32_t>(work_.size()), video);
    return 0;
  }
  // A frame from before the origin (a reordered or restarted stream) is
  // stamped at the origin rather than wrapping to a time far in the future.
  video.dts = std::max<int64_t>(0, since_origin_ms(dts));
  video.pts = std::max<int64_t>(video.dts, since_origin_ms(pts));
  // A result of 0 sends a fresh sequence header from the current parameter sets, then the frame
  // marked as key. A result of 1 marks only the frame as key. Any other result leaves it an inter
  // frame (frame_type 2).
  const int result = annexb_to_avcc_update_params(h264, data, size, params_, work_);
  if (result == 0) {
    if (h264)
      h264_build_avcc(params_.sps, params_.pps, config);
    else
      hevc_build_hvcc(params_, config);
    video.frame_type = 1;
    video.packet_type = 0;
    if (!config.empty())
      sink_.hub_put_video(reinterpret_cast<const uint8_t*>(config.data()), static_cast<uint32_t>(config.size()),
                          video);
    video.packet_type = 1;
  } else if (result == 1) {
    video.frame_type = 1;
  }
  // work_ holds the frame in length-prefixed form as the conversion left it; an empty result sends
  // nothing.
  if (!work_.empty())
    sink_.hub_put_video(reinterpret_cast<const uint8_t*>(work_.data()), static_cast<uint32_t>(work_.size()), video);
  return 0;
}
