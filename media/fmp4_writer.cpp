// Fragmented-MP4 recording into a standard file.
#include "media/fmp4_writer.h"

#include <unistd.h>

#include "foundation/string_util.h"

namespace {

// Reports success only for a complete write. A short write returns the stream's error indicator,
// or -1 when that is clear.
int file_write(void* param, const void* data, uint64_t bytes) {
  FILE* f = static_cast<FILE*>(param);
  if (fwrite(data, 1, bytes, f) == bytes) return 0;
  return ferror(f) ? ferror(f) : -1;
}

int file_seek(void* param, int64_t offset) { return fseeko(static_cast<FILE*>(param), off_t(offset), SEEK_SET); }

int64_t file_tell(void* param) { return int64_t(ftello(static_cast<FILE*>(param))); }

// Reading is not supported: every call fails.
int file_read(void*, void*, uint64_t) { return -1; }

const fmp4_io kFileIo = {file_read, file_write, file_seek, file_tell};

}  // namespace

// A finished fragment leaves the stdio buffer at once, so that a crash
// costs at most the fragment being assembled.
void fmp4_writer::sync_fragment(uint32_t fragments_before) {
  if (file && muxer && muxer->fragment_sequence != fragments_before) fflush(file);
}

int fmp4_writer::open(const std::wstring& path) {
  if (file || muxer) return -1;
  std::string narrow = wideToUtf8(path);
  if (narrow.empty()) return -1;
  // The wb+ mode truncates any existing file and opens it for reading as well as writing.
  file = fopen(narrow.c_str(), "wb+");
  if (!file) return -1;
  muxer = fmp4_mux_create(&kFileIo, file, 0);
  if (!muxer) {
    fclose(file);
    file = nullptr;
    // A muxer that could not be created would leave an empty file behind, so the file is removed.
    unlink(narrow.c_str());
    return -1;
  }
  path_ = narrow;
  // Video is accepted only from its first key frame; until then audio is cut on time.
  waiting_for_key_frame = true;
  audio_fragment_start_ = INT64_MIN;
  return 0;
}

int fmp4_writer::close() {
  audio_track = -1;
  video_track = -1;
  bool playable = false;
  if (muxer) {
    // Flushing before has_fragments is asked lets the pending samples count. The recording is kept
    // if at least one fragment reached the file; otherwise the file is deleted.
    fmp4_mux_flush_fragment(muxer);
    playable = fmp4_mux_has_fragments(muxer);
    fmp4_mux_destroy(muxer);
    muxer = nullptr;
  }
  if (file) {
    fclose(file);
    file = nullptr;
    if (!playable && !path_.empty()) unlink(path_.c_str());
  }
  path_.clear();
  return 0;
}

int fmp4_writer::add_g711_track(bool mu_law) {
  if (!file || !muxer) return -1;
  // A request for a second audio track is ignored and reports success.
  if (audio_track >= 0) return 0;
  // G.711 is recorded as one 16-bit channel at 8000 Hz with no decoder configuration.
  int r = fmp4_mux_add_audio(muxer, mu_law ? FMP4_OBJECT_G711U : FMP4_OBJECT_G711A, 1, 16, 8000, nullptr, 0);
  if (r < 0) return -1;
  audio_track = r;
  return 0;
}

int fmp4_writer::add_aac_track(const audio_info& info, const uint8_t* config, size_t config_bytes) {
  if (!file || !muxer) return -1;
  if (audio_track >= 0) return 0;
  int r = fmp4_mux_add_audio(muxer, FMP4_OBJECT_AAC, info.channels, info.bits, int32_t(info.sample_rate), config,
                             config_bytes);
  if (r < 0) return -1;
  audio_track = r;
  return 0;
}

int fmp4_writer::add_video(uint8_t object_type, int width, int height, const uint8_t* config, size_t bytes) {
  if (!file || !muxer) return -1;
  if (video_track >= 0) return 0;
  // The muxer takes 16-bit sizes, so any value outside 0..65535 is refused rather than truncated.
  if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) return -1;
  int r = fmp4_mux_add_video(muxer, object_type, uint16_t(width), uint16_t(height), config, bytes);
  if (r < 0) return -1;
  video_track = r;
  return 0;
}

int fmp4_writer::add_h264_track(int width, int height, const uint8_t* avcc, size_t avcc_bytes) {
  return add_video(FMP4_OBJECT_H264, width, height, avcc, avcc_bytes);
}

int fmp4_writer::add_h265_track(int width, int height, const uint8_t* hvcc, size_t hvcc_bytes) {
  return add_video(FMP4_OBJECT_H265, width, height, hvcc, hvcc_bytes);
}

int fmp4_writer::write_audio(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts) {
  if (!file || !muxer || audio_track < 0) return -1;
  // Only a video key frame cuts a fragment. Without video, or while the
  // first key frame is still awaited (it may never come), cut on time
  // instead: otherwise audio would pile up in memory and nothing would
  // reach the file.
  uint32_t fragments = muxer->fragment_sequence;
  if (video_track < 0 || waiting_for_key_frame) {
    if (audio_fragment_start_ == INT64_MIN) audio_fragment_start_ = dts;
    // The first sample at least kAudioOnlyFragmentMs past the fragment's first dts closes that
    // fragment and restarts the clock. With a start at 5000, this is the first sample whose dts is
    // at or past 5000 + kAudioOnlyFragmentMs, and it opens the next fragment.
    if (dts - audio_fragment_start_ >= kAudioOnlyFragmentMs) {
      fmp4_mux_flush_fragment(muxer);
      audio_fragment_start_ = dts;
    }
  }
  int r = fmp4_mux_write_sample(muxer, audio_track, data, bytes, pts, dts, 0);
  sync_fragment(fragments);
  return r;
}

int fmp4_writer::write_video(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts, int flags) {
  if (!file || !muxer || video_track < 0) return -1;
  // Frames before the first key frame are dropped with -1. The first key frame ends the wait, and
  // from then on only video key frames cut fragments.
  if (waiting_for_key_frame && !(flags & FMP4_SAMPLE_KEY)) return -1;
  waiting_for_key_frame = false;
  uint32_t fragments = muxer->fragment_sequence;
  int r = fmp4_mux_write_sample(muxer, video_track, data, bytes, pts, dts, flags);
  sync_fragment(fragments);
  return r;
}
