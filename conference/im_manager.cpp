/*
 * Runs the IM service. start brings up the network, the packet pool, a TCP and a UDP task pool and
 * both listeners; messages handed to post_tcp_message or post_udp_message run on a pool thread
 * through dispatch. JSON requests open file tasks (file_tasks_, guarded by file_lock_) or pair
 * media relay entries by token (media_tasks_, guarded by media_lock_). Later file control and
 * chunk messages are routed to the matching IMFileTask, which replies through send_to_peer.
 * on_timer expires idle file tasks and stale media entries, connection_closed clears what a TCP
 * connection was marked with, and stop reverses start and drops every task.
 */
#include "conference/im_manager.h"

#include <json/json.h>

#include <atomic>
#include <new>
#include <vector>

#include "conference/im_packet_pool.h"
#include "foundation/auto_json.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "net/socket_base.h"

namespace {

// StyledWriter produces indented, multi-line JSON text.
std::string render(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

// Text longer than 4096 bytes comes out as several numbered fragments of one message.
std::string encode_message(uint8_t type, const std::string& text) {
  IMCSSOutMessage out;
  out.type = type;
  out.length = static_cast<uint32_t>(text.size());
  out.payload = reinterpret_cast<const uint8_t*>(text.data());
  std::string encoded;
  write_im_message(encoded, out);
  return encoded;
}

std::string gather(const IMCSSPacket* message) {
  std::string payload;
  append_im_payload(message, payload);
  return payload;
}

// UDP tasks have no connection; the close command still needs a non-zero
// key so that its removal is logged as a close, not a time-out.
constexpr uint64_t kUdpConnectionKey = UINT64_MAX;

// TCP tasks are keyed by their connection id; UDP ones share the fixed non-zero key.
uint64_t connection_key(const IMPeer& peer) { return peer.from_tcp ? peer.connection : kUdpConnectionKey; }

}  // namespace

// One message on its way to a pool thread. The FIFO pool picks a queue by
// the first word.
struct IMManager::pool_task {
  // post_tcp_message stores the connection id cut to 32 bits, so one connection's messages share a
  // queue; post_udp_message stores a rising counter to spread datagrams.
  int32_t selector = 0;
  IMPeer peer;
  IMCSSPacket* message = nullptr;
};

IMManager::IMManager() : tcp_pool_(0), udp_pool_(0) {
  file_lock_.Init();
  media_lock_.Init();
}

IMManager::~IMManager() { stop(); }

IMManager& IMManager::instance() {
  static IMManager manager;
  return manager;
}

// Undoes the first steps of start in reverse: 1 the TCP pool, 2 the UDP
// pool, 3 the TCP listener were started.
void IMManager::undo_start(int steps) {
  if (steps >= 3) tcp_server_.stop();
  if (steps >= 2) udp_pool_.stop();
  if (steps >= 1) tcp_pool_.stop();
  IMCSSMemory::instance().stop();
  if (net_held_) net_cleanup();
  net_held_ = false;
}

std::wstring IMManager::start() {
  if (!g_ims_config.enable) {
    LogInfo("the ims server disable");
    return L"";
  }
  if (running_) return L"";
  // root_ is set only once, so a restart keeps the folder chosen first.
  if (root_.empty()) root_ = getModuleDir(true);
  net_startup();
  net_held_ = true;
  IMCSSMemory::instance().start();

  // The pools run before the listeners open: a request that arrives the
  // moment a port opens has a pool to go to.
  Brennick::ISTaskSink tcp_sink;
  tcp_sink.user = this;
  tcp_sink.run = &IMManager::run_tcp_task;
  tcp_sink.discard = &IMManager::discard_task;
  // No IM message is ever dropped as stale.
  tcp_sink.filter = [](task_args*) { return -2; };
  tcp_pool_.set_name("ims_tcp_task");
  tcp_pool_.set_sink(tcp_sink);
  // The TCP pool runs a fixed thread count; the UDP pool is started with 0.
  if (tcp_pool_.start(kTcpPoolThreads) != 0) {
    undo_start(0);
    return L"the ims server start tcp task pool failed";
  }
  Brennick::utask_sink udp_sink;
  udp_sink.user = this;
  udp_sink.run = &IMManager::run_udp_task;
  udp_sink.discard = &IMManager::discard_task;
  udp_pool_.set_name("ims_udp_task");
  udp_pool_.set_sink(udp_sink);
  if (udp_pool_.start(0) != 0) {
    undo_start(1);
    return L"the ims server start udp task pool failed";
  }

  const std::string& ip = g_ims_config.ip;
  std::wstring error = tcp_server_.start_server(ip, g_ims_config.tcpport, kListenerThreads);
  if (!error.empty()) {
    undo_start(2);
    LogError("the ims server start failed.");
    return error;
  }
  LogInfo("the ims server ip: %s, port is: %d",
          ip.empty() ? (g_sock_config.ipv6 ? "::" : "0.0.0.0") : ip.c_str(),
          static_cast<int>(tcp_server_.bound_port()));

  error = udp_server_.start_on(ip, g_ims_config.udpport);
  if (!error.empty()) {
    // By this point the TCP listener is running, so three steps are undone.
    undo_start(3);
    return error;
  }
  // running_ is set only after every step succeeded, so stop after a failed start does nothing.
  running_ = true;
  return L"";
}

std::wstring IMManager::stop() {
  // Stopping a service that never ran must not drop a network reference it
  // does not hold.
  if (!running_) {
    if (!g_ims_config.enable) LogInfo("the ims server disable");
    return L"";
  }
  running_ = false;
  // Listeners stop first so no new messages arrive, then the pools that run them, then the memory
  // they use.
  tcp_server_.stop();
  udp_server_.stop();
  tcp_pool_.stop();
  udp_pool_.stop();
  IMCSSMemory::instance().stop();
  if (net_held_) net_cleanup();
  net_held_ = false;
  std::unordered_map<file_key, std::unique_ptr<IMFileTask>> tasks;
  {
    CAutoLock guard(file_lock_);
    // Tasks are moved out under the lock and destroyed outside it.
    tasks.swap(file_tasks_);
  }
  tasks.clear();  // closes every file
  return L"";
}

void IMManager::on_timer() {
  if (!running_) return;
  std::vector<std::pair<uint32_t, uint16_t>> expired;
  {
    CAutoLock guard(file_lock_);
    // Expired keys are only collected here, because erasing would break the iteration; removal
    // happens after the lock is released.
    for (auto& entry : file_tasks_)
      if (entry.second->on_timer() == 0) expired.emplace_back(entry.second->id, entry.second->task);
  }
  // Connection 0 makes remove_file_task log these as time-outs.
  for (auto& key : expired) remove_file_task(0, key.first, key.second);

  const uint32_t now = Brennick::tick_count();
  CAutoLock guard(media_lock_);
  for (auto it = media_tasks_.begin(); it != media_tasks_.end();) {
    const IMMediaTask& entry = it->second;
    // A side has joined when it came over TCP or has a UDP address filled in.
    const auto joined = [](const IMPeer& side) { return side.from_tcp || side.address.ss_family != AF_UNSPEC; };
    const bool paired = joined(entry.send_peer) && joined(entry.recv_peer);
    // Unsigned subtraction survives tick wrap: created 0xFFFFFF00 and now 0x100 give an age of
    // 0x200.
    const uint32_t age = now - entry.created;
    // Paired entries with a TCP side go when that connection closes.
    const bool tcp_side = entry.send_peer.from_tcp || entry.recv_peer.from_tcp;
    // Unpaired entries expire after the pairing timeout; paired UDP-only entries expire after the
    // paired lifetime.
    if ((!paired && age >= kMediaPairingTimeoutMs) || (paired && !tcp_side && age >= kMediaPairedLifetimeMs))
      it = media_tasks_.erase(it);
    else
      ++it;
  }
}

// ---------------------------------------------------------------- pools

void IMManager::post_tcp_message(uint64_t connection, IMCSSPacket* message) {
  // Ownership of message passes here in every case: each failure path releases it, so the caller
  // must not touch it again.
  auto* task = new (std::nothrow) pool_task;
  if (task == nullptr) {
    release_im_message(message);
    return;
  }
  task->selector = static_cast<int32_t>(connection);
  task->peer.from_tcp = true;
  task->peer.connection = connection;
  task->message = message;
  task_args args;
  // The pool key is the full connection id, the same key connection_closed and run_tcp_task
  // discard by.
  args.key = static_cast<int64_t>(connection);
  args.task = task;
  if (tcp_pool_.put_task(args) != 0) {
    release_im_message(message);
    delete task;
  }
}

void IMManager::post_udp_message(IMCSSPacket* message) {
  // The counter is shared by all calls; relaxed order is enough because it only spreads the load.
  static std::atomic<int32_t> selector{0};
  auto* task = new (std::nothrow) pool_task;
  if (task == nullptr) {
    release_im_message(message);
    return;
  }
  task->selector = selector.fetch_add(1, std::memory_order_relaxed);
  task->peer.from_tcp = false;
  task->peer.address = message->peer;
  task->message = message;
  if (udp_pool_.put_task(task) != 0) {
    release_im_message(message);
    delete task;
  }
}

int IMManager::run_tcp_task(task_args* args, pool_run_context*) {
  auto* manager = static_cast<IMManager*>(args->user);
  auto* task = static_cast<pool_task*>(args->task);
  if (task == nullptr) return 0;
  // A task without a message asks the pool to discard its connection's key instead of dispatching
  // anything.
  if (task->message == nullptr) {
    manager->tcp_pool_.discard(args->key, nullptr);
  } else {
    manager->dispatch(task);
  }
  delete task;
  // TCP tasks always report 0, whatever dispatch returned.
  return 0;
}

int IMManager::run_udp_task(task_args* args) {
  auto* manager = static_cast<IMManager*>(args->user);
  auto* task = static_cast<pool_task*>(args->task);
  // UDP tasks report dispatch's result to the pool, or 1001 for a missing task.
  if (task == nullptr) return 1001;
  const int result = manager->dispatch(task);
  delete task;
  return result;
}

int IMManager::discard_task(task_args* args) {
  // Called for tasks the pool never ran; the message and the task are freed here.
  auto* task = static_cast<pool_task*>(args->task);
  if (task == nullptr) return 0;
  release_im_message(task->message);
  delete task;
  return 0;
}

int IMManager::dispatch(pool_task* task) {
  IMCSSPacket* message = task->message;
  if (message == nullptr) return 1001;
  // 1002 stays the result for unknown types and for echo over UDP.
  int result = 1002;
  switch (message->type()) {
    case kEcho:
      // Echo is a TCP service only.
      if (task->peer.from_tcp) result = on_echo(task->peer, message);
      break;
    case kJsonRequest:
      result = on_json_request(task->peer, message);
      break;
    case kIgnored:
      result = 0;
      break;
    case kFile:
      result = on_file_message(task->peer, message);
      break;
    default:
      break;
  }
  // A result of -2 means the handler kept the message, so it is not released here.
  if (result != -2) release_im_message(message);
  return result;
}

void IMManager::connection_closed(const IMHandler& handler) {
  // Pool work queued for the connection is discarded before the file or media task it was marked
  // with is cleared.
  tcp_pool_.discard(static_cast<int64_t>(handler.connection), nullptr);
  if (handler.mark == IMHandler::kFileTask) close_file_task(handler.mark_id, handler.mark_task);
  if (handler.mark == IMHandler::kMediaTask) {
    // The entry goes only when the closing connection is one of its sides:
    // a token may have been taken over by a later pairing.
    CAutoLock guard(media_lock_);
    auto it = media_tasks_.find(handler.mark_token);
    if (it != media_tasks_.end()) {
      const IMMediaTask& entry = it->second;
      const auto is_this = [&](const IMPeer& side) {
        return side.from_tcp && side.connection == handler.connection;
      };
      if (is_this(entry.send_peer) || is_this(entry.recv_peer)) media_tasks_.erase(it);
    }
  }
}

// ---------------------------------------------------------------- replies

int IMManager::send_to_peer(const IMPeer& peer, const std::string& bytes) {
  if (peer.from_tcp) return tcp_server_.send_to_connection(peer.connection, bytes);
  // Any UDP send failure becomes 2024; TCP returns the server's own code.
  return udp_server_.send_to(bytes.data(), static_cast<int32_t>(bytes.size()), peer.address) == 0 ? 0 : 2024;
}

int IMManager::reply(const IMPeer& peer, const std::string& bytes) {
  if (peer.from_tcp) return send_to_peer(peer, bytes);
  // Datagram replies carry no retransmission state: three copies instead.
  int result = 0;
  // The OR is non-zero whenever any of the three copies failed.
  for (int i = 0; i < 3; ++i) result |= send_to_peer(peer, bytes);
  return result;
}

int IMManager::on_echo(const IMPeer& peer, IMCSSPacket* message) {
  reply(peer, encode_message(kEchoReply, gather(message)));
  return 0;
}

int IMManager::on_json_request(const IMPeer& peer, IMCSSPacket* message) {
  Json::Value answer(Json::objectValue);
  AutoJson json;
  // An unparsable request is answered with only "bad json", without cmd, task or type.
  if (json.parse(gather(message)) != AutoJson::kOk) {
    answer["code"] = "bad json";
  } else {
    const Json::Value& request = *json.root;
    try {
      const std::string type = request["type"].asString();
      answer["cmd"] = request["cmd"];
      answer["task"] = request["task"];
      answer["type"] = request["type"];
      if (type == "file") {
        // Any non-zero result from the file request, whatever the cause, is reported as "prepare".
        answer["code"] = on_file_request(peer, request, answer) == 0 ? "0" : "prepare";
      } else if (type == "media") {
        // Media requests are acknowledged here without further handling.
        answer["code"] = "0";
      } else {
        answer["code"] = "bad json";
      }
    } catch (const Json::Exception&) {
      answer["code"] = "bad json";
    }
  }
  // The answer's type is the request's type plus one.
  reply(peer, encode_message(static_cast<uint8_t>(message->type() + 1), render(answer)));
  return 0;
}

int IMManager::on_file_request(const IMPeer& peer, const Json::Value& request, Json::Value& answer) {
  const std::string cmd = request["cmd"].asString();
  if (cmd == "download" || cmd == "upload") return open_file_task(peer, request, answer);
  if (cmd == "pspfile") return join_media_task(peer, request);
  // An unknown file cmd returns 2003, which the answer shows as "prepare".
  return 2003;
}

// ---------------------------------------------------------------- media relay

int IMManager::join_media_task(const IMPeer& peer, const Json::Value& request) {
  const uint32_t id = request["id"].asUInt();
  const std::string role = request["role"].asString();
  const std::string token = request["token"].asString();
  IMMediaTask record;
  // Any role other than "send" joins as the receiver.
  if (role == "send") {
    record.send_id = id;
    record.send_peer = peer;
    record.meta = request["meta"];
  } else {
    record.recv_id = id;
    record.recv_peer = peer;
  }
  record.transport = peer.from_tcp ? 1 : 2;
  add_media_peer(token, record);
  // A TCP joiner has its connection marked so that closing it removes the entry; if marking fails,
  // the entry for the whole token is removed.
  if (peer.from_tcp && tcp_server_.mark_media_task(peer.connection, id, token) != 0) {
    remove_media_task(token);
    return 1002;
  }
  return 0;
}

int IMManager::add_media_peer(const std::string& token, const IMMediaTask& record) {
  IMPeer target;
  Json::Value push(Json::objectValue);
  bool due = false;
  {
    CAutoLock guard(media_lock_);
    auto it = media_tasks_.find(token);
    if (it == media_tasks_.end()) {
      // The first joiner stores its record and the creation tick that on_timer ages it by.
      IMMediaTask& entry = media_tasks_[token];
      entry = record;
      entry.created = Brennick::tick_count();
      return 0;
    }
    IMMediaTask& entry = it->second;
    // A later joiner overwrites its own side of the entry and pushes "start" to the other side;
    // created is not refreshed.
    if (record.send_id != 0) {
      target = entry.recv_peer;
      push["id"] = record.send_id;
      push["cmd"] = "start";
      push["meta"] = record.meta;
      entry.meta = record.meta;
      entry.send_id = record.send_id;
      entry.send_peer = record.send_peer;
    } else {
      target = entry.send_peer;
      push["id"] = entry.recv_id;
      push["cmd"] = "start";
      entry.recv_id = record.recv_id;
      entry.recv_peer = record.recv_peer;
    }
    due = true;
  }
  // The push goes only to a side that joined over TCP.
  if (due && target.from_tcp && target.connection != 0)
    tcp_server_.send_to_connection(target.connection, encode_message(kMediaPush, render(push)));
  return 0;
}

int IMManager::remove_media_task(const std::string& token) {
  CAutoLock guard(media_lock_);
  media_tasks_.erase(token);
  return 0;
}

size_t IMManager::media_task_count() {
  CAutoLock guard(media_lock_);
  return media_tasks_.size();
}

// ---------------------------------------------------------------- file tasks

int IMManager::open_file_task(const IMPeer& peer, const Json::Value& request, Json::Value& answer) {
  auto task = std::make_unique<IMFileTask>();
  task->peer = peer;
  task->id = request["id"].asUInt();
  task->task = static_cast<uint16_t>(request["task"].asInt());
  task->cmd = request["cmd"].asString();
  task->url = request["url"].asString();
  task->user = request["user"].asString();
  task->transport = peer.from_tcp ? 1 : 2;
  // Only uploads take mtu, window and size from the request.
  if (task->cmd == "upload") {
    // Values that do not fit their fields are refused, not truncated.
    const uint64_t mtu = request["mtu"].asUInt64();
    const uint64_t window = request["window"].asUInt64();
    // A value over 65535 becomes 0 rather than wrapping to a small, plausible number.
    task->mtu = mtu > UINT16_MAX ? 0 : static_cast<uint16_t>(mtu);
    task->window = window > UINT16_MAX ? 0 : static_cast<uint16_t>(window);
    task->size = request["size"].asUInt64();
  }
  task->root = root_;
  // The sender captures this, so a task must not outlive the manager; stop clears the map for that
  // reason.
  task->sender = [this](const IMPeer& to, const std::string& bytes) { return send_to_peer(to, bytes); };
  const uint32_t id = task->id;
  const uint16_t number = task->task;
  const bool download = task->cmd == "download";
  // Both a duplicate key and a failed open come back as 2024.
  if (add_file_task(std::move(task)) != 0) return 2024;
  if (peer.from_tcp && tcp_server_.mark_file_task(peer.connection, id, number) != 0) {
    close_file_task(id, number);
    return 1002;
  }
  if (download) {
    // The task now lives in the map, so it is looked up again under the lock to report the mtu,
    // size and window it ended up with.
    with_file_task(id, number, [&](IMFileTask& opened) {
      answer["mtu"] = opened.mtu;
      answer["size"] = static_cast<Json::UInt64>(opened.size);
      answer["window"] = opened.window;
      return 0;
    });
  }
  return 0;
}

int IMManager::add_file_task(std::unique_ptr<IMFileTask> task) {
  CAutoLock guard(file_lock_);
  const file_key key = key_of(task->id, task->task);
  // The duplicate check comes first, so an existing key never reaches open().
  if (file_tasks_.count(key)) return 2024;
  if (task->open() != 0) return 2018;
  LogInfo("ims-manager add %s file task( %s )", task->direction(), task->describe(false).c_str());
  file_tasks_[key] = std::move(task);
  return 0;
}

int IMManager::close_file_task(uint32_t id, uint16_t number) {
  CAutoLock guard(file_lock_);
  auto it = file_tasks_.find(key_of(id, number));
  // Closing an absent task succeeds silently, unlike remove_file_task.
  if (it == file_tasks_.end()) return 0;
  it->second->close_file();
  LogInfo("ims-manager close %s file task( %s )", it->second->direction(), it->second->describe(true).c_str());
  file_tasks_.erase(it);
  return 0;
}

int IMManager::remove_file_task(uint64_t connection, uint32_t id, uint16_t number) {
  CAutoLock guard(file_lock_);
  auto it = file_tasks_.find(key_of(id, number));
  // Returns 2017 for an absent task; connection 0 is logged as a time-out.
  if (it == file_tasks_.end()) return 2017;
  it->second->close_file();
  LogInfo(connection != 0 ? "ims-manager close %s file task( %s )" : "ims-manager timeout close %s file task( %s )",
          it->second->direction(), it->second->describe(true).c_str());
  file_tasks_.erase(it);
  return 0;
}

size_t IMManager::file_task_count() {
  CAutoLock guard(file_lock_);
  return file_tasks_.size();
}

int IMManager::with_file_task(uint32_t id, uint16_t number, const std::function<int(IMFileTask&)>& op) {
  // op runs while file_lock_ is held, which is how every operation on a task is serialized.
  CAutoLock guard(file_lock_);
  auto it = file_tasks_.find(key_of(id, number));
  if (it == file_tasks_.end()) return 2017;
  return op(*it->second);
}

int IMManager::on_file_message(const IMPeer& peer, IMCSSPacket* message) {
  // The message flag separates JSON control messages from raw file chunks.
  return message->is_message() ? on_file_control(peer, message) : on_file_chunk(peer, message);
}

int IMManager::on_file_control(const IMPeer& peer, IMCSSPacket* message) {
  const std::string text = gather(message);
  AutoJson json;
  if (json.parse(text) != AutoJson::kOk) {
    LogError("file cmd parse json failed(%s)", text.c_str());
    return 110;
  }
  const Json::Value& control = *json.root;
  std::string cmd;
  uint32_t id = 0;
  uint16_t number = 0;
  int result = 0;
  try {
    cmd = control["cmd"].asString();
    id = control["id"].asUInt();
    number = static_cast<uint16_t>(control["task"].asInt());
    if (cmd == "ask") {
      result = with_file_task(id, number, [&](IMFileTask& task) { return task.on_ask(control); });
    } else if (cmd == "ack" || cmd == "reack") {
      result = with_file_task(id, number, [&](IMFileTask& task) { return task.on_ack(control); });
    } else if (cmd == "reask") {
      result = with_file_task(id, number, [&](IMFileTask& task) { return task.on_reask(control); });
    } else if (cmd == "askfin") {
      // askfin answers with ackfin and closes the file, but the task stays in the map until close,
      // ackfin or time-out.
      result = with_file_task(id, number, [](IMFileTask& task) {
        const int sent = task.send_ackfin();
        task.close_file();
        return sent;
      });
    } else if (cmd == "ackfin") {
      // ackfin is handled in one lock so that sending close, closing the file and erasing the task
      // happen as a single step.
      CAutoLock guard(file_lock_);
      auto it = file_tasks_.find(key_of(id, number));
      if (it == file_tasks_.end()) {
        result = 2017;
      } else {
        it->second->send_close();
        it->second->close_file();
        LogInfo("ims-manager close %s file task( %s )", it->second->direction(), it->second->describe(true).c_str());
        file_tasks_.erase(it);
      }
    } else if (cmd == "close") {
      // close returns directly and so skips the removal-on-error below.
      return remove_file_task(connection_key(peer), id, number);
    } else if (cmd == "start") {
      result = with_file_task(id, number, [&](IMFileTask& task) { return task.start(peer); });
    } else if (cmd == "stop") {
      return 0;
    } else {
      LogError("file cmd unknown: %s", cmd.c_str());
      result = 1009;
    }
  } catch (const Json::Exception& error) {
    LogError("file cmd bad json: %s", error.what());
    return 110;
  }
  // Any non-zero result, including 2017 for an absent task, removes the task.
  if (result != 0) remove_file_task(connection_key(peer), id, number);
  return result;
}

int IMManager::on_file_chunk(const IMPeer& peer, IMCSSPacket* message) {
  const uint8_t* o = message->options;
  // Option bytes 0 to 3 hold the id and bytes 4 to 5 the task number, both big-endian: 00 00 01 02
  // 00 07 gives id 258 and task 7.
  const uint32_t id = (static_cast<uint32_t>(o[0]) << 24) | (static_cast<uint32_t>(o[1]) << 16) |
                      (static_cast<uint32_t>(o[2]) << 8) | o[3];
  const uint16_t number = static_cast<uint16_t>((o[4] << 8) | o[5]);
  const std::string bytes = gather(message);
  const int result =
      message->seq < 0 ? 2009
                       : with_file_task(id, number, [&](IMFileTask& task) {
                           return task.write_chunk(static_cast<uint32_t>(message->seq), bytes);
                         });
  if (result != 0) remove_file_task(connection_key(peer), id, number);
  return result;
}

// Starts the single manager; an empty string means success or a disabled service.
std::wstring start_im_service() { return IMManager::instance().start(); }

void stop_im_service() { IMManager::instance().stop(); }
