// The signalling envelope's command table: the words a logged-in user may
// send, in dispatch order, each with its handler. A word whose handler has
// not been built yet is listed without one and is answered as an unknown
// command; the words that are accepted without any effect carry the
// no-action handler.
#pragma once

#include <json/value.h>

#include <string>

class RtcManager;
class WebSocketHandler;

using rtc_command_handler = int (RtcManager::*)(WebSocketHandler&, const Json::Value&);

struct rtc_command {
  const char* word;
  rtc_command_handler handler;  // null: not available
};

// The table entry of a word (exact, case-sensitive), or null.
const rtc_command* find_rtc_command(const std::string& word);
