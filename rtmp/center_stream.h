// The record of a stream event or forward request exchanged between the
// stream registry and the central-server client.
#pragma once

#include <cstdint>
#include <string>

enum : int32_t {
  kCenterForwardTask = 0,
  kCenterStreamOn = 1,
  kCenterStreamFind = 2,
  kCenterStreamOff = -1,
};

struct center_stream {
  int32_t type = kCenterForwardTask;
  bool main = false;  // the stream's publisher is not itself a forward
  bool ssl = false;   // a forward task publishes over RTMPS
  std::string url;
  std::string kind;  // "rtmp" for the hub's events
  std::string target;
  std::string rewrite;
};
