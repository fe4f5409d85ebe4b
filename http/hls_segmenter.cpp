// HLS segmenter: segment cuts, live window, playlists and HLS backups.
#include "http/hls_segmenter.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/stream_outputs.h"

namespace {

constexpr size_t kCopyBlock = 4196;

// "<n>.ts" -> n; 0 for anything that does not end in a number.
int64_t segment_number(const std::wstring& name) {
  if (name.size() <= 3) return 0;
  return std::wcstoll(name.substr(0, name.size() - 3).c_str(), nullptr, 10);
}

std::wstring format_local_time(const char* format) {
  const time_t seconds = static_cast<time_t>(Brennick::wall_clock_ms() / 1000);
  struct tm local {};
  char text[128] = {};
  if (!localtime_r(&seconds, &local) || !std::strftime(text, sizeof text, format, &local)) return std::wstring();
  return narrowToWide(text);
}

std::string dec(int64_t n) { return std::to_string(n); }

}  // namespace

std::string make_hls_playlist(const std::deque<hls_segment>& segments, size_t count, const std::string& uri_prefix,
                              bool record, int64_t media_sequence, uint32_t target_seconds) {
  if (count > segments.size()) count = segments.size();
  uint64_t longest = 0;
  for (size_t i = 0; i < count; ++i)
    if (segments[i].duration_ms > longest) longest = segments[i].duration_ms;
  const int64_t first = media_sequence >= 0 ? media_sequence : count ? segment_number(segments[0].name) : -1;
  const uint64_t target = target_seconds ? target_seconds : (longest + 999) / 1000;

  std::ostringstream text;
  text << "#EXTM3U\n#EXT-X-VERSION:3\n" << (record ? "#EXT-X-ALLOW-CACHE:YES\n" : "#EXT-X-ALLOW-CACHE:NO\n");
  text << "#EXT-X-TARGETDURATION:" << target << "\n";
  text << "#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
  for (size_t i = 0; i < count; ++i) {
    text << "#EXTINF:" << static_cast<double>(segments[i].duration_ms) / 1000 << ",\n";
    text << uri_prefix << wideToUtf8(segments[i].name) << "\n";
  }
  if (record) text << "#EXT-X-ENDLIST\n";
  return text.str();
}

HlsMaker::HlsMaker(bool record_, const std::string& app_, const std::string& stream_, int32_t rec_path_index_)
    : record(record_), app(app_), stream(stream_), rec_path_index(rec_path_index_) {
  const uint32_t seconds = g_http_config.hlsduration ? g_http_config.hlsduration : 1;
  duration_ms = seconds * 1000;
  window = g_http_config.hlssegment ? g_http_config.hlssegment : 1;
  target_seconds = seconds;
  if (record) backup_tick = Brennick::tick_count();
}

HlsMaker::~HlsMaker() {
  for (const auto& path : kept_files) deleteFile(path);
}

bool HlsMaker::records_hls() const { return record && g_http_config.recmode == 0; }

void HlsMaker::new_segment(uint64_t start_ms, uint64_t finished_ms) {
  const bool had_segment = sequence > 0;
  const bool written = !had_segment || finish_ts();
  std::wstring name;
  open_ts(name, sequence);
  ++sequence;
  if (had_segment && !written) {
    // A playlist must never name a file that is not whole (a full disk
    // leaves empty or cut segments): the segment is dropped and its number
    // skipped.
    if (!write_failing)
      LogInfo("hls(%p) segment %s of %s/%s could not be written, left out of the playlist", static_cast<void*>(this),
              wideToUtf8(current_name).c_str(), app.c_str(), stream.c_str());
    write_failing = true;
    delete_ts(sequence - 2);
  } else if (had_segment) {
    if (write_failing)
      LogInfo("hls(%p) segments of %s/%s are written again", static_cast<void*>(this), app.c_str(), stream.c_str());
    write_failing = false;
    hls_segment finished{finished_ms, current_name};
    live_list.push_back(finished);
    // Rounded to the nearest second, as a playlist's target is compared.
    const uint64_t rounded = (finished_ms + 500) / 1000;
    if (rounded > target_seconds) target_seconds = static_cast<uint32_t>(rounded);
    trim_live();
    update_live_m3u8();
    if (records_hls()) {
      rec_list.push_back(finished);
      const uint32_t now = Brennick::tick_count();
      if (now - backup_tick > g_http_config.recduration * 60000u) {
        backup_tick = now;
        backup(false);
      }
    }
  }
  segment_bytes = 0;
  segment_start = start_ms;
  segment_open = true;
  current_name = name;
}

void HlsMaker::trim_live() {
  const int64_t seq = sequence;
  while (live_list.size() > window) {
    live_list.pop_front();
    ++media_sequence;
  }
  if (records_hls()) return;
  // A segment that left the playlist stays on disk for as long as a player
  // may still hold a playlist naming it: the playlist's length plus one
  // segment. The oldest listed segment is number sequence - 1 - window.
  const int64_t floor = int64_t(window) + 3;
  const int64_t cache = g_http_config.hlslivecache < floor ? floor : g_http_config.hlslivecache;
  if (seq >= int64_t(window) + cache) delete_ts(static_cast<int32_t>(seq - window - cache));
}

void HlsMaker::update_live_m3u8() {
  if (live_list.size() < window) return;
  write_live_m3u8(make_hls_playlist(live_list, window, stream + "/", false, media_sequence, target_seconds));
}

void HlsMaker::update_rec_m3u8(const std::wstring& name) {
  write_rec_m3u8(make_hls_playlist(rec_list, rec_list.size(), stream + "/" + wideToUtf8(name) + "/", true), name);
}

hls_file open_write_file(const std::wstring& path) {
  FILE* f = std::fopen(native_path(path).c_str(), "wb");
  if (!f) return hls_file();
  return hls_file(f, [](FILE* p) { std::fclose(p); });
}

std::wstring make_date_dir_name() { return format_local_time("%Y-%m-%d"); }
std::wstring make_time_dir_name() { return format_local_time("%H-%M-%S"); }

std::wstring get_rec_path(int32_t i) {
  if (i < 0 || static_cast<size_t>(i) >= g_http_config.recparallel.size()) return std::wstring();
  return g_http_config.recparallel[static_cast<size_t>(i)];
}

HlsMakerImp::HlsMakerImp(int32_t rec_path_index_, bool record_, const StreamUrl& url)
    : HlsMaker(record_, url.app, url.stream, rec_path_index_) {
  const std::string host = live_folder_host(url.host());
  // Host and stream come from the publisher and become folder names.
  if (!is_safe_path_name(host) || !is_safe_path_name(url.stream) || g_http_config.livepath.empty()) {
    LogInfo("hls(%p) unsafe stream folder name, no segments will be written", static_cast<void*>(this));
    return;
  }
  dir_ = g_http_config.livepath + narrowToWide(host) + L"/" + narrowToWide(url.stream);
  folder_key_ = url.app + "/" + url.stream;
  folder_host_ = host;
  register_live_folder(folder_key_, folder_host_);
  if (!createDirectory(dir_)) LogInfo("create hls directory(%s) failed.", native_path(dir_).c_str());
}

HlsMakerImp::~HlsMakerImp() {
  if (!folder_key_.empty()) unregister_live_folder(folder_key_, folder_host_);
  if (records_hls()) backup(true);
  segment_file.reset();
  // An empty dir_ would name the working folder.
  if (!dir_.empty()) deleteDirectory(dir_, L".ts,.m3u8", true);
}

std::wstring HlsMakerImp::segment_path(int32_t n) const { return dir_ + L"/" + std::to_wstring(n) + L".ts"; }

std::wstring HlsMakerImp::relative_part() const {
  const std::wstring& live = g_http_config.livepath;
  if (dir_.compare(0, live.size(), live) == 0) return dir_.substr(live.size());
  return dir_;
}

std::wstring HlsMakerImp::record_base() const {
  if (rec_path_index == -1) return getRecordDir();
  std::wstring base = get_rec_path(rec_path_index);
  if (base.empty()) return getRecordDir();
  // A configured path without its closing separator would glue the host onto
  // the last folder name.
  if (base.back() != L'/' && base.back() != L'\\') base += L'/';
  return base;
}

void HlsMakerImp::write_live_m3u8(const std::string& text) {
  if (dir_.empty()) return;
  const std::wstring path = dir_ + L"/live.m3u8";
  // Written aside and renamed over the old one: a reader never sees a
  // half-written playlist, and a full disk leaves the previous one whole.
  const std::wstring scratch = path + L".tmp";
  FILE* f = std::fopen(native_path(scratch).c_str(), "wb");
  if (!f) {
    LogInfo("create hls file(%s) failed.", native_path(path).c_str());
    return;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(native_path(scratch).c_str(), native_path(path).c_str()) != 0) {
    std::remove(native_path(scratch).c_str());
    LogInfo("create hls file(%s) failed.", native_path(path).c_str());
  }
}

void HlsMakerImp::write_ts(const void* data, size_t len) {
  if (!segment_file || !data || !len) return;
  const size_t put = std::fwrite(data, 1, len, segment_file.get());
  segment_bytes += put;
  if (put != len) segment_failed_ = true;
}

bool HlsMakerImp::finish_ts() {
  bool whole = segment_file && !segment_failed_;
  if (segment_file) {
    if (std::fflush(segment_file.get()) != 0 || std::ferror(segment_file.get())) whole = false;
    segment_file.reset();
  }
  segment_failed_ = false;
  return whole;
}

void HlsMakerImp::write_rec_m3u8(const std::string& text, const std::wstring& name) {
  if (dir_.empty()) return;
  const std::wstring path = getRecordDir() + relative_part() + L"/" + name + L".m3u8";
  // With a configured record path the data lives elsewhere and this dated
  // folder may not exist yet.
  std::wstring folder;
  if (getFileDir(path, folder)) createDirectory(folder);
  hls_file f = open_write_file(path);
  if (!f) {
    LogInfo("create rec hls file(%s) failed", native_path(path).c_str());
    return;
  }
  std::fwrite(text.data(), 1, text.size(), f.get());
}

void HlsMakerImp::open_ts(std::wstring& name, int32_t n) {
  segment_file.reset();
  segment_failed_ = false;
  name = std::to_wstring(n) + L".ts";
  if (dir_.empty()) return;
  const std::wstring path = segment_path(n);
  segment_file = open_write_file(path);
  if (!segment_file) LogInfo("create ts file(%s) failed", native_path(path).c_str());
}

void HlsMakerImp::delete_ts(int32_t n) {
  if (dir_.empty() || records_hls()) return;
  deleteFile(segment_path(n));
}

void HlsMakerImp::backup(bool final) {
  if (dir_.empty()) return;
  const std::wstring relative = relative_part();
  const std::wstring date = make_date_dir_name();
  std::wstring time = make_time_dir_name();
  const std::wstring folder = record_base() + relative + L"/" + date;
  if (!createDirectory(folder)) {
    LogInfo("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), native_path(folder).c_str());
    return;
  }
  // Two backups within one second (a final one right after a periodic one)
  // would otherwise truncate the earlier backup's data.
  for (int i = 1; fileExists(folder + L"/" + time + L".ts") || fileExists(folder + L"/" + time + L".info"); ++i)
    time = make_time_dir_name() + L"(" + std::to_wstring(i) + L")";

  const std::wstring data_path = folder + L"/" + time + L".ts";
  hls_file data = open_write_file(data_path);
  hls_file index = open_write_file(folder + L"/" + time + L".info");

  // The segment in progress goes into the final backup with the previous
  // segment's length; right after a periodic backup the list is empty and
  // the target length stands in, so a stop never drops the last segment.
  if (final && !current_name.empty() && (rec_list.empty() || rec_list.back().name != current_name))
    rec_list.push_back(hls_segment{rec_list.empty() ? duration_ms : rec_list.back().duration_ms, current_name});
  // The segment in progress is read back below; its buffered tail must be on disk.
  if (segment_file) std::fflush(segment_file.get());

  std::string index_text;
  int64_t offset = 0;
  if (data) {
    char block[kCopyBlock];
    for (const auto& entry : rec_list) {
      const std::wstring path = dir_ + L"/" + entry.name;
      FILE* in = std::fopen(native_path(path).c_str(), "rb");
      if (!in) continue;
      off_t size = -1;
      if (fseeko(in, 0, SEEK_END) == 0) size = ftello(in);
      if (size < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        std::fclose(in);
        continue;
      }
      // The index must describe the data file, so it records what was
      // actually copied rather than the size measured before the copy.
      int64_t copied = 0;
      while (copied < size) {
        const size_t got = std::fread(block, 1, kCopyBlock, in);
        if (got == 0) break;
        const size_t put = std::fwrite(block, 1, got, data.get());
        copied += static_cast<int64_t>(put);
        if (put != got) {
          if (errno)
            LogInfo("hls( %p ) write file( %s ) failed( %d )", static_cast<void*>(this), native_path(data_path).c_str(),
                    errno);
          else
            LogInfo("hls( %p ) write file( %s ) failed!", static_cast<void*>(this), native_path(data_path).c_str());
          break;
        }
      }
      std::fclose(in);
      kept_files.push_back(path);
      if (kept_files.size() > g_http_config.hlsreccache) {
        deleteFile(kept_files.front());
        kept_files.pop_front();
      }
      index_text += wideToUtf8(entry.name) + "|" + dec(copied) + "|" + dec(offset) + "\r\n";
      offset += copied;
    }
  }
  if (index) std::fwrite(index_text.data(), 1, index_text.size(), index.get());
  data.reset();
  index.reset();

  update_rec_m3u8(date + L"/" + time);
  const std::wstring stale = dir_ + L"/rec.m3u8";
  if (fileExists(stale)) deleteFile(stale);
  rec_list.clear();
}
