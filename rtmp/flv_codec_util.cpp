// FLV and RTMP metadata helpers.
#include "rtmp/flv_codec_util.h"

#include <cmath>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "rtmp/media_buffer.h"

// Bit 1 selects 16 bits over 8, bit 0 stereo over mono, and bits 2-3 index kRates: flags 0x0F give
// 16 bits, 2 channels and kRates[3].
int flv_parse_sound_flags(uint8_t flags, audio_info& info) {
  static const uint32_t kRates[4] = {5512, 11025, 22050, 44100};
  info.bits = (flags & 0x02) ? 16 : 8;
  info.channels = static_cast<uint8_t>((flags & 0x01) + 1);
  info.sample_rate = kRates[(flags >> 2) & 0x03];
  return 0;
}

std::string flv_audio_codec_name(uint32_t id) {
  static const char* const kNames[18] = {
      "linear_pcm_pe", "ad_pcm",   "mp3",      "linear_pcm_le", "nellymoser_16k", "nellymoser_8k",
      "nellymoser",    "g711_alaw", "g711_ulaw", "reserved",      "aac",            "speex",
      "reserved",      "reserved", "mp3_8k",   "device_ss",     "reserved",       "disabled"};
  // The table is indexed by id directly; any id of 18 or more gives "unknown".
  return id < 18 ? kNames[id] : "unknown";
}

std::string flv_video_codec_name(uint32_t id) {
  static const char* const kNames[10] = {"reserved", "reserved", "h263", "screen",  "vp6",
                                         "vp6_wac",  "screen_v2", "h264", "disable", "reserved"};
  // Ids 0-9 come from the table. Larger ids are compared as signed FourCC constants and then with
  // the configured codech265 id, so a configured id below 10 is never reached here.
  if (id < 10) return kNames[id];
  const int32_t value = static_cast<int32_t>(id);
  if (value == kFourccAv01) return "av1";
  if (value == kFourccHvc1) return "h265";
  if (value == kFourccVp09) return "vp9";
  if (id == g_rtmp_config.codech265) return "h265";
  return "unknown";
}

int32_t amf_codec_id(const AMFObject& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return -1;
  const AMFValue& value = it->second;
  // Only "avc1" and "mp4a" are recognized, whatever the key: "mp4a" under videocodecid still gives
  // 12.
  if (value.kind() == AMF_STRING) {
    const std::string& text = *value.string_ptr();
    if (text == "avc1") return 0;
    if (text == "mp4a") return 12;
    return -1;
  }
  double number;
  if (value.kind() == AMF_NUMBER)
    number = value.as_number();
  else if (value.kind() == AMF_INTEGER)
    number = value.as_integer();
  else
    return -1;
  // A peer's number may be NaN or huge; truncate only what fits.
  if (!std::isfinite(number) || number < -2147483648.0 || number > 4294967295.0) return -1;
  // Truncates toward zero, so 7.9 maps like 7.
  const int64_t id = static_cast<int64_t>(number);
  // For videocodecid, 7 maps to 0 and the configured H.265 id to 1. Any other key takes the audio
  // mapping: 7 to 10, 8 to 11, 10 to 12.
  if (key == "videocodecid") {
    if (id == 7) return 0;
    if (id == static_cast<int64_t>(g_rtmp_config.codech265)) return 1;
    return -1;
  }
  switch (id) {
    case 7:
      return 10;
    case 8:
      return 11;
    case 10:
      return 12;
    default:
      return -1;
  }
}

uint8_t metadata_codec(const AMFObject& metadata, const std::string& key) {
  int32_t id = amf_codec_id(metadata, key);
  // Every negative result, meaning not found or unrecognized, becomes 255.
  return id < 0 ? 255 : static_cast<uint8_t>(id);
}

std::wstring record_dir_path(int32_t index, const StreamUrl& url) {
  std::wstring base;
  // -1 uses getRecordDir unchanged; other indexes must name an entry of recparallel, and any other
  // value gives an empty path.
  if (index == -1) {
    base = getRecordDir();
  } else if (index >= 0 && static_cast<size_t>(index) < g_http_config.recparallel.size()) {
    base = g_http_config.recparallel[static_cast<size_t>(index)];
    // A separator is added only when the configured path lacks one, so the host joins it as a
    // subfolder.
    if (!base.empty() && base.back() != L'/' && base.back() != L'\\') base += L'/';
  } else {
    return std::wstring();
  }
  // Host and stream come from the peer and become folder names.
  const std::string host = url.host();
  // Refused before any folder is created.
  if (!is_safe_path_name(host) || !is_safe_path_name(url.stream)) return std::wstring();
  // The date comes from wall-clock milliseconds truncated to whole seconds, in local time.
  const time_t seconds = static_cast<time_t>(Brennick::wall_clock_ms() / 1000);
  struct tm local {};
  char date[128] = {};
  // If either the local time conversion or the formatting fails, the result is empty.
  if (!localtime_r(&seconds, &local) || !std::strftime(date, sizeof date, "%Y-%m-%d", &local)) return std::wstring();
  std::wstring path = base + narrowToWide(host) + L"/" + narrowToWide(url.stream) + L"/" + narrowToWide(date);
  // The path is returned only when createDirectory reports success.
  return createDirectory(path) ? path : std::wstring();
}
