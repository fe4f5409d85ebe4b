// The signalling dispatcher's JSON intake: any message, on an anonymous, a
// logged-in, a camera and a monitor connection, yields only well-formed JSON object
// replies and never an escaping exception, and closing the connections
// leaves no registry entry behind.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conference/rtc_manager.h"
#include "foundation/config.h"
#include "http/websocket.h"

namespace {

RtcManager& manager() {
  static RtcManager* instance = [] {
    // Rooms made by guest logins get no media socket here: an empty port
    // range keeps thousands of inputs from binding thousands of sockets.
    g_general_config.rtp_min = 2;
    g_general_config.rtp_max = 1;
    auto* m = new RtcManager();
    m->db.open(":memory:");
    m->db.createTables();
    m->db.exec("insert into user_base(id, name, password) values(100000,'u','abc')");
    m->db.exec("insert into user_friend(id, gid, fid) values(100000,0,100001),(100001,0,100000)");
    WebSocketHandler::set_close_callback([m](WebSocketHandler& ws) { m->on_close(ws); });
    return m;
  }();
  return *instance;
}

void check_replies(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) std::abort();
    if (!value.isObject() || (!value.isMember("code") && !value.isMember("msg"))) std::abort();
    if (text.empty() || text.back() != '\n') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtcManager& m = manager();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int state = 0; state < 4; ++state) {
    std::vector<std::string> sent;
    auto ws = std::make_unique<WebSocketHandler>();
    ws->send_callback = [&sent](const std::string& frame) {
      WebSocketParse parser;
      size_t consumed = 0;
      parser.feed(frame.data(), frame.size(), consumed);
      ws_package package;
      while (parser.pop(package) == 0) sent.push_back(package.payload);
    };
    if (state == 1) {
      ws->user_id = 100001;
    } else if (state == 2) {
      ws->user_id = 1;
      ws->role = "camera";
    } else if (state == 3) {
      ws->user_id = 1;
      ws->role = "monitor";
    }
    m.on_message(*ws, text);
    check_replies(sent);
    ws.reset();
    if (m.online_count() != 0) std::abort();
  }
  return 0;
}
