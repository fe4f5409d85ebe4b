/*
 * Runs one file transfer over IM frames of type 10, carrying both JSON control messages and data
 * chunks. open sizes the transfer into mtu-sized chunks: a download's sizes come from the local
 * file, and an upload's come from the peer's announced values. On a download, start sends a window
 * of chunks and an "ask". on_ack then either moves to the next window or, over UDP, resends the
 * chunks the peer listed as missing and sends a "reask". Once every chunk is out it sends
 * "askfin". On an upload, write_chunk stores each chunk at index * mtu, and on_ask/on_reask answer
 * with the indices still missing, taken from the received record. last_question holds the last ask
 * or reask so on_timer can repeat it.
 */
#include "conference/im_file_task.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "conference/im_frame.h"
#include "foundation/clock.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"

namespace {

constexpr uint8_t kFileType = 10;
// Offsets 0..256 from a window's begin can be listed in a qos string: 0-99 go in group one,
// 100-199 in group two, and 200-256 in group three.
constexpr uint32_t kMaxListedOffset = 256;
// A UDP chunk (payload plus at most 14 bytes of frame) must fit one datagram
// of the receive path.
constexpr uint32_t kMaxUdpMtu = 1536 - 14;
// Duplicates and stray indices must not grow the receive record without end.
constexpr size_t kMaxReceivedRecord = 65536;

// Produces indented multi-line JSON text, which becomes the payload of a control frame.
std::string render(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

// An empty group passes, so ".." parses to no indices.
bool valid_qos_group(const std::string& group) {
  if (group.size() % 2 != 0) return false;
  for (char c : group)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_control_character(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The window questions and answers all carry the same keys.
Json::Value window_message(uint32_t id, uint16_t task, const char* cmd, uint32_t begin, uint32_t end, int tid,
                           const std::string& qos) {
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["cmd"] = cmd;
  message["task"] = task;
  message["begin"] = begin;
  message["end"] = end;
  message["tid"] = tid;
  message["qos"] = qos;
  return message;
}

}  // namespace

// Each group is a run of two-digit offsets added to begin + 100 * group. For example, "05.12."
// with begin 1000 gives 1005 and 1112. A third dot lands in the last group and fails the digit
// check. indices is replaced only on success; otherwise the result is 110.
int parse_im_qos(const std::string& text, uint32_t begin, std::vector<uint32_t>& indices) {
  const size_t first = text.find('.');
  if (first == std::string::npos) return 110;
  const size_t second = text.find('.', first + 1);
  if (second == std::string::npos) return 110;
  const std::string groups[3] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                 text.substr(second + 1)};
  std::vector<uint32_t> parsed;
  for (uint32_t k = 0; k < 3; ++k) {
    if (!valid_qos_group(groups[k])) return 110;
    for (size_t i = 0; i < groups[k].size(); i += 2) {
      const uint32_t n = static_cast<uint32_t>((groups[k][i] - '0') * 10 + (groups[k][i + 1] - '0'));
      parsed.push_back(begin + 100 * k + n);
    }
  }
  indices = std::move(parsed);
  return 0;
}

// Offsets below begin or above 256 are dropped, and duplicates are merged after sorting. For
// example, begin 1000 with {1205, 1003, 1003, 999, 1300} gives "03..05". Every group gets its
// offset minus 100 * group, so group three can list up to "56".
std::string write_im_qos(const std::vector<uint32_t>& indices, uint32_t begin) {
  std::vector<uint32_t> offsets;
  for (uint32_t index : indices)
    if (index >= begin && index - begin <= kMaxListedOffset) offsets.push_back(index - begin);
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::string groups[3];
  for (uint32_t offset : offsets) {
    const uint32_t group = std::min<uint32_t>(offset / 100, 2);
    char digits[4];
    std::snprintf(digits, sizeof(digits), "%02u", offset - 100 * group);
    groups[group] += digits;
  }
  return groups[0] + "." + groups[1] + "." + groups[2];
}

// Indices below begin are erased from the caller's record, so later windows forget earlier ones.
// At most 257 indices, begin..begin+256 and below end, are checked. For example, begin 10, end 14
// and received {9,10,12} leave received {10,12} and give "0103..".
std::string build_im_missing_list(uint32_t begin, uint32_t end, std::deque<uint32_t>& received) {
  received.erase(std::remove_if(received.begin(), received.end(), [begin](uint32_t i) { return i < begin; }),
                 received.end());
  const std::unordered_set<uint32_t> have(received.begin(), received.end());
  std::vector<uint32_t> missing;
  for (uint32_t offset = 0; begin + offset < end && offset <= kMaxListedOffset; ++offset)
    if (!have.count(begin + offset)) missing.push_back(begin + offset);
  return write_im_qos(missing, begin);
}

// An empty result means the url was refused: it was empty, had a control character, had an empty,
// "." or ".." segment (which also catches "//" and a trailing slash), or had a colon in its first
// segment. For example, "a\\b.txt" maps to root + "ims/a/b.txt". With create_dirs, the folders of
// all but the last segment are made.
std::wstring im_local_path(const std::wstring& root, const std::string& url, bool create_dirs) {
  if (url.empty() || has_control_character(url)) return {};
  std::string path = url;
  std::replace(path.begin(), path.end(), '\\', '/');
  // One leading separator means the "ims" folder itself, as a bare name does.
  if (path[0] == '/') path.erase(0, 1);
  if (path.empty()) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return {};
  // A drive name would leave the folder on the system this protocol came from.
  if (parts.front().find(':') != std::string::npos) return {};
  std::wstring dir = root + L"ims/";
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir += utf8ToWide(parts[i]) + L"/";
  if (create_dirs && !createDirectory(dir)) return {};
  return dir + utf8ToWide(parts.back());
}

IMFileTask::~IMFileTask() { close_file(); }

// Resetting file makes a second call, such as the destructor after an explicit close, do nothing.
void IMFileTask::close_file() {
  if (file) std::fclose(file);
  file = nullptr;
}

std::string IMFileTask::describe(bool with_state) const {
  std::string text = "id: " + std::to_string(task) + ", mode: " + (is_udp() ? "udp" : "tcp") + ", url: " + url;
  if (with_state) text += std::string(", state: ") + (state == kFinished ? "success" : "failed");
  return text;
}

// The result is 1009 for an unknown cmd, 2015 for upload values that cannot describe a finite
// transfer, and 2018 when the local file cannot be opened. A download refuses a directory, or a
// file of more than UINT32_MAX chunks, by leaving file null.
int IMFileTask::open() {
  const bool download = cmd == "download";
  if (!download && cmd != "upload") return 1009;
  if (!download) {
    // A chunk index is checked against the announced size, so the size,
    // the chunk size and the window must describe a transfer that can end.
    const uint32_t mtu_limit = is_udp() ? kMaxUdpMtu : kImMaxPayload;
    if (mtu == 0 || mtu > mtu_limit || window == 0 || window > kMaxWindow) return 2015;
    // Rounds up: size 10000 with mtu 4000 gives 3 chunks, and size 0 gives count 0.
    const uint64_t chunks = (size + mtu - 1) / mtu;
    if (chunks > UINT32_MAX) return 2015;
    count = static_cast<uint32_t>(chunks);
  }
  const std::wstring path = im_local_path(root, url, true);
  if (!path.empty()) {
    if (download) {
      mtu = is_udp() ? kUdpMtu : kTcpMtu;
      window = kMaxWindow;
      const int64_t file_size = getFileSize(path);
      if (file_size >= 0 && !isDirectory(path)) {
        size = static_cast<uint64_t>(file_size);
        const uint64_t chunks = (size + mtu - 1) / mtu;
        if (chunks <= UINT32_MAX) {
          count = static_cast<uint32_t>(chunks);
          file = std::fopen(native_path(path).c_str(), "rb");
        }
      }
    } else {
      file = std::fopen(native_path(path).c_str(), "wb");
    }
  }
  if (!file) {
    LogError(download ? "im-file pull open file %s failed" : "im-file push open file %s failed",
             path.empty() ? url.c_str() : native_path(path).c_str());
    return 2018;
  }
  last_active = Brennick::tick_count();
  state = kRegistered;
  return 0;
}

// A non-zero result, including 2024 when no sender is set, marks the task failed and is handed
// back to the caller.
int IMFileTask::send_raw(const std::string& bytes) {
  const int result = sender ? sender(peer, bytes) : 2024;
  if (result != 0) state = kFailed;
  return result;
}

// Sending refreshes last_active. With remember set, the encoded frame is kept for on_timer to
// resend byte for byte.
int IMFileTask::send_control(const Json::Value& message, bool remember) {
  last_active = Brennick::tick_count();
  const std::string text = render(message);
  IMCSSOutMessage out;
  out.type = kFileType;
  out.length = static_cast<uint32_t>(text.size());
  out.payload = reinterpret_cast<const uint8_t*>(text.data());
  std::string encoded;
  write_im_message(encoded, out);
  if (remember) last_question = encoded;
  return send_raw(encoded);
}

int IMFileTask::send_cmd(const char* command) {
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["cmd"] = command;
  message["task"] = task;
  return send_control(message, false);
}

// A TCP task started over TCP answers on the connection the start arrived on. An upload then waits
// for chunks, while a download sends its first window.
int IMFileTask::start(const IMPeer& from) {
  last_active = Brennick::tick_count();
  state = kStarted;
  if (!is_udp() && from.from_tcp) peer.connection = from.connection;
  if (cmd == "upload") return 0;
  return send_window();
}

int IMFileTask::seek_to(uint32_t index) {
  const off_t position = static_cast<off_t>(index) * static_cast<off_t>(mtu);
  if (!file || fseeko(file, position, SEEK_SET) != 0) return fail(2018);
  return 0;
}

// Seeks once and relies on sequential reads. For example, with count 5, window 4 and next 0, it
// sends chunks 0-3 and ask(0,4). After the ack it sends chunk 4, the next send_chunk returns 2009,
// and it sends ask(4,5). After the following ack next equals count, so askfin goes out.
int IMFileTask::send_window() {
  if (next == count) return send_askfin();
  if (int r = seek_to(next); r != 0) return r;
  const uint32_t begin = next;
  for (uint32_t sent = 0; sent < window; ++sent) {
    const int r = send_chunk(next);
    if (r == 2009) break;
    if (r != 0) return fail(r);
    ++next;
  }
  return send_ask(begin, next);
}

// Reads from the file's current position, so the caller must seek_to(index) first. The last chunk
// is size minus its offset: for size 10000, mtu 4000 and index 2, that is 2000 bytes.
int IMFileTask::send_chunk(uint32_t index) {
  // index >= count also covers the empty file, whose count - 1 would wrap.
  if (index >= count) return 2009;
  const uint64_t offset = static_cast<uint64_t>(index) * mtu;
  const size_t want = index == count - 1 ? static_cast<size_t>(size - offset) : mtu;
  std::string bytes(want, '\0');
  const size_t got = want ? std::fread(bytes.data(), 1, want, file) : 0;
  // A short read is accepted only at end of file, and the payload shrinks to what was read.
  if (std::ferror(file) || (got != want && !std::feof(file))) return 2018;
  bytes.resize(got);
  // The options carry id as four big-endian bytes, then task as two.
  uint8_t options[6] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id >> 8),  static_cast<uint8_t>(id),
                        static_cast<uint8_t>(task >> 8), static_cast<uint8_t>(task)};
  IMCSSOutMessage out;
  out.type = kFileType;
  out.index = index;
  out.count = count;
  out.opt_len = sizeof(options);
  out.options = options;
  out.length = static_cast<uint32_t>(bytes.size());
  out.payload = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string encoded;
  if (write_im_chunk(encoded, out) != 0) return 2018;
  return send_raw(encoded);
}

int IMFileTask::send_ask(uint32_t begin, uint32_t end) {
  state = kAsked;
  return send_control(window_message(id, task, "ask", begin, end, tid, ""), true);
}

// An answer whose tid is below the current one replies to an earlier question, for example one
// repeated by on_timer, and is ignored. Over UDP, a qos other than ".." makes the window repeat
// rather than advance.
int IMFileTask::on_ack(const Json::Value& message) {
  const uint16_t answer = static_cast<uint16_t>(message["tid"].asInt());
  if (answer < tid) return 0;
  state = kAcknowledged;
  ++tid;
  resends = 0;
  const std::string qos = message["qos"].asString();
  if (is_udp() && qos != "..") {
    const uint32_t begin = message["begin"].asUInt();
    std::vector<uint32_t> indices;
    if (parse_im_qos(qos, begin, indices) != 0) return 110;
    return resend(indices, begin, message["end"].asUInt());
  }
  return send_window();
}

// Each index gets its own seek, because listed chunks need not be adjacent.
int IMFileTask::resend(const std::vector<uint32_t>& indices, uint32_t begin, uint32_t end) {
  for (uint32_t index : indices) {
    if (seek_to(index) != 0) return fail(2018);
    if (send_chunk(index) != 0) return fail(2018);
  }
  return send_reask(begin, end, indices);
}

int IMFileTask::send_reask(uint32_t begin, uint32_t end, const std::vector<uint32_t>& indices) {
  state = kReasked;
  return send_control(window_message(id, task, "reask", begin, end, tid, write_im_qos(indices, begin)), true);
}

int IMFileTask::send_askfin() {
  state = kAskedFin;
  return send_cmd("askfin");
}

int IMFileTask::send_close() {
  state = kFinished;
  return send_cmd("close");
}

int IMFileTask::send_ackfin() {
  state = kFinished;
  return send_cmd("ackfin");
}

// Each chunk must end within the announced size. For example, with size 10000, mtu 4000 and count
// 3, index 2 may carry 2000 bytes but not 2001.
int IMFileTask::write_chunk(uint32_t index, const std::string& bytes) {
  if (!file) return fail(2020);
  // The announced size bounds where a chunk may land: a peer cannot make the
  // server write (or seek) beyond the file it asked to upload.
  if (index >= count) return fail(2009);
  if (bytes.empty()) return fail(2018);
  const uint64_t offset = static_cast<uint64_t>(index) * mtu;
  if (offset + bytes.size() > size) return fail(2009);
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(2018);
  if (std::fwrite(bytes.data(), bytes.size(), 1, file) != 1) return fail(2018);
  if (is_udp()) {
    // The UDP record feeds on_ask and on_reask. Once it exceeds 65536 entries the oldest is
    // dropped, so duplicates cannot grow it without end.
    received.push_back(index);
    if (received.size() > kMaxReceivedRecord) received.pop_front();
  }
  return 0;
}

// Echoes the peer's own tid so that its on_ack accepts the reply. Over TCP the answer is always
// "..", meaning nothing is missing.
int IMFileTask::on_ask(const Json::Value& message) {
  const uint32_t begin = message["begin"].asUInt();
  const uint32_t end = message["end"].asUInt();
  const std::string missing = is_udp() ? build_im_missing_list(begin, end, received) : std::string("..");
  state = kAcknowledged;
  return send_control(window_message(id, task, "ack", begin, end, message["tid"].asInt(), missing), false);
}

// Of the indices the sender says it resent, answers with those still absent from the received
// record.
int IMFileTask::on_reask(const Json::Value& message) {
  const uint32_t begin = message["begin"].asUInt();
  const uint32_t end = message["end"].asUInt();
  std::vector<uint32_t> indices;
  if (parse_im_qos(message["qos"].asString(), begin, indices) != 0) return 110;
  const std::unordered_set<uint32_t> have(received.begin(), received.end());
  indices.erase(std::remove_if(indices.begin(), indices.end(), [&](uint32_t i) { return have.count(i) != 0; }),
                indices.end());
  state = kAcknowledged;
  return send_control(window_message(id, task, "reack", begin, end, message["tid"].asInt(), write_im_qos(indices, begin)),
                      false);
}

// Returns 0 once the resends exceed kMaxResends or the task has been idle for kIdleLimitMs, and -2
// otherwise. Only UDP downloads retransmit here: after kResendAfterMs of silence they repeat
// askfin or the saved ask/reask, count a resend and restart the idle clock.
int IMFileTask::on_timer() {
  if (resends > kMaxResends) return 0;
  const uint32_t now = Brennick::tick_count();
  if (now - last_active >= kIdleLimitMs) return 0;
  if (is_udp() && cmd == "download" && now - last_active >= kResendAfterMs) {
    bool sent = false;
    if (state == kAskedFin) {
      send_cmd("askfin");
      sent = true;
    } else if ((state == kAsked || state == kReasked) && !last_question.empty()) {
      send_raw(last_question);
      sent = true;
    }
    if (sent) {
      ++resends;
      last_active = now;
    }
  }
  return -2;
}
