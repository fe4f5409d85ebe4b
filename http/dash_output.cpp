// DASH stream output: cuts, segment files, live MPD and record backups.
#include "http/dash_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/hls_segmenter.h"
#include "http/stream_outputs.h"
#include "media/codec_config.h"
#include "net/thread.h"
#include "rtmp/flv_codec_util.h"

namespace {

// Size of the buffer copy_segments reads each segment file through; a read shorter than it ends
// that file's copy.
constexpr size_t kCopyBlock = 4196;

// True for the hvc1 fourcc, or for the configured RTMP H.265 id when that id is neither 0 nor 7.
// The checks on 0 and 7 keep an unset configuration, or one equal to the H.264 id, from making an
// empty id or an H.264 frame count as H.265.
bool is_h265_codec(int32_t codec) {
  return codec == kFourccHvc1 || (codec != 0 && codec != 7 && codec == static_cast<int32_t>(g_rtmp_config.codech265));
}

// Absolute difference without unsigned wrap-around, so a timestamp that runs backwards still
// counts as far from the last cut: a = 2000 and b = 5000 give 3000, not a huge value.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

// Copies the owner's record flag, video-presence callback and URL names, then sets up the cut
// interval, the live folder and the MPD module. The folder exists only when both host and stream
// names pass is_safe_path_name and a live path is configured. An empty dir_ later turns every
// segment, manifest and backup write into a refusal.
HTTPDash::HTTPDash(const stream_output_param& param)
    : record(param.record), owner_has_video(param.has_video), app(param.url.app), stream(param.url.stream) {
  const uint32_t seconds = g_http_config.dashduration;
  // dashduration is in seconds and 0 falls back to one second, so a setting of 4 gives cuts at
  // least 4000 ms apart.
  duration_ms = seconds ? seconds * 1000 : 1000;
  // Only recording streams start the backup timer; on_segment measures recduration minutes against
  // it.
  if (record) backup_tick = Brennick::tick_count();
  const std::string host = live_folder_host(param.url.host());
  // Host and stream come from the publisher and become folder names.
  if (is_safe_path_name(host) && is_safe_path_name(stream) && !g_http_config.livepath.empty()) {
    relative_ = narrowToWide(host) + L"/" + narrowToWide(stream);
    dir_ = g_http_config.livepath + relative_;
    folder_key_ = app + "/" + stream;
    folder_host_ = host;
    // The same key and host pair is unregistered by the destructor; an empty folder_key_ means
    // nothing was registered.
    register_live_folder(folder_key_, folder_host_);
    if (!createDirectory(dir_)) LogInfo("%s create directory(%s) failed", describe(false).c_str(), native_path(dir_).c_str());
  } else {
    LogInfo("%s unsafe stream folder name, no segments will be written", describe(false).c_str());
  }
  // Because the allocation is nothrow, a failure leaves mpd_buffer null, and on_segment and backup
  // then skip their manifest writes instead of throwing.
  mpd_buffer.reset(new (std::nothrow) char[DASH_MPD_BUFFER]);
  // The first argument comes from records(): 0 when recording, 1 otherwise. The module hands this
  // object back as param to segment_callback.
  mpd = dash_mpd_create(records() ? 0 : 1, &HTTPDash::segment_callback, this);
}

HTTPDash::~HTTPDash() {
  if (!folder_key_.empty()) unregister_live_folder(folder_key_, folder_host_);
  // Recording streams get a final backup, and then every segment file kept from earlier backups is
  // deleted from the live folder.
  if (records()) {
    backup();
    for (const auto& path : audio_kept) deleteFile(path);
    for (const auto& path : video_kept) deleteFile(path);
    audio_kept.clear();
    video_kept.clear();
  }
  // The module hands its pending segments to the callback while it goes.
  dash_mpd_destroy(mpd);
  mpd = nullptr;
  // This runs last, after destroy has passed pending segments to on_segment and they were written.
  // Only files ending in .m4a, .m4v and .mpd are named for deletion.
  if (!dir_.empty()) deleteDirectory(dir_, L".m4a,.m4v,.mpd", true);
}

// Both the stream's record flag and global record mode 2 are needed; either one alone keeps
// live-only behaviour, with trimming and no backups.
bool HTTPDash::records() const { return record && g_http_config.recmode == 2; }

// The URL is built once and cached in url_text. While relative_ is empty (unsafe names), the empty
// text is returned on every call.
std::string HTTPDash::url() {
  if (!url_text.empty() || relative_.empty()) return url_text;
  url_text = makeHttpUrl(g_http_config.ssl, wideToUtf8(relative_), "/" + app) + ".mpd";
  return url_text;
}

// This is the log prefix used throughout: object address, URL and, on request, the record state,
// e.g. "http-dash(obj: <address>, url: <url>, rec: no)".
std::string HTTPDash::describe(bool with_rec) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
  std::string text = std::string(g_http_config.ssl ? "https-dash(obj: " : "http-dash(obj: ") + address + ", url: " + url();
  if (with_rec) text += std::string(", rec: ") + (records() ? "yes" : "no");
  return text + ")";
}

// Only the first header that parses adds the audio adaptation set. Later headers just mark the
// header as seen again and keep the same set.
int HTTPDash::on_audio_header(const std::string& message) {
  if (!mpd) {
    LogInfo("%s - bad dash mpd(audio)", describe(false).c_str());
    return -1;
  }
  // The first byte holds the sound flags and the configuration starts at byte 2, so a message of
  // three bytes or fewer is refused.
  if (message.size() <= 3) {
    LogInfo("%s - bad aac header", describe(false).c_str());
    return -1;
  }
  if (audio_set == -1) {
    audio_info info;
    flv_parse_sound_flags(static_cast<uint8_t>(message[0]), info);
    if (!aac_parse_flv_config(message, info)) {
      audio_codec = -1;
      LogInfo("%s - parse aac header failed", describe(false).c_str());
      return -1;
    }
    // write_audio waits for this value and returns -1 for every frame until it is set.
    audio_codec = 12;
    const int set = dash_mpd_add_audio(mpd, (stream + "/").c_str(), 0, info.channels, info.bits,
                                       static_cast<int>(info.sample_rate), message.data() + 2, message.size() - 2);
    // A negative index from the module is stored as -1, so the next header tries again to add the
    // set.
    audio_set = set >= 0 ? set : -1;
  }
  audio_header_seen = true;
  return 0;
}

// Only codec 7 is accepted. An H.265 header returns -1 while no video set exists; any other codec
// clears video_codec, so write_video drops frames.
int HTTPDash::on_video_header(uint32_t codec, const std::string& message) {
  if (!mpd) {
    video_codec = -1;
    LogInfo("%s - bad dash mpd(video)", describe(false).c_str());
    return -1;
  }
  const int32_t id = static_cast<int32_t>(codec);
  // DASH carries H.264 only: an H.265 stream gets no video set.
  if (is_h265_codec(id)) return video_set == -1 ? -1 : 0;
  if (id != 7) {
    video_codec = -1;
    log_limit.log("%s - bad sps_pps(codec)", describe(false).c_str());
    return -1;
  }
  if (message.size() < 13) {
    video_codec = -1;
    log_limit.log("%s - bad sps_pps(bad format)", describe(false).c_str());
    return -1;
  }
  // A repeated header reuses the set added earlier without parsing the SPS again.
  if (video_set != -1) {
    video_header_seen = true;
    return 0;
  }
  int32_t width = 0, height = 0, fps = 0;
  if (!h264_parse_sps_size_fps(false, message, width, height, fps)) {
    video_codec = -1;
    LogInfo("%s - parse sps_pps failed", describe(false).c_str());
    return -2;
  }
  // From now on write_video accepts frames.
  video_codec = 0;
  const int set = dash_mpd_add_video(mpd, (stream + "/").c_str(), 0, width, height, message.data() + 5,
                                     message.size() - 5);
  video_set = set >= 0 ? set : -1;
  video_header_seen = true;
  return 0;
}

// Only the seen flags and codec states are cleared. Sets, last_cut and the segment lists stay, so
// the next headers reuse the existing sets.
void HTTPDash::reset() {
  audio_header_seen = false;
  video_header_seen = false;
  audio_codec = -1;
  video_codec = -1;
}

int HTTPDash::write_audio(const SharedBuffer& message) {
  if (audio_codec != 12) return -1;
  if (!mpd) return -2;
  // A sequence header is configuration, not a sample.
  if (message.timestamp == 0 || message.length < 3 || message.data[1] == 0) return 0;
  const uint64_t ts = message.timestamp;
  // With no video in the owner's stream, audio decides the cuts, on the first frame and then each
  // time duration_ms of timestamp distance has passed. With duration 2000 and a cut at 1000, frame
  // 3000 cuts but frame 2999 does not. When owner_has_video is unset, audio never cuts and waits
  // for video.
  if (owner_has_video && !owner_has_video()) {
    if (distance(ts, last_cut) >= duration_ms || last_cut == 0) {
      // The first cut only starts the timeline. Later cuts set the audio set's last_dts to this
      // frame's time and flush, which closes the segment; audio_set is range-checked before
      // indexing.
      if (last_cut > 0 && audio_set >= 0 && audio_set < mpd->set_count) {
        mpd->sets[audio_set].last_dts = static_cast<int64_t>(ts);
        dash_mpd_flush(mpd);
      }
      last_cut = ts;
    }
  }
  // Audio that arrives before any cut is dropped, so every set starts at a cut. The two leading
  // bytes are skipped, and pts equals dts.
  if (last_cut > 0)
    dash_mpd_input(mpd, audio_set, message.data + 2, message.length - 2, static_cast<int64_t>(ts),
                   static_cast<int64_t>(ts), 0);
  return 0;
}

int HTTPDash::write_video(const SharedBuffer& message) {
  if (video_codec != 0 && video_codec != 1) return -1;
  if (!mpd) return -2;
  // Each refusal has its own code: -3 for no data or no offset, -4 for an offset at or past the
  // end, -5 for no codec id, and -6 for frame type 5 or an unsupported codec.
  if (message.length == 0) return -3;
  const int32_t offset = message.video_data_offset();
  if (offset < 0) return -3;
  if (static_cast<uint32_t>(offset) >= message.length) return -4;
  const int32_t codec = message.video_codec();
  if (codec == 0) return -5;
  if (message.frame_type() == 5 || (codec != 7 && !is_h265_codec(codec))) {
    if (codec != 7) LogInfo("%s unknown vcodec1(%d)", describe(false).c_str(), codec);
    return -6;
  }
  if (message.is_sequence_header()) return 0;
  const uint64_t ts = message.timestamp;
  const int64_t pts = static_cast<int64_t>(message.presentation_time());
  const int64_t dts = static_cast<int64_t>(ts);
  const bool key = message.is_key_frame();
  // Audio may have started the timeline before the stream's video showed
  // up; the video set still has to begin with a key frame.
  const bool first_video =
      video_set >= 0 && video_set < mpd->set_count && mpd->sets[video_set].newest_frame_dts == INT64_MIN;
  if (first_video && !key) return 0;
  bool cut = false;
  // A key frame cuts when it is the set's first frame, when duration_ms has passed since the last
  // cut, or when no cut has happened yet. A timestamp of 0 is stored as 1, because a last_cut of 0
  // means "no cut yet".
  if (key && (first_video || distance(ts, last_cut) >= duration_ms || last_cut == 0)) {
    cut = true;
    last_cut = ts ? ts : 1;
  }
  // Non-key frames that arrive before the first cut are dropped.
  if (!cut && last_cut == 0) return 0;
  // The key frame that opens a segment goes in flagged as a key frame: the
  // module then closes the pending segments of every set first, and the
  // sample is marked as a sync sample, which players look for at a segment's
  // start.
  dash_mpd_input(mpd, video_set, message.data + offset, message.length - offset, pts, dts, cut ? 1 : 0);
  return 0;
}

// Static trampoline for the C module: param is the object pointer given to dash_mpd_create.
int HTTPDash::segment_callback(void* param, int set, const void* data, size_t bytes, int64_t pts, int64_t dts,
                               int64_t duration, const char* name) {
  return static_cast<HTTPDash*>(param)->on_segment(set, data, bytes, pts, dts, duration, name);
}

// Handles two kinds of call. With data, size and name it stores one segment file; otherwise it
// rewrites live.mpd and, when recording, may run a timed backup.
int HTTPDash::on_segment(int set, const void* data, size_t bytes, int64_t, int64_t dts, int64_t, const char* name) {
  if (mpd && bytes > 0 && data && name) {
    const std::string text = name;
    // Names are "<stream>/<file>" as given to the module.
    if (dir_.empty() || text.size() <= stream.size() || text.compare(0, stream.size(), stream) != 0) return -1;
    const std::string file = text.substr(stream.size());
    // What follows the stream name must be "/" plus a name that passes is_safe_path_name, so a
    // module-given name cannot leave dir_. For stream "cam", the name "cam/12.m4v" gives file
    // "/12.m4v".
    if (file.size() < 2 || file[0] != '/' || !is_safe_path_name(file.substr(1))) return -1;
    const std::wstring path = dir_ + narrowToWide(file);
    // Each call carries a whole segment: an older file of the same name (a
    // restarted stream) is replaced, never appended to.
    if (writeFileBytes(path, data, bytes) != 0) return -1;
    // Initialisation segments are emitted while their set is added, before
    // its index is known, so they never enter the lists.
    if (ends_with(text, "/init.m4a") || ends_with(text, "/init.m4v")) return 0;
    std::deque<dash_segment>* list = nullptr;
    // A segment whose set matches neither stored index is written but not tracked, so trim and
    // backup never touch it.
    if (set == audio_set && audio_set >= 0) list = &audio_segments;
    else if (set == video_set && video_set >= 0) list = &video_segments;
    if (!list) return 0;
    // A dts of zero or below counts as start 0.
    const uint64_t start = dts > 0 ? static_cast<uint64_t>(dts) : 0;
    list->push_back({start, path});
    // Only live streams trim; recording keeps every segment for the next backup.
    if (!records()) trim(*list, start);
    return 0;
  }
  if (!mpd_buffer) return -1;
  if (!mpd) return -1;
  // live.mpd is always rendered with dynamic set to 1. In record mode the flag is set back to 0
  // right after, so the module holds 0 between updates.
  mpd->dynamic = 1;
  if (!write_live_mpd()) return -1;
  if (records()) {
    mpd->dynamic = 0;
    // recduration is in minutes, so 10 gives 600000 ms between backups; backup_tick restarts after
    // each backup.
    if (tick_elapsed(&backup_tick, static_cast<int32_t>(g_http_config.recduration * 60000u))) {
      backup_tick = Brennick::tick_count();
      backup();
    }
  }
  return 0;
}

// Returns false when there is no folder or the module renders nothing. A failed rename removes the
// temporary file and leaves the previous live.mpd in place.
bool HTTPDash::write_live_mpd() {
  if (dir_.empty()) return false;
  const size_t n = dash_mpd_write(mpd, mpd_buffer.get());
  if (n == 0) return false;
  // Players read the manifest while it is rewritten: a whole new file is
  // renamed over the old one, so a reader never sees half of it.
  const std::wstring path = dir_ + L"/live.mpd";
  const std::wstring temporary = dir_ + L"/live.mpd.tmp";
  if (writeFileBytes(temporary, mpd_buffer.get(), n) != 0) return false;
  if (std::rename(native_path(temporary).c_str(), native_path(path).c_str()) != 0) {
    deleteFile(temporary);
    return false;
  }
  return true;
}

// Deletes the oldest segments while more than dashlivecache remain, but only those that started at
// least keep_ms (twice dashduration) before the newest. For example, with dashduration 2, a cache
// of 3, starts 0, 2000, 4000, 6000 and newest 6000, segment 0 is 6000 ms old, past 4000, so it is
// deleted and three remain.
void HTTPDash::trim(std::deque<dash_segment>& list, uint64_t newest) {
  const uint64_t keep_ms = static_cast<uint64_t>(g_http_config.dashduration) * 2000;
  while (list.size() > g_http_config.dashlivecache) {
    const dash_segment& oldest = list.front();
    if (newest < oldest.start_ms || newest - oldest.start_ms < keep_ms) break;
    deleteFile(oldest.path);
    list.pop_front();
  }
}

// Drains the list into data_file in order. Each segment appends an index line
// "name|size|offset\r\n" and advances offset by the file's size. A file that cannot be opened or
// sized leaves the list with no index line.
void HTTPDash::copy_segments(std::deque<dash_segment>& list, std::deque<std::wstring>& kept, FILE* data_file,
                             const std::wstring& data_path, std::string& index, int32_t& offset) {
  std::vector<char> block(kCopyBlock);
  while (!list.empty()) {
    const dash_segment entry = list.front();
    list.pop_front();
    FILE* in = std::fopen(native_path(entry.path).c_str(), "rb");
    if (!in) continue;
    int64_t size = -1;
    if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
    if (size < 0 || std::fseek(in, 0, SEEK_SET) != 0) {
      std::fclose(in);
      continue;
    }
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), in);
      if (got == 0) break;
      const size_t put = std::fwrite(block.data(), 1, got, data_file);
      if (put != got) {
        if (errno)
          LogInfo("backup file( %s ) write failed( %d )", native_path(data_path).c_str(), errno);
        else
          LogInfo("backup file( %s ) write failed", native_path(data_path).c_str());
        break;
      }
      // A short read means end of file, so the loop stops without another read.
      if (got < block.size()) break;
    }
    std::fclose(in);
    // Copied files stay on disk in kept until more than dashreccache have gathered; then the
    // oldest one is deleted.
    kept.push_back(entry.path);
    if (kept.size() > g_http_config.dashreccache) {
      deleteFile(kept.front());
      kept.pop_front();
    }
    // Segments of 1000 and 1500 bytes get offsets 0 and 1000, and offset ends at 2500 for the next
    // list.
    index += wideToUtf8(getFileName(entry.path)) + "|" + std::to_string(static_cast<int32_t>(size)) + "|" +
             std::to_string(offset) + "\r\n";
    offset += static_cast<int32_t>(size);
  }
}

// Writes one dated backup: both init segments, a static MPD, and all tracked audio and then video
// segments joined in a .dash file with a .info index. Every file is named from the same time-based
// base.
void HTTPDash::backup() {
  // The backup is skipped when neither list holds more than one segment.
  if (audio_segments.size() <= 1 && video_segments.size() <= 1) {
    LogInfo("%s skiped backup because queue too small", describe(false).c_str());
    return;
  }
  if (!mpd) {
    LogInfo("%s - bad dash mpd", describe(false).c_str());
    return;
  }
  if (dir_.empty() || !mpd_buffer) return;
  const std::wstring folder = getRecordDir() + relative_ + L"/" + make_date_dir_name();
  if (!createDirectory(folder)) {
    LogInfo("%s create backup directory(%s) failed!", describe(false).c_str(), native_path(folder).c_str());
    return;
  }
  const std::wstring base = folder + L"/" + make_time_dir_name();
  if (!copyFile(dir_ + L"/init.m4a", base + L".m4a"))
    LogInfo("%s copy init audio file(%s) failed!", describe(false).c_str(), native_path(dir_ + L"/init.m4a").c_str());
  if (!copyFile(dir_ + L"/init.m4v", base + L".m4v"))
    LogInfo("%s copy init video file(%s) failed!", describe(false).c_str(), native_path(dir_ + L"/init.m4v").c_str());
  // The backup manifest is rendered with dynamic 0, and the flag is then restored so live writes
  // keep their mode.
  const int32_t dynamic = mpd->dynamic;
  mpd->dynamic = 0;
  const size_t n = dash_mpd_write(mpd, mpd_buffer.get());
  mpd->dynamic = dynamic;
  if (n == 0 || writeFileBytes(base + L".mpd", mpd_buffer.get(), n) != 0) {
    LogInfo("%s backup mpd file(%s) failed!", describe(false).c_str(), native_path(base + L".mpd").c_str());
    return;
  }
  const std::wstring data_path = base + L".dash";
  FILE* data_file = std::fopen(native_path(data_path).c_str(), "wb");
  FILE* index_file = std::fopen(native_path(base + L".info").c_str(), "wb");
  std::string index;
  int32_t offset = 0;
  // Without a data file the lists are not drained, and their segments wait for the next backup.
  if (data_file) {
    copy_segments(audio_segments, audio_kept, data_file, data_path, index, offset);
    copy_segments(video_segments, video_kept, data_file, data_path, index, offset);
  }
  if (index_file) {
    if (!index.empty()) std::fwrite(index.data(), 1, index.size(), index_file);
    std::fclose(index_file);
  }
  if (data_file) std::fclose(data_file);
}
