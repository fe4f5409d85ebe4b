// The signalling dispatcher: parses each "/webrtc/socket" message, picks the
// command by the connection's login state and runs its handler. Also the one
// writer of replies and pushes.
#include "conference/rtc_dispatcher.h"

#include <json/json.h>

#include <sstream>

#include "conference/rtc_manager.h"
#include "foundation/auto_json.h"
#include "foundation/log.h"
#include "http/websocket.h"

namespace {

// Return value after the "bad type" login reply, sent when "type" names no device role.
constexpr int kBadType = 110;
// Return value after the reply that carries "bad type" or "bad command".
constexpr int kCaughtError = -1;

// Command words after login, in dispatch order.
const rtc_command kCommands[] = {
    {"msg_user", &RtcManager::on_msg_user},
    {"msg_group_chat", &RtcManager::on_msg_group_chat},
    {"get_repo", &RtcManager::on_get_repo},
    {"get_user", &RtcManager::on_get_user},
    {"ask_user", &RtcManager::on_ask_user},
    {"ack_user", &RtcManager::on_ack_user},
    {"del_user", &RtcManager::on_del_user},
    {"mdf_user", &RtcManager::on_mdf_user},
    {"find_user", &RtcManager::on_find_user},
    {"add_roster", &RtcManager::on_add_roster},
    {"del_roster", &RtcManager::on_del_roster},
    {"mdf_roster", &RtcManager::on_mdf_roster},
    {"move_roster", &RtcManager::on_move_roster},
    {"get_notegroup", &RtcManager::on_get_notegroup},
    {"add_notegroup", &RtcManager::on_add_notegroup},
    {"mdf_notegroup", &RtcManager::on_no_action},
    {"del_notegroup", &RtcManager::on_del_notegroup},
    {"add_notebook", &RtcManager::on_add_notebook},
    {"mdf_notebook", &RtcManager::on_no_action},
    {"del_notebook", &RtcManager::on_del_notebook},
    {"add_group_chat", &RtcManager::on_add_group_chat},
    {"del_group_chat", &RtcManager::on_del_group_chat},
    {"mdf_group_chat", &RtcManager::on_no_action},
    {"ask_group_chat", &RtcManager::on_ask_group_chat},
    {"ack_group_chat", &RtcManager::on_ack_group_chat},
    {"invite_group_chat", &RtcManager::on_invite_group_chat},
    {"accept_group_chat", &RtcManager::on_accept_group_chat},
    {"reject_group_chat", &RtcManager::on_reject_group_chat},
    {"find_group_chat", &RtcManager::on_find_group_chat},
    {"ask_call", &RtcManager::on_ask_call},
    {"stop_call", &RtcManager::on_stop_call},
    {"refuse_call", &RtcManager::on_refuse_call},
    {"agree_call", &RtcManager::on_agree_call},
    {"candidate_call", &RtcManager::on_candidate_call},
    {"offer_call", &RtcManager::on_offer_call},
    {"answer_call", &RtcManager::on_answer_call},
    {"list_room", &RtcManager::on_list_room},
    {"find_room", &RtcManager::on_find_room},
    {"join_room", &RtcManager::on_join_room},
    {"leave_room", &RtcManager::on_leave_room},
    {"on_show", &RtcManager::on_on_show},
    {"off_show", &RtcManager::on_off_show},
    {"whip_show", &RtcManager::on_whip_show},
    {"whep_show", &RtcManager::on_whep_show},
    {"offer_show", &RtcManager::on_offer_show},
    {"watch_show", &RtcManager::on_watch_show},
    {"answer_show", &RtcManager::on_answer_show},
    {"candidate_show", &RtcManager::on_no_action},
    {"ready_user", &RtcManager::on_ready_user},
    {"list_online", &RtcManager::on_list_online},
    {"login_room_chat", &RtcManager::on_login_room_chat},
    {"logoff_room_chat", &RtcManager::on_logoff_room_chat},
    {"login_group_chat", &RtcManager::on_login_group_chat},
    {"logoff_group_chat", &RtcManager::on_logoff_group_chat},
    {"ask_offmsg_group_chat", &RtcManager::on_no_action},
    {"ack_offmsg_group_chat", &RtcManager::on_no_action},
};

// Device roles take the whole envelope.
const rtc_command kDeviceCommands[] = {
    {"camera", &RtcManager::on_camera_message},
    {"monitor", &RtcManager::on_monitor_message},
};

// Camera and monitor logins set user_id to 1 and a role, so a logged-in device never counts as a
// user and keeps going through the device handlers.
bool logged_in_as_user(const WebSocketHandler& connection) {
  return connection.user_id != 0 && connection.role.empty();
}

}  // namespace

// Linear search of kCommands where the first equal word wins. Device words and unlisted words give
// null.
const rtc_command* find_rtc_command(const std::string& word) {
  for (const rtc_command& command : kCommands)
    if (word == command.word) return &command;
  return nullptr;
}

// Every reply and push is written as tab-indented styled JSON through this function.
std::string RtcManager::styled_text(const Json::Value& value) {
  std::ostringstream out;
  Json::StyledStreamWriter writer("\t");
  writer.write(out, value);
  return out.str();
}

int RtcManager::send_json(WebSocketHandler& connection, const Json::Value& value) {
  return connection.send_text(styled_text(value));
}

// Accepted words that do nothing succeed without sending any reply.
int RtcManager::on_no_action(WebSocketHandler&, const Json::Value&) { return 0; }

int RtcManager::on_message(WebSocketHandler& connection, const std::string& text) {
  AutoJson parsed;
  // Text that does not parse gets an "error" reply, yet the call returns 0 rather than an error
  // code.
  if (parsed.parse(text) != AutoJson::kOk) {
    Json::Value reply;
    reply["msg"] = "error";
    reply["code"] = "bad json";
    send_json(connection, reply);
    return 0;
  }
  const Json::Value& envelope = *parsed.root;
  Json::Value reply;
  std::string command;
  bool unknown = false;
  try {
    // Reading members of something that is not an object is a type error
    // like any other: the reply then carries only the code.
    const Json::Value& data = envelope["data"];
    command = envelope["msg"].asString();
    reply["msg"] = command;

    // A connection not logged in as a user, or one logged in as a device, is routed by the
    // envelope's "type". Without a type, only login and register are accepted.
    if (!logged_in_as_user(connection)) {
      const Json::Value& type = envelope["type"];
      if (!type.isNull()) {
        const std::string role = type.asString();
        for (const rtc_command& device : kDeviceCommands) {
          if (role != device.word) continue;
          // A table entry without a handler is treated as an unknown command.
          if (device.handler == nullptr) {
            unknown = true;
            break;
          }
          // Device handlers receive the whole envelope because they read msg, type, name and the
          // ids from its top level.
          return (this->*device.handler)(connection, envelope);
        }
        // Any type other than camera or monitor is refused whatever the command. For example, type
        // "user" gets a "login"/"bad type" reply and returns 110.
        if (!unknown) {
          Json::Value refused;
          refused["msg"] = "login";
          refused["code"] = "bad type";
          send_json(connection, refused);
          return kBadType;
        }
      } else if (!connection.role.empty()) {
        // A device stays a device: logging in as a user on top of it would
        // leave a registry entry that its close never removes.
        unknown = true;
      } else if (command == "login") {
        // on_login and on_register get only the "data" member.
        return on_login(connection, data);
      } else if (command == "register") {
        return on_register(connection, data);
      } else {
        unknown = true;
      }
    } else {
      // For a logged-in user the command word alone picks the handler, and "type" is ignored.
      const rtc_command* entry = find_rtc_command(command);
      if (entry == nullptr || entry->handler == nullptr)
        unknown = true;
      else
        return (this->*entry->handler)(connection, data);
    }
  } catch (const Json::Exception&) {
    // Handlers run inside the try, so a Json::Exception thrown in a handler also ends here, with
    // the command word already in reply["msg"].
    LogInfo("rtc-manager bad json %s", text.c_str());
    reply["code"] = "bad type";
    send_json(connection, reply);
    return kCaughtError;
  }
  // unknown is the only way here.
  LogInfo("rtc-manager bad json %s", text.c_str());
  // For example, a logged-in user sending "foo" gets {"msg": "foo", "code": "bad command"}, and
  // the call returns -1.
  reply["code"] = "bad command";
  send_json(connection, reply);
  return kCaughtError;
}
