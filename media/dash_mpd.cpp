// DASH generator: per-set memory muxers, segment cutting and the MPD text.
#include "media/dash_mpd.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "foundation/clock.h"
#include "media/mp4_config.h"

namespace {

// Write callback of the memory I/O that each set's muxer writes through, with the set as param.
// The bound check is written as position > maximum - bytes so that position + bytes cannot
// overflow; for example, with maximum 100, position 90 and 20 bytes, 90 > 80 gives -7. A failed
// realloc returns -12 and leaves the old buffer in place.
int buffer_write(void* param, const void* data, uint64_t bytes) {
  auto* set = static_cast<dash_adaptation_set*>(param);
  if (bytes > set->maximum || set->position > set->maximum - bytes) return -7;
  size_t end = set->position + size_t(bytes);
  if (end > set->capacity) {
    // Grow past the need by DASH_BUFFER_HEADROOM so that small writes do not each realloc, but
    // never beyond maximum.
    size_t grow = end + DASH_BUFFER_HEADROOM;
    if (grow > set->maximum) grow = set->maximum;
    auto* grown = static_cast<uint8_t*>(realloc(set->data, grow));
    if (!grown) return -12;
    set->data = grown;
    set->capacity = grow;
  }
  memcpy(set->data + set->position, data, size_t(bytes));
  set->position = end;
  // size is the high-water mark: after a seek back, position can lie below size, and rewriting
  // there must not shrink what gets delivered.
  if (set->size < end) set->size = end;
  return 0;
}

int buffer_seek(void* param, int64_t offset) {
  auto* set = static_cast<dash_adaptation_set*>(param);
  // A negative position would make the next write land before the buffer.
  if (offset < 0) return -1;
  // Seeking to the end of the data or past it is allowed; only the hard limit is enforced.
  if (uint64_t(offset) >= set->maximum) return -7;
  set->position = size_t(offset);
  return 0;
}

int64_t buffer_tell(void* param) { return int64_t(static_cast<dash_adaptation_set*>(param)->position); }

// Reading back is refused: every read fails with -1.
int buffer_read(void*, void*, uint64_t) { return -1; }

const fmp4_io kMemoryIo = {buffer_read, buffer_write, buffer_seek, buffer_tell};

// Only the cursor and length are cleared; data and capacity are kept, so the next segment reuses
// the allocation.
void reset_buffer(dash_adaptation_set* set) {
  set->size = 0;
  set->position = 0;
}

// avcC from the collected parameter sets, for configurations that arrive as
// a NAL stream: the sample entry needs the record, not the raw bytes.
std::string build_avcc(const mpeg4_avc_config& avc) {
  std::string out;
  out.push_back(char(1));
  out.push_back(char(avc.profile));
  out.push_back(char(avc.compatibility));
  out.push_back(char(avc.level));
  out.push_back(char(0xFC | 3));  // 4-byte NAL lengths
  // The SPS count keeps only 5 bits, and the loop uses the same mask so that the count byte and
  // the entries that follow agree. Each entry carries a 16-bit big-endian length.
  out.push_back(char(0xE0 | (avc.sps_count & 0x1F)));
  for (int i = 0; i < (avc.sps_count & 0x1F); ++i) {
    out.push_back(char(avc.sps[i].bytes >> 8));
    out.push_back(char(avc.sps[i].bytes));
    out.append(reinterpret_cast<const char*>(avc.sps[i].data), avc.sps[i].bytes);
  }
  out.push_back(char(avc.pps_count));
  for (int i = 0; i < avc.pps_count; ++i) {
    out.push_back(char(avc.pps[i].bytes >> 8));
    out.push_back(char(avc.pps[i].bytes));
    out.append(reinterpret_cast<const char*>(avc.pps[i].data), avc.pps[i].bytes);
  }
  return out;
}

// Creates the set's muxer and track, writes and delivers the init segment.
// On failure the set is left uncounted and released.
int open_set(dash_mpd* mpd, dash_adaptation_set* set, bool video, const void* config, size_t bytes) {
  // FMP4_FLAG_SEGMENT together with kMemoryIo makes every byte the muxer writes land in set->data.
  set->muxer = fmp4_mux_create(&kMemoryIo, set, FMP4_FLAG_SEGMENT);
  if (!set->muxer) return -1;
  // Segment names and SegmentTimeline use the stream's dts, so tfdt must too.
  fmp4_mux_set_time_origin(set->muxer, 0);
  int r = video ? fmp4_mux_add_video(set->muxer, FMP4_OBJECT_H264, uint16_t(set->width), uint16_t(set->height),
                                     config, bytes)
                : fmp4_mux_add_audio(set->muxer, FMP4_OBJECT_AAC, uint16_t(set->channel_count),
                                     uint16_t(set->bits_per_sample), set->sample_rate, config, bytes);
  if (r >= 0) {
    set->track = r;
    r = fmp4_mux_write_init_segment(set->muxer);
    if (r == 0) {
      std::string name = std::string(set->prefix) + (video ? "init.m4v" : "init.m4a");
      // The init segment is reported with set_count + 1, zero times and zero duration, before this
      // set has an index.
      r = mpd->callback(mpd->param, mpd->set_count + 1, set->data, set->size, 0, 0, 0, name.c_str());
    }
  }
  // The init bytes were delivered (or failed), so the first media segment starts at offset 0 of an
  // empty buffer.
  reset_buffer(set);
  if (r != 0) {
    fmp4_mux_destroy(set->muxer);
    free(set->data);
    *set = dash_adaptation_set{};
    return r;
  }
  // set_count rises only on success, so a failed set's slot is reused by the next add.
  set->index = mpd->set_count++;
  return set->index;
}

bool check_new_set(dash_mpd* mpd, const char* prefix, size_t bytes, size_t minimum) {
  // This allows at most 7 sets. A prefix under 128 characters, plus up to 20 digits of an int64
  // dts, ".m4v" and the NUL, fits the 160-byte name in cut_set.
  return mpd && prefix && mpd->set_count + 1 < 8 && bytes >= minimum && strlen(prefix) < 128 && mpd->callback;
}

int64_t segment_end(const dash_adaptation_set& set) {
  // Cut at the newest frame itself (no following frame yet): count its length.
  if (set.last_dts == set.newest_frame_dts) return set.last_dts + set.newest_frame_duration;
  // On a key-frame cut, last_dts is the dts of the incoming key frame, which is not yet written,
  // so the segment ends there, exclusive. Example: frames at 0, 40 and 80 with a key frame at 120
  // give an end of 120. At the end of the stream, a last_dts of 80 gives 80 + 40.
  return set.last_dts;
}

int cut_set(dash_mpd* mpd, dash_adaptation_set* set) {
  // The muxer writes the pending fragment into the set's buffer; only then do data and size hold
  // the whole segment.
  int r = fmp4_mux_flush_fragment(set->muxer);
  if (r != 0) return r;
  dash_timeline_entry entry{set->segment_first_dts, segment_end(*set) - set->segment_first_dts};
  char name[160];
  // The name is prefix, first dts and extension, which is what the $Time$ SegmentTemplate in
  // dash_mpd_write expands to.
  snprintf(name, sizeof(name), "%s%" PRId64 "%s", set->prefix, set->segment_first_dts,
           set->object_type == FMP4_OBJECT_H264 ? ".m4v" : ".m4a");
  r = mpd->callback(mpd->param, set->index, set->data, set->size, set->segment_first_pts, set->segment_first_dts,
                    entry.d, name);
  if (r != 0) return r;
  // The timeline gains an entry only after the callback accepted the segment.
  set->timeline.push_back(entry);
  if (mpd->dynamic)
    while (set->timeline.size() > DASH_DYNAMIC_TIMELINE) set->timeline.pop_front();
  return 0;
}

struct text_out {
  char* buffer;
  size_t used = 0;  // may exceed the buffer: counts what would have been written
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    size_t room = used < DASH_MPD_BUFFER ? DASH_MPD_BUFFER - used : 0;
    // With no room left, vsnprintf with a null buffer and size 0 only returns the length it would
    // need, so used keeps counting. When room is short, the text is truncated and NUL-terminated.
    int n = vsnprintf(room ? buffer + used : nullptr, room, format, args);
    va_end(args);
    if (n > 0) used += size_t(n);
  }
};

void utc_text(int64_t seconds, char* out, size_t size) {
  time_t t = time_t(seconds);
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  // The format is ISO 8601 UTC; for example, 0 gives 1970-01-01T00:00:00Z.
  strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
}

}  // namespace

dash_mpd* dash_mpd_create(int dynamic, dash_segment_callback callback, void* param) {
  auto* mpd = new (std::nothrow) dash_mpd;
  if (!mpd) return nullptr;
  mpd->dynamic = dynamic;
  mpd->callback = callback;
  mpd->param = param;
  // This is a placeholder; dash_mpd_input replaces it with the wall clock at the first frame.
  mpd->availability_start = Brennick::wall_clock_ms() / 1000;
  return mpd;
}

int dash_mpd_add_video(dash_mpd* mpd, const char* prefix, uint8_t /*object_type*/, int width, int height,
                       const void* config, size_t bytes) {
  if (!check_new_set(mpd, prefix, bytes, 4) || !config) return -1;
  if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) return -1;
  auto* avc = new (std::nothrow) mpeg4_avc_config;
  if (!avc) return -1;
  memset(avc, 0, sizeof(*avc));
  std::string avcc;
  const auto* in = static_cast<const uint8_t*>(config);
  // The config is first tried as an avcC record, which must hold at least one SPS and one PPS.
  // Otherwise it is parsed as a NAL stream and rebuilt as an avcC by build_avcc.
  bool is_record = mpeg4_avc_config_load(in, bytes, avc) > 0 && avc->sps_count > 0 && avc->pps_count > 0;
  if (!is_record) {
    memset(avc, 0, sizeof(*avc));
    if (mpeg4_avc_config_from_stream(in, bytes, avc) <= 0) {
      delete avc;
      return -22;
    }
    avcc = build_avcc(*avc);
  } else {
    avcc.assign(reinterpret_cast<const char*>(in), bytes);
  }
  dash_adaptation_set* set = &mpd->sets[mpd->set_count];
  *set = dash_adaptation_set{};
  snprintf(set->prefix, sizeof(set->prefix), "%s", prefix);
  snprintf(set->representation_id, sizeof(set->representation_id), "H264");
  // The codecs string is taken from the avcC header bytes; for example, profile 100, compatibility
  // 0 and level 40 give avc1.640028.
  snprintf(set->codecs, sizeof(set->codecs), "avc1.%02x%02x%02x", avc->profile, avc->compatibility, avc->level);
  delete avc;
  set->width = width;
  set->height = height;
  // This default is reported until two increasing dts values give a measured frame duration.
  set->frame_rate = 25;
  set->object_type = FMP4_OBJECT_H264;
  return open_set(mpd, set, true, avcc.data(), avcc.size());
}

int dash_mpd_add_audio(dash_mpd* mpd, const char* prefix, uint8_t /*object_type*/, int channel_count,
                       int bits_per_sample, int sample_rate, const void* config, size_t bytes) {
  if (!check_new_set(mpd, prefix, bytes, 2) || !config) return -1;
  mpeg4_aac_config aac;
  memset(&aac, 0, sizeof(aac));
  if (mpeg4_aac_config_load(static_cast<const uint8_t*>(config), bytes, &aac) <= 0) return -22;
  dash_adaptation_set* set = &mpd->sets[mpd->set_count];
  *set = dash_adaptation_set{};
  snprintf(set->prefix, sizeof(set->prefix), "%s", prefix);
  snprintf(set->representation_id, sizeof(set->representation_id), "AAC");
  // The codecs string is taken from the AAC profile; for example, profile 2 gives mp4a.40.2. The
  // config itself goes to the muxer unchanged.
  snprintf(set->codecs, sizeof(set->codecs), "mp4a.40.%u", unsigned(aac.profile));
  set->channel_count = channel_count;
  set->bits_per_sample = bits_per_sample;
  set->sample_rate = sample_rate;
  set->object_type = FMP4_OBJECT_AAC;
  return open_set(mpd, set, false, config, bytes);
}

int dash_mpd_flush(dash_mpd* mpd) {
  if (!mpd) return -1;
  for (int i = 0; i < mpd->set_count; ++i) {
    dash_adaptation_set* set = &mpd->sets[i];
    int r = 0;
    // Only sets with written samples and a known first dts are cut; the others just have their
    // segment state reset.
    if (set->segment_bytes > 0 && set->segment_first_dts != INT64_MIN) {
      r = cut_set(mpd, set);
      // The duration is measured with the same end as the timeline entry in cut_set.
      int64_t duration = segment_end(*set) - set->segment_first_dts;
      if (duration > mpd->max_segment_duration) mpd->max_segment_duration = duration;
      if (duration > 0) {
        // segment_bytes counts input sample bytes over milliseconds, scaled to bits per second;
        // for example, 250000 bytes over 2000 ms gives 8 × 125000 = 1000000. The value only ever
        // rises, so the peak segment is advertised.
        int64_t bandwidth = 8 * (int64_t(set->segment_bytes) * 1000 / duration);
        if (bandwidth > INT32_MAX) bandwidth = INT32_MAX;
        if (bandwidth > set->bandwidth) set->bandwidth = int32_t(bandwidth);
      }
    }
    set->segment_first_pts = INT64_MIN;
    set->segment_first_dts = INT64_MIN;
    set->segment_bytes = 0;
    reset_buffer(set);
    // State is reset before this check, so the failed set starts a fresh segment. Sets after it
    // are not visited in this call and keep their pending segment.
    if (r != 0) {
      // The failed segment is gone with the buffer; let the next one try afresh.
      fmp4_mux_clear_error(set->muxer);
      return r;
    }
  }
  // After the sets, one callback with index 0, no data and a null name follows; its result is what
  // flush returns.
  return mpd->callback(mpd->param, 0, nullptr, 0, 0, 0, 0, nullptr);
}

int dash_mpd_input(dash_mpd* mpd, int index, const void* data, size_t bytes, int64_t pts, int64_t dts, int flags) {
  if (!mpd || index < 0 || index >= mpd->set_count) return -1;
  dash_adaptation_set* set = &mpd->sets[index];
  // An empty input records the final dts, so segment_end can add the last frame's length, and then
  // cuts every set.
  if (!data || bytes == 0) {
    set->last_dts = dts;
    return dash_mpd_flush(mpd);
  }
  // A video key frame cuts every set, audio included, before the frame is written, so the key
  // frame opens the new segment in every set at the same point. The flush result is ignored here.
  if ((flags & 1) && set->object_type == FMP4_OBJECT_H264) {
    set->last_dts = dts;
    dash_mpd_flush(mpd);
    // The presentation duration grows by the largest segment duration seen so far, not by the
    // duration of the segment just cut.
    mpd->presentation_duration += mpd->max_segment_duration;
  }
  if (mpd->time_origin == INT64_MIN) {
    // Time 0 of the presentation is this frame, available from now on.
    mpd->time_origin = dts;
    mpd->availability_start = Brennick::wall_clock_ms() / 1000;
  }
  // The first sample after a cut sets the times that name the segment and start its timeline
  // entry.
  if (set->segment_bytes == 0) {
    set->segment_first_pts = pts;
    set->segment_first_dts = dts;
  }
  // The frame duration is the dts step from the previous frame, and is kept as it was when dts
  // does not increase; for example, dts 40 after 0 gives 40.
  set->newest_frame_duration = (set->newest_frame_dts != INT64_MIN && dts > set->newest_frame_dts)
                                   ? dts - set->newest_frame_dts
                                   : set->newest_frame_duration;
  set->newest_frame_dts = dts;
  set->last_dts = dts;
  set->segment_bytes += bytes;
  return fmp4_mux_write_sample(set->muxer, set->track, data, bytes, pts, dts, flags);
}

size_t dash_mpd_write(dash_mpd* mpd, char* buffer) {
  if (!mpd || !buffer) return 0;
  text_out out{buffer};
  // d is the largest segment duration in whole seconds, never below 1; for example, 4500 ms gives
  // 4 and 1800 ms gives 1.
  unsigned d = mpd->max_segment_duration < 2000 ? 1u : unsigned(mpd->max_segment_duration / 1000);
  char available[32], publish[32];
  utc_text(mpd->availability_start, available, sizeof(available));
  utc_text(Brennick::wall_clock_ms() / 1000, publish, sizeof(publish));
  out.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD\n");
  out.add("    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n");
  out.add("    xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n");
  out.add("    xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\"\n");
  if (mpd->dynamic) {
    out.add("    type=\"dynamic\"\n");
    out.add("    minimumUpdatePeriod=\"PT%uS\"\n", d);
    out.add("    timeShiftBufferDepth=\"PT%uS\"\n", 5 * d + 1);
    out.add("    availabilityStartTime=\"%s\"\n", available);
    out.add("    minBufferTime=\"PT%uS\"\n", d);
    out.add("    publishTime=\"%s\"\n", publish);
    out.add("    profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n");
  } else {
    out.add("    type=\"static\"\n");
    out.add("    mediaPresentationDuration=\"PT%uS\"\n", unsigned(mpd->presentation_duration / 1000));
    out.add("    minBufferTime=\"PT%uS\"\n", d);
    out.add("    profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n");
  }
  out.add("  <Period start=\"PT0S\" id=\"dash\">\n");
  // presentationTimeOffset is the first frame's dts, so S@t values, which are raw stream dts, map
  // onto the period start.
  const int64_t origin = mpd->time_origin == INT64_MIN ? 0 : mpd->time_origin;
  for (int i = 0; i < mpd->set_count; ++i) {
    const dash_adaptation_set& set = mpd->sets[i];
    if (set.object_type == FMP4_OBJECT_H264) {
      // The rate the frames arrive at, once two of them were seen.
      int32_t rate = set.frame_rate;
      // This is 1000 ms divided by the frame duration, rounded; for example, 40 ms gives 1020 / 40
      // = 25, and 33 ms gives 1016 / 33 = 30.
      if (set.newest_frame_duration > 0) rate = int32_t((1000 + set.newest_frame_duration / 2) / set.newest_frame_duration);
      out.add("    <AdaptationSet contentType=\"video\" segmentAlignment=\"true\" bitstreamSwitching=\"true\">\n");
      out.add("      <Representation id=\"%s\" mimeType=\"video/mp4\" codecs=\"%s\" width=\"%d\" height=\"%d\" "
              "frameRate=\"%d\" startWithSAP=\"1\" bandwidth=\"%d\">\n",
              set.representation_id, set.codecs, set.width, set.height, rate, set.bandwidth);
      out.add("        <SegmentTemplate timescale=\"1000\" presentationTimeOffset=\"%" PRId64
              "\" media=\"%s$Time$.m4v\" initialization=\"%sinit.m4v\">\n",
              origin, set.prefix, set.prefix);
    } else {
      out.add("    <AdaptationSet contentType=\"audio\" segmentAlignment=\"true\" bitstreamSwitching=\"true\">\n");
      out.add("      <Representation id=\"%s\" mimeType=\"audio/mp4\" codecs=\"%s\" audioSamplingRate=\"%d\" "
              "startWithSAP=\"1\" bandwidth=\"%d\">\n",
              set.representation_id, set.codecs, set.sample_rate, set.bandwidth);
      out.add("        <AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
              "value=\"%d\"/>\n",
              set.channel_count);
      out.add("        <SegmentTemplate timescale=\"1000\" presentationTimeOffset=\"%" PRId64
              "\" media=\"%s$Time$.m4a\" initialization=\"%sinit.m4a\">\n",
              origin, set.prefix, set.prefix);
    }
    out.add("          <SegmentTimeline>\n");
    // Durations are written as unsigned 32-bit values.
    for (const auto& e : set.timeline) out.add("             <S t=\"%" PRId64 "\" d=\"%u\"/>\n", e.t, unsigned(uint32_t(e.d)));
    out.add("          </SegmentTimeline>\n        </SegmentTemplate>\n      </Representation>\n    </AdaptationSet>\n");
  }
  out.add("  </Period>\n");
  // The server's own clock, so that a player needs no outside time server
  // to find the live edge.
  if (mpd->dynamic) out.add("  <UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"%s\"/>\n", publish);
  out.add("</MPD>\n");
  // The buffer must hold DASH_MPD_BUFFER bytes. Text that does not fit with its NUL yields 0, not
  // a truncated MPD.
  return out.used < DASH_MPD_BUFFER ? out.used : 0;
}

void dash_mpd_destroy(dash_mpd* mpd) {
  if (!mpd) return;
  // A last flush delivers any pending segments through the callback before the muxers and buffers
  // of the counted sets are released.
  dash_mpd_flush(mpd);
  for (int i = 0; i < mpd->set_count; ++i) {
    fmp4_mux_destroy(mpd->sets[i].muxer);
    free(mpd->sets[i].data);
  }
  delete mpd;
}
