// The signalling manager's life cycle, registries, id allocation and the
// close of a signalling connection.
#include "conference/rtc_manager.h"

#include <json/json.h>

#include <utility>
#include <vector>

#include "foundation/auto_json.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/http_handler.h"
#include "http/http_manager.h"
#include "http/websocket.h"
#include "net/tls_config.h"
#include "net/tls_context.h"
#include "rtc/dtls_certificate.h"
#include "rtc/ice_lite.h"
#include "rtc/rtc_shared_state.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"

namespace {

// Splits the id space: alloc_room_id hands out live-room ids from 1 to one below this bound, and
// alloc_group_id hands out group-chat ids at this bound and above.
constexpr uint32_t kLiveRoomBound = RtcChatRoom::kLiveRoomBound;
// Past this many group chats a wrapped counter gives up looking for a gap.
constexpr int64_t kMaxGroupChats = 1000000;

// Device connections skip the user logoff in on_close and leave the camera or monitor registry
// instead.
bool is_device_role(const std::string& role) { return role == "camera" || role == "monitor"; }

// A WebSocket-FLV viewer shares the WebSocket handler class with the
// signalling channel; its frames are not signalling.
bool is_signalling(const WebSocketHandler& connection) {
  // A connection with no owner, or whose owner has no stream URL, counts as signalling.
  return connection.owner == nullptr || connection.owner->stream_url.empty();
}

}  // namespace

// The three mutexes are initialised here, before any other member can take them.
RtcManager::RtcManager() {
  online_lock.Init();
  room_lock.Init();
  connection_lock_.Init();
}

RtcManager::~RtcManager() {
  // The connections are not ours; the rooms are.
  CAutoLock guard(room_lock);
  rooms_.clear();
}

// A function-local static is built on the first call, and C++11 makes that first construction
// thread-safe.
RtcManager& RtcManager::instance() {
  static RtcManager manager;
  return manager;
}

// The hooks are installed before the crypto step, so they stay in place even when init returns the
// crypto error text.
std::wstring RtcManager::init() {
  WebSocketHandler::set_close_callback([this](WebSocketHandler& connection) {
    if (is_signalling(connection)) on_close(connection);
  });
  // Frames from WebSocket-FLV viewers are dropped, and any std::exception from a command is logged
  // here.
  WebSocketHandler::set_message_callback([this](WebSocketHandler& connection, const ws_package& message) {
    if (!is_signalling(connection)) return;
    try {
      on_message(connection, message.payload);
    } catch (const std::exception& e) {
      // Nothing may unwind into the connection's I/O worker.
      LogError("rtc-manager message failed( %s )", e.what());
    }
  });

  std::wstring error;
  if (!init_crypto(error)) return error;
  load_ice_servers();
  load_database();
  // Only logs when no server certificate is configured; nothing is built in this function.
  if (Brennick::ssl_current_config().servercert.empty()) LogInfo("rtc-manager build self-signed certificate.");
  LogInfo("rtc-manager started( rooms: %zu )", room_count());
  return std::wstring();
}

// The HMAC, DTLS and SRTP state is shared with the ".wms" delivery: counted,
// so that whichever service stops first leaves it to the other.
bool RtcManager::init_crypto(std::wstring& error) {
  // A second init does not acquire again, so each acquire is matched by exactly one release in
  // release_crypto.
  if (crypto_ready_) return true;
  error = rtc_shared_state_acquire();
  crypto_ready_ = error.empty();
  return crypto_ready_;
}

void RtcManager::release_crypto() {
  if (crypto_ready_) rtc_shared_state_release();
  crypto_ready_ = false;
}

void RtcManager::load_ice_servers() {
  // The file is read before the lock is taken, so only the swap of the list happens under
  // online_lock.
  const std::string text = readFile(ice_path);
  CAutoLock guard(online_lock);
  // A missing or empty file keeps what an earlier start read.
  if (text.empty()) return;
  AutoJson parsed;
  // Text that does not parse drops the earlier list, and ice_servers() then returns an empty
  // array.
  if (parsed.parse(text) != AutoJson::kOk) {
    ice_servers_.reset();
    return;
  }
  ice_servers_ = std::make_unique<Json::Value>(*parsed.root);
}

void RtcManager::load_database() {
  // Existence is checked before open, so a database absent at start only gets its tables created
  // and nothing is loaded from it.
  const bool existed = fileExists(utf8ToWideOrEmpty(database_path));
  db.open(database_path);
  if (!existed) {
    db.createTables();
    return;
  }
  Sqlite3DB::Rows top;
  if (db.query(top, "select max(id) from user_base", {})) {
    const int64_t highest = Sqlite3DB::integer(top.front(), "max(id)");
    CAutoLock guard(online_lock);
    // The user counter continues past the highest stored id, e.g. max(id) 100041 makes the next id
    // 100042.
    next_user_id_ = static_cast<uint32_t>(highest + 1);
  }
  Sqlite3DB::Rows groups;
  db.query(groups, "select * from group_base", {});
  // A room binds its media socket at its first show.
  CAutoLock guard(room_lock);
  for (const Sqlite3DB::Row& row : groups) {
    const auto id = static_cast<uint32_t>(Sqlite3DB::integer(row, "id"));
    // Running init again without stop keeps the existing room objects instead of replacing them.
    if (rooms_.count(id) != 0) continue;
    rooms_.emplace(id, std::make_unique<RtcChatRoom>(id, static_cast<uint32_t>(Sqlite3DB::integer(row, "owner")),
                                                     Sqlite3DB::text(row, "name")));
  }
}

// Rooms are swapped out under room_lock but stopped after it is released, so no room's stop runs
// while the room lock is held.
std::wstring RtcManager::stop() {
  std::map<uint32_t, std::unique_ptr<RtcChatRoom>> gone;
  {
    CAutoLock guard(room_lock);
    gone.swap(rooms_);
  }
  for (auto& entry : gone) entry.second->stop();
  gone.clear();
  release_crypto();
  db.close();
  return std::wstring();
}

// Takes the next counter value and tries again while user_base already holds it, e.g. a stored
// 100005 moves allocation on to 100006.
uint32_t RtcManager::alloc_user_id() {
  for (;;) {
    uint32_t id = 0;
    {
      CAutoLock guard(online_lock);
      id = next_user_id_++;
    }
    Sqlite3DB::Rows rows;
    // A query that finds no row returns false, which marks the id as free.
    if (!db.query(rows, "select id from user_base where id=?", {int64_t{id}})) return id;
  }
}

// Returns the lowest id from 1 up that is not online, e.g. online 1, 2 and 4 give 3; returns 0
// when every id below next_user_id_ is online.
uint32_t RtcManager::alloc_guest_id() {
  CAutoLock guard(online_lock);
  for (uint32_t i = 1; i < next_user_id_; ++i)
    if (online_users_.count(i) == 0) return i;
  return 0;
}

// Returns the lowest id below the bound with no room, or 0 when all are taken.
uint32_t RtcManager::alloc_room_id() {
  for (uint32_t i = 1; i < kLiveRoomBound; ++i)
    if (rooms_.count(i) == 0) return i;
  return 0;
}

// Ids come from a counter under room_lock, and the database check happens after the lock is
// released.
uint32_t RtcManager::alloc_group_id() {
  bool wrapped = false;
  for (;;) {
    uint32_t candidate = 0;
    {
      CAutoLock guard(room_lock);
      candidate = group_id_counter_++;
      // The post-increment wraps past the top of uint32_t to 0. Any value below the bound then
      // restarts at the bound: a counter at 4294967295 hands out that id, and the next call hands
      // out kLiveRoomBound.
      if (candidate < kLiveRoomBound) {
        candidate = kLiveRoomBound;
        group_id_counter_ = kLiveRoomBound;
        wrapped = true;
      }
    }
    Sqlite3DB::Rows rows;
    if (!db.query(rows, "select id from group_base where id=?", {int64_t{candidate}})) return candidate;
    // Only the first taken id after a wrap pays for the count; after that the scan simply
    // continues upward.
    if (!wrapped) continue;
    Sqlite3DB::Rows count;
    if (!db.query(count, "select count(*) from group_base", {})) return 0;
    const int64_t groups = Sqlite3DB::integer(count.front(), "count(*)");
    // Gives up with 0 when the table reports no groups or more than kMaxGroupChats.
    if (groups == 0 || groups > kMaxGroupChats) return 0;
    wrapped = false;
  }
}

Json::Value RtcManager::group_chat_record(const RtcChatRoom& room) {
  Json::Value record;
  record["id"] = room.id;
  record["name"] = room.name;
  record["owner"] = room.owner;
  // face and memo are always sent as null.
  record["face"] = Json::Value::null;
  record["memo"] = Json::Value::null;
  record["bulletin"] = room.bulletin;
  return record;
}

// The connection id is dropped last, so leaving rooms, the logoff and the device removal can still
// look it up.
void RtcManager::on_close(WebSocketHandler& connection) {
  leave_rooms(connection);
  // Devices carry user id 1, which may be a live guest's id: their close
  // must not log that guest off.
  if (!is_device_role(connection.role)) user_logoff(connection.user_id, &connection);
  // calls, messages and devices: a device leaves its registry before its id goes.
  if (connection.role == "camera") remove_camera(connection);
  if (connection.role == "monitor") remove_monitor(connection);
  // The connection-id lock is taken alone, after every other step has released its locks.
  CAutoLock guard(connection_lock_);
  const auto it = connection_ids_.find(&connection);
  if (it != connection_ids_.end()) {
    connections_.erase(it->second);
    connection_ids_.erase(it);
  }
}

void RtcManager::user_logoff(uint32_t uid, const WebSocketHandler* connection) {
  // Friends in both directions are read from the database before online_lock is taken.
  std::vector<uint32_t> friends;
  Sqlite3DB::Rows rows;
  db.query(rows, "select fid from user_friend where id=?", {int64_t{uid}});
  for (const auto& row : rows) friends.push_back(static_cast<uint32_t>(Sqlite3DB::integer(row, "fid")));
  rows.clear();
  db.query(rows, "select id from user_friend where fid=?", {int64_t{uid}});
  for (const auto& row : rows) friends.push_back(static_cast<uint32_t>(Sqlite3DB::integer(row, "id")));

  Json::Value push;
  push["msg"] = "user_logoff";
  push["data"] = uid;
  const std::string text = styled_text(push);

  CAutoLock guard(online_lock);
  const auto it = online_users_.find(uid);
  // When the user is not in the registry at all, friends are still told.
  if (it != online_users_.end()) {
    // The user went online again on another connection: it has not left.
    if (it->second != connection) return;
    online_users_.erase(it);
    LogInfo("rtc-manager user( %u ) logoff", uid);
  }
  for (uint32_t id : friends) {
    const auto found = online_users_.find(id);
    // Pushes are queued under online_lock; send_text only queues, which the lock order allows.
    if (found != online_users_.end()) found->second->send_text(text);
  }
}

uint32_t RtcManager::assign_connection_id(WebSocketHandler& connection) {
  CAutoLock guard(connection_lock_);
  // A connection that already has an id keeps it.
  const auto known = connection_ids_.find(&connection);
  if (known != connection_ids_.end()) return known->second;
  // Ids of live connections are never handed out twice, also after the
  // counter wraps (0 is "none").
  uint32_t id = next_connection_id_;
  while (id == 0 || connections_.count(id) != 0) ++id;
  next_connection_id_ = id + 1;
  connection_ids_.emplace(&connection, id);
  connections_.emplace(id, &connection);
  return id;
}

uint32_t RtcManager::connection_id(const WebSocketHandler& connection) {
  CAutoLock guard(connection_lock_);
  const auto it = connection_ids_.find(&connection);
  return it == connection_ids_.end() ? 0 : it->second;
}

WebSocketHandler* RtcManager::find_connection(uint32_t id) {
  CAutoLock guard(connection_lock_);
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

Json::Value RtcManager::ice_servers() {
  CAutoLock guard(online_lock);
  // Returns a copy, so the caller reads it without holding the lock.
  return ice_servers_ ? *ice_servers_ : Json::Value(Json::arrayValue);
}

size_t RtcManager::online_count() {
  CAutoLock guard(online_lock);
  return online_users_.size();
}

WebSocketHandler* RtcManager::online_connection(uint32_t id) {
  CAutoLock guard(online_lock);
  const auto it = online_users_.find(id);
  return it == online_users_.end() ? nullptr : it->second;
}

size_t RtcManager::room_count() {
  CAutoLock guard(room_lock);
  return rooms_.size();
}

RtcChatRoom* RtcManager::find_room(uint32_t id) {
  // Takes no lock; the caller holds room_lock.
  const auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

uint32_t RtcManager::peek_next_user_id() {
  CAutoLock guard(online_lock);
  return next_user_id_;
}

void install_conference_service() {
  auto& hooks = HTTPManager::instance().hooks;
  // A start error is only logged; the hook returns nothing to the HTTP service.
  hooks.start_conference = [] {
    const std::wstring error = start_conference_service();
    if (!error.empty()) LogError("rtc-manager start failed( %s )", wideToUtf8(error).c_str());
  };
  hooks.stop_conference = [] { stop_conference_service(); };
}

// Both entry points act on the one process-wide instance.
std::wstring start_conference_service() { return RtcManager::instance().init(); }
std::wstring stop_conference_service() { return RtcManager::instance().stop(); }
