// The SRT output of hub streams.
#include "srt/srt_hub_output.h"

#include <new>

#include "foundation/config.h"
#include "rtmp/rtmp_application.h"
#include "srt/srt_manager.h"
#include "srt/srt_session.h"

namespace {

// Metadata code 255 (unknown) becomes -1, and every other code passes through unchanged; for
// example, AAC's 12 stays 12.
int32_t codec_of(uint8_t code) { return code == 255 ? -1 : static_cast<int32_t>(code); }

}  // namespace

// The nothrow allocation may leave session_ null; the three getters below check for that, and
// new_srt_hub_output deletes such an output before it can be used.
SRTHubOutput::SRTHubOutput(const StreamUrl& url, void* owner) : session_(new (std::nothrow) SRTSession(url, owner)) {}

SRTHubOutput::~SRTHubOutput() = default;

std::string SRTHubOutput::get_url() { return session_ ? session_->get_url() : std::string(); }

std::string SRTHubOutput::describe() { return session_ ? session_->description() : std::string(); }

size_t SRTHubOutput::player_count() { return session_ ? session_->player_count() : 0; }

// This and the other sink methods dereference session_ unchecked; they rely on the factory having
// returned only outputs whose session exists.
void SRTHubOutput::set_codecs(uint8_t audio, uint8_t video) { session_->set_codec(codec_of(audio), codec_of(video)); }

bool SRTHubOutput::audio_ready() { return session_->audio_ready(); }

bool SRTHubOutput::video_ready() { return session_->video_ready(); }

void SRTHubOutput::init_aac(const std::string& header) {
  session_->init_audio(reinterpret_cast<const uint8_t*>(header.data()), header.size());
}

void SRTHubOutput::init_video(uint32_t codec, const std::string& header) {
  session_->init_video(static_cast<int32_t>(codec), reinterpret_cast<const uint8_t*>(header.data()), header.size());
}

void SRTHubOutput::write_audio(SharedBuffer* message) {
  if (message) session_->write_audio(*message);
}

void SRTHubOutput::write_video(SharedBuffer* message) {
  if (message) session_->write_video(*message);
}

hub_bridge* new_srt_hub_output(RTMPApplication& application, const StreamUrl& url, hub_media_output* delivery) {
  SRTManager& manager = SRTManager::instance();
  if (!manager.running()) return nullptr;
  auto* output = new (std::nothrow) SRTHubOutput(url, &application);
  if (!output) return nullptr;
  // Registration fails for a session without a muxer or a key that already has a publisher;
  // deleting the output then deletes its session through the unique_ptr.
  if (!output->session() || !output->session()->has_muxer() || !manager.add_publisher(output->session())) {
    delete output;
    return nullptr;
  }
  // Only a delivery that is an RTMPSwapFwd gets this output as its SRT target.
  if (auto* swap = dynamic_cast<RTMPSwapFwd*>(delivery)) swap->set_srt_target(output);
  return output;
}

void install_srt_hub_output() {
  hub_output_factories factories = hub_outputs();
  // The bridge delivery is installed first, and the factories are read again so that the later
  // store keeps its entry.
  if (!factories.new_swap_fwd) {
    install_bridge_delivery();
    factories = hub_outputs();
  }
  // An already installed SRT factory is kept, so repeated calls change nothing.
  if (factories.new_srt_bridge) return;
  factories.new_srt_bridge = &new_srt_hub_output;
  set_hub_output_factories(factories);
}
