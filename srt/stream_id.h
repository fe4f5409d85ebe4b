// The SRT stream id of a caller (the SRTO_STREAMID text): which stream it
// wants and whether it publishes or plays. Pure parsing of peer input.
//
// Grammar: fields separated by ","; field 1 the resource "app/stream",
// "/app/stream" or "host/app/stream"; field 2 a key, "=" and the role
// ("publisher" or "player", any case); fields 3 and later form the query,
// joined with "&". A two-piece resource is prefixed with the local host and
// port of the accepted connection.
#pragma once

#include <cstddef>
#include <string>

// The library's own limit of SRTO_STREAMID is below this; a longer text is
// refused without being looked at.
constexpr size_t kSrtStreamIdMax = 1024;

enum srt_stream_id_result : int {
  kStreamIdOk = 0,
  kStreamIdMalformed = 1,  // closed without a log line
  kStreamIdBadRole = 2,    // closed with the role line
};

struct srt_stream_id {
  std::string resource;  // host:port/app/stream
  std::string role;      // as written in the stream id
  std::string query;     // fields 3 and later joined with "&"
  bool publisher = false;
};

// local_host: numeric address of the accepted socket (IPv6 without
// brackets); local_port: its port text.
int parse_srt_stream_id(const std::string& text, const std::string& local_host, const std::string& local_port,
                        srt_stream_id& out);

// The authorisation target: "/" + the resource after its first "/", with
// "?" + query when there is one.
std::string srt_auth_target(const srt_stream_id& id);
