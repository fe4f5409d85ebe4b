// SRT stream id parsing.
#include "srt/stream_id.h"

#include <vector>

#include "foundation/stream_url.h"

namespace {

// Pieces of the resource: a leading "/" is skipped and an empty last piece
// dropped; empty pieces between two "/" count.
std::vector<std::string> split_resource(const std::string& text) {
  std::vector<std::string> pieces;
  size_t pos = !text.empty() && text[0] == '/' ? 1 : 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) {
      if (pos < text.size()) pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return pieces;
}

std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    fields.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) return fields;
    pos = comma + 1;
  }
}

bool same_text_ignoring_case(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == 0) return false;
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return b[i] == 0;
}

bool has_control_or_blank(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

namespace {

// The key-value form of the SRT library's access-control convention:
// "#!::" then "key=value" pairs separated by ",", in any order. r is the
// resource, m the mode ("request" plays, "publish" publishes; request when
// absent); the other pairs (u= user, s= session, ...) form the query.
int parse_keyed_stream_id(const std::string& text, std::string& resource, srt_stream_id& out) {
  bool has_mode = false;
  for (const std::string& field : split_fields(text.substr(4))) {
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) return kStreamIdMalformed;
    const std::string key = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (key == "r") {
      if (!resource.empty()) return kStreamIdMalformed;
      resource = value;
    } else if (key == "m") {
      if (has_mode) return kStreamIdMalformed;
      has_mode = true;
      out.role = value;
    } else {
      if (!out.query.empty()) out.query += "&";
      out.query += field;
    }
  }
  if (resource.empty()) return kStreamIdMalformed;
  if (!has_mode || same_text_ignoring_case(out.role, "request")) {
    out.role = "player";
  } else if (same_text_ignoring_case(out.role, "publish")) {
    out.role = "publisher";
    out.publisher = true;
  } else {
    return kStreamIdBadRole;
  }
  return kStreamIdOk;
}

}  // namespace

int parse_srt_stream_id(const std::string& text, const std::string& local_host, const std::string& local_port,
                        srt_stream_id& out) {
  out = srt_stream_id();
  if (text.empty() || text.size() > kSrtStreamIdMax) return kStreamIdMalformed;
  std::string resource;
  const bool keyed = text.compare(0, 4, "#!::") == 0;
  if (keyed) {
    const int result = parse_keyed_stream_id(text, resource, out);
    if (result != kStreamIdOk) return result;
  } else {
    const std::vector<std::string> fields = split_fields(text);
    if (fields.size() < 2) return kStreamIdMalformed;
    // The role is judged first: a caller with an unknown role hears about
    // the role whatever its resource looks like.
    const size_t equals = fields[1].find('=');
    out.role = equals == std::string::npos ? std::string() : fields[1].substr(equals + 1);
    if (same_text_ignoring_case(out.role, "publisher"))
      out.publisher = true;
    else if (!same_text_ignoring_case(out.role, "player"))
      return kStreamIdBadRole;
    resource = fields[0];
    for (size_t i = 2; i < fields.size(); ++i) {
      if (i > 2) out.query += "&";
      out.query += fields[i];
    }
  }

  const std::vector<std::string> pieces = split_resource(resource);
  std::string host;
  size_t first = 0;
  if (pieces.size() == 3) {
    host = pieces[0];
    first = 1;
  } else if (pieces.size() == 2) {
    if (local_host.empty() || local_port.empty()) return kStreamIdMalformed;
    // An IPv6 host needs its brackets to stay one authority.
    host = local_host.find(':') != std::string::npos ? "[" + local_host + "]" : local_host;
    host += ":" + local_port;
  } else {
    return kStreamIdMalformed;
  }
  // Application and stream name key the stream everywhere and become file
  // and folder names in the recording and segment outputs.
  const std::string& app = pieces[first];
  const std::string& stream = pieces[first + 1];
  if (!is_safe_path_name(app) || !is_safe_path_name(stream) || has_control_or_blank(app) ||
      has_control_or_blank(stream) || !is_safe_path_name(host) || has_control_or_blank(host) ||
      host.find('\\') != std::string::npos || host.find('?') != std::string::npos ||
      app.find('?') != std::string::npos || stream.find('?') != std::string::npos)
    return kStreamIdMalformed;

  // The query becomes part of the authorisation URL.
  if (has_control_or_blank(out.query) || out.query.find('#') != std::string::npos) return kStreamIdMalformed;
  out.resource = host + "/" + app + "/" + stream;
  return kStreamIdOk;
}

std::string srt_auth_target(const srt_stream_id& id) {
  size_t slash = id.resource.find('/');
  std::string target = "/" + (slash == std::string::npos ? std::string() : id.resource.substr(slash + 1));
  if (!id.query.empty()) target += "?" + id.query;
  return target;
}
