// Text forms of the audio and video descriptions.
#include "media/stream_records.h"

// The text field is used as given, so a record filled on the RTP/SDP side prints its
// AudioSpecificConfig here; the uint8_t fields go through int, so they print as numbers.
std::string audio_info::describe(bool compact) const {
  std::string rate = std::to_string(sample_rate);
  std::string chan = std::to_string(channels);
  std::string bit = std::to_string(bits);
  if (compact) return text + " sample:" + rate + " channel:" + chan + " bit:" + bit;
  return "audio codec: " + text + ", sample: " + rate + ", channel: " + chan + ", bit: " + bit;
}

// Width and height join as WxH, so 1280 and 720 give 1280x720; unset fields print as 0.
std::string video_info::describe(bool compact) const {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string rate = std::to_string(fps);
  if (compact) return codec + " size:" + size + " fps:" + rate;
  return "video codec: " + codec + ", size: " + size + ", fps: " + rate;
}
