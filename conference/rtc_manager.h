// RtcManager: the conferencing signalling service behind "/webrtc/socket".
// It owns the conferencing database, the ICE server list handed out at
// login, the registry of logged-in connections, the room registry, the id
// allocators and the signalling connections' ids, and it receives every
// message and every close of a signalling connection from the HTTP service.
//
// Lock order: room_lock before online_lock; neither is held while calling
// out to another subsystem except to queue a WebSocket frame (send_text only
// queues). The connection-id lock is taken alone. JSON values of a request
// are read before any lock is taken, so a conversion error never unwinds
// through a held lock.
//
// Threads: on_message and on_close run on the HTTP service's I/O workers,
// one connection's messages in order, different connections at once;
// init/stop on the thread that starts and stops the HTTP service.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>

#include "conference/rtc_chat_room.h"
#include "conference/sqlite3_db.h"
#include "foundation/jmutex.h"

class WebSocketHandler;

class RtcManager {
 public:
  RtcManager();
  RtcManager(const RtcManager&) = delete;
  RtcManager& operator=(const RtcManager&) = delete;
  virtual ~RtcManager();

  static RtcManager& instance();

  // Installs the WebSocket hooks, prepares the WebRTC crypto state, reads
  // the ICE list, opens the database and loads the group chats as rooms.
  // Empty on success, else the error text.
  std::wstring init();
  // Stops and drops every room, releases the crypto state, closes the
  // database. Always empty.
  std::wstring stop();

  // The WebSocket hooks.
  int on_message(WebSocketHandler& connection, const std::string& text);
  void on_close(WebSocketHandler& connection);

  // Identifier allocation.
  uint32_t alloc_user_id();
  uint32_t alloc_guest_id();
  // The caller holds room_lock.
  uint32_t alloc_room_id();
  uint32_t alloc_group_id();

  // {"id", "name", "owner", "face": null, "memo": null, "bulletin"}.
  static Json::Value group_chat_record(const RtcChatRoom& room);

  // Commands (the connection and the envelope's "data").
  int on_register(WebSocketHandler& connection, const Json::Value& data);
  int on_login(WebSocketHandler& connection, const Json::Value& data);
  int on_ready_user(WebSocketHandler& connection, const Json::Value& data);
  // The commands accepted without any effect or reply.
  int on_no_action(WebSocketHandler& connection, const Json::Value& data);

  // Friend groups and friends.
  int on_add_roster(WebSocketHandler& connection, const Json::Value& data);
  int on_del_roster(WebSocketHandler& connection, const Json::Value& data);
  int on_mdf_roster(WebSocketHandler& connection, const Json::Value& data);
  int on_move_roster(WebSocketHandler& connection, const Json::Value& data);
  int on_ask_user(WebSocketHandler& connection, const Json::Value& data);
  int on_ack_user(WebSocketHandler& connection, const Json::Value& data);
  int on_del_user(WebSocketHandler& connection, const Json::Value& data);
  // Profile.
  int on_get_user(WebSocketHandler& connection, const Json::Value& data);
  int on_mdf_user(WebSocketHandler& connection, const Json::Value& data);
  // Notes.
  int on_get_notegroup(WebSocketHandler& connection, const Json::Value& data);
  int on_add_notegroup(WebSocketHandler& connection, const Json::Value& data);
  int on_del_notegroup(WebSocketHandler& connection, const Json::Value& data);
  int on_add_notebook(WebSocketHandler& connection, const Json::Value& data);
  int on_del_notebook(WebSocketHandler& connection, const Json::Value& data);
  // Group chats.
  int on_add_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_del_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_ask_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_ack_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_invite_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_accept_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_reject_group_chat(WebSocketHandler& connection, const Json::Value& data);
  // Searches and lists.
  int on_find_user(WebSocketHandler& connection, const Json::Value& data);
  int on_find_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_list_online(WebSocketHandler& connection, const Json::Value& data);
  int on_get_repo(WebSocketHandler& connection, const Json::Value& data);

  // ---- calls, messages and devices ----
  // Call signalling relayed between two online users.
  int on_ask_call(WebSocketHandler& connection, const Json::Value& data);
  int on_agree_call(WebSocketHandler& connection, const Json::Value& data);
  int on_refuse_call(WebSocketHandler& connection, const Json::Value& data);
  int on_stop_call(WebSocketHandler& connection, const Json::Value& data);
  int on_offer_call(WebSocketHandler& connection, const Json::Value& data);
  int on_answer_call(WebSocketHandler& connection, const Json::Value& data);
  int on_candidate_call(WebSocketHandler& connection, const Json::Value& data);
  // The one relay behind the seven call words; log_line may be null.
  int relay_call(WebSocketHandler& connection, const Json::Value& data, const char* word, const char* log_line);
  // A direct message: relayed, or stored for the recipient's next login.
  int on_msg_user(WebSocketHandler& connection, const Json::Value& data);
  // Device roles; these take the whole envelope.
  int on_camera_message(WebSocketHandler& connection, const Json::Value& message);
  int on_monitor_message(WebSocketHandler& connection, const Json::Value& message);
  // A logged-in monitor's "query": the live streams whose key holds the name.
  int monitor_query(WebSocketHandler& connection, const Json::Value& message, Json::Value& reply);
  // The reply of a query that found keys: each key's entry in order, an
  // exact match (a key ending in "/" and the name) put first and ending it.
  static void fill_stream_query(Json::Value& reply, const std::deque<std::string>& keys, const std::string& name,
                                const Json::Value& idx, uint32_t camera, const std::string& url_prefix);
  // Device registries. add: 0, or 2024 when the connection is already in.
  // send: 2017 when the connection id names no registered device, else the
  // send's result; the text is queued under the registry's lock.
  int add_camera(WebSocketHandler& connection, const std::string& name);
  int remove_camera(WebSocketHandler& connection);
  int send_to_camera(uint64_t id, const std::string& text);
  // The connection id of the first camera with exactly this name, 0 if none.
  uint32_t find_camera(const std::string& name);
  int add_monitor(WebSocketHandler& connection, const std::string& name);
  int remove_monitor(WebSocketHandler& connection);
  int send_to_monitor(uint64_t id, const std::string& text);

  // Group-chat notices (join requests, invitations and their answers): the
  // request as read, the room check under the room lock (a refusal text or
  // null), and the hand-over or store with the requester's reply.
  struct group_notice_request {
    const char* word = "";
    int64_t tid = 0;
    int32_t gid = 0;
    int64_t time = 0;
    std::string text;
    uint32_t caller = 0;
    Json::Value data;   // the request, "fid" set to the caller where asked
    Json::Value reply;  // echoes data without "msg"
  };
  using group_room_check = std::function<const char*(RtcChatRoom& room)>;
  group_notice_request read_group_notice(WebSocketHandler& connection, const Json::Value& data, const char* word,
                                         bool caller_is_fid);
  // 0, or the result of the refusal already answered.
  int check_group_room(WebSocketHandler& connection, group_notice_request& request, const std::string& missing,
                       const group_room_check& check);
  int deliver_group_notice(WebSocketHandler& connection, group_notice_request& request, uint32_t recipient,
                           const Json::Value& notice, int type, const char* store_error,
                           const Json::Value* group = nullptr);

  // Logins: under online_lock the connection becomes the user's (fields,
  // registry entry, connection id); the reply then gets code "0" and its
  // data with the ICE list.
  void take_online(WebSocketHandler& connection, uint32_t id, int sex, const std::string& name);
  void send_welcome(WebSocketHandler& connection, Json::Value& reply, const Json::Value& data);
  // Appends one converted value per row of the query to list.
  void append_rows(Json::Value& list, const std::string& sql, const Sqlite3DB::Params& params,
                   const std::function<Json::Value(const Sqlite3DB::Row&)>& convert);

  // One registry of device connections; its lock is never held together with
  // the online-user or room lock.
  struct device_registry {
    explicit device_registry(const char* kind_word) : kind(kind_word) { lock.Init(); }
    struct entry {
      std::string name;
      uint32_t id = 0;  // the connection id
    };
    const char* kind;  // "camera" or "monitor", for the log lines
    JMutex lock;
    std::map<WebSocketHandler*, entry> entries;
  };
  device_registry cameras{"camera"};
  device_registry monitors{"monitor"};

  // A user's numbered groups (friend groups, note groups): adding one, and
  // deleting one whose items move back to group 0.
  struct numbered_group_kind {
    const char* add_word;
    const char* del_word;
    int32_t first_free;  // lower numbers are reserved
    const char* add_id_error;
    const char* del_id_error;
    const char* name_too_long;
    const char* insert_group;  // (owner, number, name)
    const char* delete_group;  // (owner, number)
    const char* move_items;    // (owner, number): items back to group 0
  };

  bool user_exists(int64_t id);
  // The friend record of `friend_id` in the list of `owner`; out stays as
  // it was when there is no such friendship.
  void friend_record(uint32_t owner, uint32_t friend_id, Json::Value& out);
  // The folder of the notes and the shared repository ("ims" beside the
  // executable unless set).
  std::wstring ims_folder() const;
  std::wstring ims_root;

  // 0 and the user object, or 2018 unless exactly one row exists.
  int read_user(uint32_t id, Json::Value& user);
  // The three pushes a user gets at login.
  int list_user(uint32_t id, Json::Value& push);
  int list_group_chat(uint32_t id, Json::Value& push);
  int list_offmsg(uint32_t id, Json::Value& push);

  // The logoff of a closing user connection: the registry entry goes only
  // when it belongs to this connection, and friends hear of it unless the
  // user is still online elsewhere.
  void user_logoff(uint32_t uid, const WebSocketHandler* connection);
  // Takes the connection out of every room; a live room this close left
  // empty goes, unless its owner is still online.
  int leave_rooms(WebSocketHandler& connection);

  // Rooms and shows: presence, live rooms and the show commands.
  int on_login_room_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_logoff_room_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_login_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_logoff_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_find_room(WebSocketHandler& connection, const Json::Value& data);
  int on_list_room(WebSocketHandler& connection, const Json::Value& data);
  int on_join_room(WebSocketHandler& connection, const Json::Value& data);
  int on_leave_room(WebSocketHandler& connection, const Json::Value& data);
  int on_msg_group_chat(WebSocketHandler& connection, const Json::Value& data);
  int on_on_show(WebSocketHandler& connection, const Json::Value& data);
  int on_off_show(WebSocketHandler& connection, const Json::Value& data);
  int on_whip_show(WebSocketHandler& connection, const Json::Value& data);
  int on_offer_show(WebSocketHandler& connection, const Json::Value& data);
  int on_whep_show(WebSocketHandler& connection, const Json::Value& data);
  int on_watch_show(WebSocketHandler& connection, const Json::Value& data);
  int on_answer_show(WebSocketHandler& connection, const Json::Value& data);
  // The "list_show" push of a room's shows other than the connection's own:
  // 0 when sent or the room is absent, 1001 when nothing was listed. The
  // caller holds room_lock.
  int push_show_list(WebSocketHandler& connection, uint32_t room_id);
  // whip_show and offer_show after their reply skeleton.
  int publish_offer(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply);

  // Connection ids: a counter, never an address or a descriptor. A
  // connection gets one when it logs in and loses it when it closes.
  uint32_t assign_connection_id(WebSocketHandler& connection);
  uint32_t connection_id(const WebSocketHandler& connection);
  WebSocketHandler* find_connection(uint32_t id);

  // One reply or push: the styled JSON text (tab indent, final line feed)
  // as one text frame.
  static std::string styled_text(const Json::Value& value);
  static int send_json(WebSocketHandler& connection, const Json::Value& value);

  // Copy of the ICE list; an empty array when none was read.
  Json::Value ice_servers();

  // Tests: what is registered, and the files init reads.
  size_t online_count();
  WebSocketHandler* online_connection(uint32_t id);
  size_t room_count();
  RtcChatRoom* find_room(uint32_t id);  // caller holds room_lock
  uint32_t peek_next_user_id();

  std::string database_path = "ims.db";
  std::string ice_path = "ice_server.json";

  Sqlite3DB db;
  JMutex online_lock;
  JMutex room_lock;

 private:
  bool init_crypto(std::wstring& error);
  void release_crypto();
  void load_ice_servers();
  void load_database();
  int guest_login(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply);
  int user_login(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply);
  // Sends the reply with its error code and returns result.
  int fail(WebSocketHandler& connection, Json::Value& reply, const char* code, int result);
  // Hands a notice to an online user, or stores it in the given offline
  // table: 0, 1 when stored, -1 when the store failed.
  int notify_or_store(uint32_t recipient, const Json::Value& notice, const std::string& insert,
                      const Sqlite3DB::Params& params);
  int add_numbered_group(WebSocketHandler& connection, const Json::Value& data, const numbered_group_kind& kind);
  int del_numbered_group(WebSocketHandler& connection, const Json::Value& data, const numbered_group_kind& kind);
  // accept_group_chat and reject_group_chat.
  int answer_invitation(WebSocketHandler& connection, const Json::Value& data, bool accept);
  // True when (asker, asked) has a friend request waiting for its answer.
  bool has_friend_request(uint32_t asker, uint32_t asked);

  // Guarded by online_lock.
  uint32_t next_user_id_ = 100000;
  std::unordered_map<uint32_t, WebSocketHandler*> online_users_;
  std::unique_ptr<Json::Value> ice_servers_;
  // Friend requests handed over while this process runs: (asker, asked).
  std::set<std::pair<uint32_t, uint32_t>> friend_requests_;

  // Guarded by room_lock.
  uint32_t group_id_counter_ = 100000;
  std::map<uint32_t, std::unique_ptr<RtcChatRoom>> rooms_;

  JMutex connection_lock_;
  uint32_t next_connection_id_ = 1;
  std::unordered_map<const WebSocketHandler*, uint32_t> connection_ids_;
  std::unordered_map<uint32_t, WebSocketHandler*> connections_;

  bool crypto_ready_ = false;
};

// The conferencing service for the process entry: install() makes the HTTP
// service start and stop it with itself; the start/stop pair runs it
// directly (empty text on success).
void install_conference_service();
std::wstring start_conference_service();
std::wstring stop_conference_service();

// The local time now as "%Y-%m-%d %H:%M:%S".
std::wstring local_time_wstring();
// The login proof of a registered user: md5hex(md5hex(id) + password).
std::string rtc_login_proof(uint32_t id, const std::string& password);
