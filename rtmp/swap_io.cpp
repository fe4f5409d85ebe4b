// Recording and segment output swap of a stream.
#include "rtmp/swap_io.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "media/codec_config.h"
#include "media/fmp4_mux.h"
#include "media/hevc_hvcc.h"
#include "rtmp/flv_codec_util.h"
#include "rtmp/rtmp_application.h"

namespace {

// Sentinel sound format for no audio track in the recording; the real formats handled here are 7,
// 8 (G.711) and 10 (AAC).
constexpr int32_t kNoAudio = 17;
// Sentinel codec for no video track in the recording; the H.264 path checks codec 7.
constexpr int32_t kNoVideo = 8;
// A flush is logged as slow only if it took longer than this many milliseconds and also handled
// more than ioshrink messages.
constexpr uint32_t kSlowBatchMs = 320;

// A function-local static, so every swap shares one set of hooks, and they exist before any
// installer or reader runs.
swap_io_services& services() {
  static swap_io_services instance;
  return instance;
}

// Plain or SSL HTTP both count as the service being on. HLS, DASH and recording all depend on it.
bool http_service_enabled() { return g_http_config.enable || g_http_config.ssl; }

// Gives the local time as HH-MM-SS, for example 14:05:09 becomes "14-05-09". It returns empty if
// the conversion or the formatting fails.
std::wstring local_time_name() {
  const time_t seconds = static_cast<time_t>(Brennick::wall_clock_ms() / 1000);
  struct tm local {};
  char text[128] = {};
  if (!localtime_r(&seconds, &local) || !std::strftime(text, sizeof text, "%H-%M-%S", &local)) return std::wstring();
  return narrowToWide(text);
}

// Uses a non-throwing allocation, so running out of memory returns null. The swap is fully opened
// before the hub ever sees it.
hub_media_output* new_swap_io(RTMPApplication& application, const StreamUrl& url) {
  auto* swap = new (std::nothrow) RTMPSwapIo();
  if (!swap) return nullptr;
  stream_output_param param;
  param.url = url;
  param.owner = &application;
  // Called by the application under its subscriber lock, so the publisher
  // and the URL are read as they stand.
  param.record = application.publisher && application.publisher->record;
  swap->open(param, application.describe(), application.url);
  return swap;
}

}  // namespace

// Replaces all five hooks at once.
void set_swap_io_services(const swap_io_services& installed) { services() = installed; }
const swap_io_services& swap_io_hooks() { return services(); }

// Changes only the swap entry of the current factory set, so any other installed factories are
// kept.
void install_swap_io() {
  hub_output_factories factories = hub_outputs();
  factories.new_swap_io = &new_swap_io;
  set_hub_output_factories(factories);
}

// Bytes are summed as signed 8-bit values, so bytes above 0x7F subtract. For example, "ab" gives
// 97+98=195, while a byte 0xC3 adds -61.
int32_t stream_name_sum(const std::string& stream) {
  int32_t sum = 0;
  for (char c : stream) sum += static_cast<int8_t>(c);
  return std::abs(sum);
}

// For example, "ab" with 4 record paths gives 195 % 4 = 3. The same name always maps to the same
// path.
int32_t record_path_index(const std::string& stream, size_t path_count) {
  if (path_count == 0) return -1;
  return static_cast<int32_t>(static_cast<size_t>(stream_name_sum(stream)) % path_count);
}

RTMPSwapIo::RTMPSwapIo() {
  kind = kSwapIo;
  io_lock_.Init();
}

// Leaves the flush thread first, so no flush_io is running while the queue, the recording file and
// the writers are torn down.
RTMPSwapIo::~RTMPSwapIo() {
  if (registered_ && services().remove_swap_io) services().remove_swap_io(this);
  registered_ = false;
  discard_pending();
  CAutoLock guard(io_lock_);
  if (recording_) close_record_file();
  recording_ = false;
  delete hls_;
  hls_ = nullptr;
  delete dash_;
  dash_ = nullptr;
}

// The index is written back into param before the writers are built from param, so they use the
// same record path as the recording.
void RTMPSwapIo::open(stream_output_param& param, const std::string& owner_name, const std::string& owner_url) {
  CAutoLock guard(io_lock_);
  path_index = record_path_index(param.url.stream, g_http_config.recparallel.size());
  param.rec_path_index = path_index;
  url_ = param.url;
  owner_ = param.owner;
  owner_url_ = owner_url;
  // The writers run on the http:task thread: they read the swap's own flag,
  // never the application's fields.
  param.has_video = [this] { return has_video_.load(std::memory_order_relaxed); };

  set_policy(owner_name + " io swap", g_http_config.ioshrink);
  restart();

  const swap_io_services& hooks = services();
  // An HLS writer is made only if it is configured, not already present, the service is on, and
  // the hook is installed. A null result is only logged.
  if (g_rtmp_config.hashls && !hls_ && http_service_enabled() && hooks.new_hls) {
    hls_ = hooks.new_hls(param);
    if (hls_)
      LogInfo("%s add http-hls(%p)", name().c_str(), static_cast<void*>(hls_));
    else
      LogInfo("%s add http-hls failed(no memory)", name().c_str());
  }
  if (g_rtmp_config.hasdash && !dash_ && http_service_enabled() && hooks.new_dash) {
    dash_ = hooks.new_dash(param);
    if (dash_)
      LogInfo("%s add http-dash(%p)", name().c_str(), static_cast<void*>(dash_));
    else
      LogInfo("%s add http-dash failed(no memory)", name().c_str());
  }
  // Recording happens only in mode 1. The static flag limits the "service off" notice to once per
  // process, not once per stream.
  if (param.record && g_http_config.recmode == 1 && !http_service_enabled()) {
    // Recordings are written by the HTTP service's task threads; with the
    // service off nothing would ever write the file.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      LogInfo("%s not recorded: recordings are written by the http service, which is off", name().c_str());
  } else if (param.record && g_http_config.recmode == 1) {
    // A new recording starts with both tracks absent. Tracks are added as the audio and video
    // headers arrive.
    close_record_file();
    audio_codec_ = kNoAudio;
    video_codec_ = kNoVideo;
    record_path_ = make_record_file_name();
    // The rotation clock starts only if the file really opened. On failure recording_ stays false,
    // and this swap never records.
    if (!record_path_.empty() && writer_.open(record_path_) == 0) {
      open_tick_ = Brennick::tick_count();
      recording_ = true;
    } else {
      record_path_.clear();
      LogInfo("%s open fmp4 file failed", name().c_str());
    }
  }
  // Registered last: the thread finds the writers in place.
  if (hooks.add_swap_io) {
    hooks.add_swap_io(this);
    // Tells the destructor and stop() that the swap must be taken off the thread again.
    registered_ = true;
  }
}

std::wstring RTMPSwapIo::make_record_file_name() {
  const std::wstring dir = record_dir_path(path_index, url_);
  if (dir.empty()) return std::wstring();
  const std::wstring time = local_time_name();
  if (time.empty()) return std::wstring();
  // A publisher that comes back within the same second must not replace
  // the file just finished: later ones get "(1)", "(2)", ...
  std::wstring path = dir + L"/" + time + L".mp4";
  // Tries up to 999 numbered names. For example, if 14-05-09.mp4 is taken, the next try is
  // 14-05-09(1).mp4. If every name is taken, the result is empty.
  for (int i = 1; fileExists(path) && i < 1000; ++i) path = dir + L"/" + time + L"(" + std::to_wstring(i) + L").mp4";
  return fileExists(path) ? std::wstring() : path;
}

// Leaves recording_ unchanged. Only the writer and the reported path are cleared.
void RTMPSwapIo::close_record_file() {
  writer_.close();
  record_path_.clear();
}

bool RTMPSwapIo::is_h265(int32_t codec) const {
  // The extended FourCC always counts as H.265. The configured FLV id counts only if it is neither
  // 0 nor 7.
  return codec == kFourccHvc1 || (codec != 0 && codec != 7 && codec == static_cast<int32_t>(g_rtmp_config.codech265));
}

bool RTMPSwapIo::rotation_due() const {
  // recduration is in minutes, so 10 gives 600000 ms. Unsigned subtraction keeps the file age
  // right across a tick wrap.
  const uint32_t limit = g_http_config.recduration * 60000u;
  return Brennick::tick_count() - open_tick_ > limit;
}

// ---- header operations (fan-out thread) ----

bool RTMPSwapIo::lacks_audio() {
  // True while any present output still waits for audio. The recording counts only while a file is
  // open with no audio track.
  CAutoLock guard(io_lock_);
  return (hls_ && !hls_->audio_header_seen) || (dash_ && !dash_->audio_header_seen) ||
         (recording_ && audio_codec_ == kNoAudio);
}

bool RTMPSwapIo::lacks_video() {
  CAutoLock guard(io_lock_);
  return (hls_ && !hls_->video_header_seen) || (dash_ && !dash_->video_header_seen) ||
         (recording_ && video_codec_ == kNoVideo);
}

void RTMPSwapIo::on_audio_format(uint32_t format) {
  CAutoLock guard(io_lock_);
  if (hls_ && !hls_->audio_header_seen && (format == 7 || format == 8)) hls_->on_audio_format(format);
  // Recording takes only G.711 here. AAC arrives through on_aac_header.
  if (!recording_ || (format != 7 && format != 8)) return;
  if (audio_codec_ == kNoAudio) {
    audio_codec_ = static_cast<int32_t>(format);
    if (add_audio_track() != 0) audio_codec_ = kNoAudio;
  } else if (audio_codec_ != static_cast<int32_t>(format) && !has_video_.load()) {
    audio_codec_ = static_cast<int32_t>(format);
    if (open_record_file() != 0) LogInfo("%s change fmp4 track(g711) failed", name().c_str());
  }
}

void RTMPSwapIo::on_aac_header(uint32_t format, bool changed, const std::string& header) {
  // Three bytes or fewer leave at most one configuration byte after the two FLV bytes, so the
  // header is dropped before the lock is taken.
  if (header.size() <= 3) return;
  CAutoLock guard(io_lock_);
  if (hls_ && (!hls_->audio_header_seen || changed)) hls_->on_audio_header(header);
  if (dash_ && (!dash_->audio_header_seen || changed)) dash_->on_audio_header(header);
  if (!recording_) return;
  if (audio_codec_ == kNoAudio) {
    parse_aac_header(format, header);
    if (add_audio_track() != 0) audio_codec_ = kNoAudio;
  } else if (audio_config_ != header.substr(2) && !has_video_.load()) {
    parse_aac_header(format, header);
    if (open_record_file() != 0) LogInfo("%s change fmp4 track(aac) failed", name().c_str());
  }
}

void RTMPSwapIo::on_video_header(uint32_t codec, bool changed, const std::string& header) {
  CAutoLock guard(io_lock_);
  // Set before anything else. From now on, audio no longer triggers rotation or track changes.
  has_video_.store(true);
  if (hls_ && (!hls_->video_header_seen || changed)) hls_->on_video_header(codec, header);
  if (dash_ && (!dash_->video_header_seen || changed)) dash_->on_video_header(codec, header);
  // Fewer than six bytes leave no configuration record after the five-byte FLV video prefix.
  if (!recording_ || header.size() < 6) return;
  if (video_codec_ == kNoVideo) {
    if (parse_video_header(codec, header) == 0) add_video_track();
  } else if (video_codec_ != static_cast<int32_t>(codec) || video_config_ != header.substr(5)) {
    if (parse_video_header(codec, header) == 0 && open_record_file() != 0)
      LogInfo("%s change fmp4 video track failed", name().c_str());
  }
}

void RTMPSwapIo::parse_aac_header(uint32_t format, const std::string& header) {
  audio_ = audio_info();
  flv_parse_sound_flags(static_cast<uint8_t>(header[0]), audio_);
  // The FLV flags always claim 44.1 kHz stereo for AAC; the track's time
  // scale must follow the real configuration.
  aac_parse_flv_config(header, audio_);
  // Stored without the FLV bytes. This is what the AAC track receives and what later headers are
  // compared against.
  audio_config_ = header.substr(2);
  audio_codec_ = static_cast<int32_t>(format);
}

int RTMPSwapIo::parse_video_header(uint32_t codec, const std::string& header) {
  video_codec_ = static_cast<int32_t>(codec);
  video_config_ = header.size() > 5 ? header.substr(5) : std::string();
  int32_t width = 0, height = 0, fps = 0;
  bool parsed = false;
  if (codec == 7) {
    parsed = h264_parse_sps_size_fps(false, header, width, height, fps);
  } else if (is_h265(static_cast<int32_t>(codec))) {
    hvcc_record record;
    video_param_sets sets;
    // H.265 also needs positive dimensions. Any codec other than H.264 or H.265 leaves parsed
    // false and is rejected.
    parsed = hevc_parse_hevc_seq_header(header, record, sets) == 0 && record.width > 0 && record.height > 0;
    width = record.width;
    height = record.height;
  }
  if (!parsed) {
    const bool h265 = is_h265(static_cast<int32_t>(codec));
    video_codec_ = kNoVideo;
    LogInfo(h265 ? "%s add fmp4 track(h265) failed" : "%s add fmp4 track(h264) failed", name().c_str());
    return -1;
  }
  width_ = width;
  height_ = height;
  return 0;
}

int RTMPSwapIo::add_video_track() {
  // Builds the track only from stored state, so open_record_file can rebuild it in each new file.
  const auto* config = reinterpret_cast<const uint8_t*>(video_config_.data());
  if (video_codec_ == 7) {
    if (writer_.add_h264_track(width_, height_, config, video_config_.size()) == 0) return 0;
    video_codec_ = kNoVideo;
    LogInfo("%s add fmp4 track(h264) failed", name().c_str());
    return -1;
  }
  if (is_h265(video_codec_)) {
    if (writer_.add_h265_track(width_, height_, config, video_config_.size()) == 0) return 0;
    video_codec_ = kNoVideo;
    LogInfo("%s add fmp4 track(h265) failed", name().c_str());
    return -1;
  }
  // Any other codec, including kNoVideo, adds no track and still returns success.
  return 0;
}

int RTMPSwapIo::add_audio_track() {
  if (audio_codec_ == 10) {
    const auto* config = reinterpret_cast<const uint8_t*>(audio_config_.data());
    if (writer_.add_aac_track(audio_, config, audio_config_.size()) == 0) return 0;
    audio_codec_ = kNoAudio;
    LogInfo("%s add fmp4 track(aac) failed", name().c_str());
    return -1;
  }
  if (audio_codec_ == 7 || audio_codec_ == 8) {
    // The flag selects format 8 of the two G.711 laws.
    if (writer_.add_g711_track(audio_codec_ == 8) == 0) return 0;
    audio_codec_ = kNoAudio;
    LogInfo("%s add fmp4 track(g711) failed", name().c_str());
    return -1;
  }
  return 0;
}

int RTMPSwapIo::open_record_file() {
  close_record_file();
  // The clock restarts even if the open fails, so rotation_due stays false and retries follow
  // reopen_pending_.
  open_tick_ = Brennick::tick_count();
  if (reopen_pending_) {
    // A failed attempt reset the live codecs to the sentinels. The saved codecs restore the tracks
    // for this try.
    audio_codec_ = reopen_audio_codec_;
    video_codec_ = reopen_video_codec_;
  }
  record_path_ = make_record_file_name();
  if (record_path_.empty() || writer_.open(record_path_) != 0) {
    record_path_.clear();
    // Logged once per failure run; retries follow at key frames.
    if (!reopen_pending_) {
      LogInfo("%s open fmp4 file failed", name().c_str());
      reopen_audio_codec_ = audio_codec_;
      reopen_video_codec_ = video_codec_;
    }
    reopen_pending_ = true;
    // With both tracks absent, record_audio and record_video drop frames until a retry succeeds.
    audio_codec_ = kNoAudio;
    video_codec_ = kNoVideo;
    return -1;
  }
  reopen_pending_ = false;
  add_video_track();
  add_audio_track();
  return 0;
}

// ---- frames ----

int RTMPSwapIo::push(const SharedBuffer& message) {
  if (stopped()) return -1;
  // The message is copied into this swap's pool, so the fan-out never waits on disk.
  return push_copy(message, pool_);
}

int RTMPSwapIo::record_audio(const SharedBuffer& message) {
  // An audio-only stream retries a failed open at most once a second. With video, record_video
  // retries at key frames.
  const bool retry_due = reopen_pending_ && Brennick::tick_count() - open_tick_ >= 1000;
  if ((rotation_due() || retry_due) && !has_video_.load() && open_record_file() != 0) return -1;
  if (audio_codec_ == kNoAudio) return -1;
  if (message.length < 2) return 0;
  // The high nibble of the first byte is the sound format. AAC packet type 0 is the sequence
  // header, which is already used for the track.
  const bool aac = (message.data[0] >> 4) == 10;
  if (aac && message.data[1] == 0) return 0;
  // AAC skips two header bytes and G.711 one. The timestamp is used as both the presentation time
  // and the decode time.
  const uint32_t header = aac ? 2 : 1;
  if (writer_.write_audio(message.data + header, message.length - header, message.timestamp, message.timestamp) != 0)
    LogInfo("%s write fmp4 audio frame failed", name().c_str());
  return 0;
}

int RTMPSwapIo::record_video(const SharedBuffer& message) {
  const bool key = message.is_key_frame();
  // Files are cut only at key frames, so each file starts with a frame that decodes on its own.
  if ((rotation_due() || reopen_pending_) && key && open_record_file() != 0) return -1;
  if (video_codec_ == kNoVideo) return -1;
  if (message.is_sequence_header()) return 0;
  const int32_t offset = message.video_data_offset();
  // A negative offset rejects the tag. A tag with nothing after the offset is skipped.
  if (offset < 0) return -1;
  if (static_cast<uint32_t>(offset) >= message.length) return 0;
  if (writer_.write_video(message.data + offset, message.length - offset, message.presentation_time(),
                          message.timestamp, key ? FMP4_SAMPLE_KEY : 0) != 0)
    LogInfo("%s write fmp4 video frame failed", name().c_str());
  return 0;
}

int RTMPSwapIo::flush_io() {
  const uint32_t start = Brennick::tick_count();
  queue_type queue;
  // Returns 0 after stop() or when no queue was taken, which the caller reads as an empty swap.
  if (stopped() || !take_current(queue)) return 0;
  for (SharedBuffer* message : queue) {
    {
      // io_lock is taken per message, so header calls from the fan-out thread wait at most for one
      // frame.
      CAutoLock guard(io_lock_);
      // FLV type 8 is audio and type 9 is video. Other types go back to the pool unwritten.
      if (message->type == 8) {
        if (recording_) record_audio(*message);
        if (hls_) hls_->write_audio(*message);
        if (dash_) dash_->write_audio(*message);
      } else if (message->type == 9) {
        if (recording_) record_video(*message);
        if (hls_) hls_->write_video(*message);
        if (dash_) dash_->write_video(*message);
      }
    }
    pool_.put(message);
  }
  const int count = static_cast<int>(queue.size());
  const uint32_t elapsed = Brennick::tick_count() - start;
  // For example, with ioshrink 200, a batch of 250 messages taking 400 ms is logged, but 150
  // messages or 300 ms is not. ioshrink 0 disables the check.
  if (g_http_config.ioshrink != 0 && static_cast<uint32_t>(count) > g_http_config.ioshrink && elapsed > kSlowBatchMs)
    LogInfo("disk io too slow ( task: %d, time: %d)!!!", count, static_cast<int>(elapsed));
  return count;
}

// ---- hub side ----

void RTMPSwapIo::set_codecs(uint8_t audio, uint8_t video) {
  CAutoLock guard(io_lock_);
  // The value 255 becomes -1, which leaves that codec unchanged in HLS. DASH gets no codecs.
  if (hls_) hls_->set_codecs(audio == 255 ? -1 : audio, video == 255 ? -1 : video);
}

std::string RTMPSwapIo::pool_status(const std::string& prefix) { return pool_.status(prefix); }

void RTMPSwapIo::describe_outputs(std::vector<stream_output>& out) {
  CAutoLock guard(io_lock_);
  if (hls_) out.push_back({kOutputHls, hls_->url(), hls_->describe(true)});
  if (dash_) out.push_back({kOutputDash, dash_->url(), dash_->describe(true)});
}

size_t RTMPSwapIo::viewer_count(int32_t kind) {
  const swap_io_services& hooks = services();
  if (!hooks.count_viewers) return 0;
  size_t hls = 0, dash = 0;
  hooks.count_viewers(owner_url_, hls, dash);
  // Asks the service again on every call. Any kind other than HLS or DASH counts 0.
  return kind == kOutputHls ? hls : kind == kOutputDash ? dash : 0;
}

void RTMPSwapIo::stop() {
  // Set first, so push refuses new messages and flush_io sees the stop at once.
  stop_flag.exchange(1);
  // Off the thread first: a flush running on the swap holds the queue it
  // took, and the writers below are reset only once it has ended.
  if (registered_ && services().remove_swap_io) services().remove_swap_io(this);
  registered_ = false;
  SwapOutTask::stop();
  CAutoLock guard(io_lock_);
  // The writers are reset but kept. The recording file stays open until the destructor.
  if (hls_) hls_->reset();
  if (dash_) dash_->reset();
}
