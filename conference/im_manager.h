// The IM service: its TCP and UDP listeners, the "ims_tcp_task" pool (one
// connection's messages in order) and the "ims_udp_task" pool, the file
// transfers and the media relay pairing. JSON requests (type 6) get a type-7
// reply; echo requests (type 2, TCP only) come back as type 3; type 10 drives
// file transfers; the two sides of a media relay are paired by token and the
// side that waited is told with a type-32 push.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "conference/im_file_task.h"
#include "conference/im_frame.h"
#include "conference/im_server.h"
#include "foundation/jmutex.h"
#include "net/keyed_task_pool.h"
#include "net/task_pool.h"

// One side of a media relay pairing, by token.
struct IMMediaTask {
  uint32_t recv_id = 0;
  IMPeer recv_peer;
  uint32_t send_id = 0;
  IMPeer send_peer;
  uint32_t transport = 1;  // 1 TCP, 2 UDP
  Json::Value meta;
  uint32_t created = 0;  // tick of the first side's request
};

class IMManager {
 public:
  // Message types of the protocol.
  enum : uint8_t {
    kEcho = 2,
    kEchoReply = 3,
    kDiscard = 4,
    kJsonRequest = 6,
    kJsonReply = 7,
    kIgnored = 8,
    kFile = 10,
    kMediaPush = 32,
  };
  // A relay whose other side never joins is forgotten after this long; a
  // paired one whose sides both came over UDP (no close to wait for) later.
  static constexpr uint32_t kMediaPairingTimeoutMs = 60000;
  static constexpr uint32_t kMediaPairedLifetimeMs = 600000;
  static constexpr int kTcpPoolThreads = 4;
  static constexpr int kListenerThreads = 16;

  IMManager();
  IMManager(const IMManager&) = delete;
  IMManager& operator=(const IMManager&) = delete;
  virtual ~IMManager();

  static IMManager& instance();

  // Empty text on success (also when the service is disabled), else the
  // error text; a failed start leaves nothing running.
  std::wstring start();
  // Always empty text; does nothing when the service is not running.
  std::wstring stop();
  // Every 6000 ms from the hub's housekeeping.
  void on_timer();
  bool running() const { return running_; }
  uint16_t tcp_port() { return tcp_server_.bound_port(); }
  uint16_t udp_port() { return udp_server_.bound_port(); }

  // From the listeners: a complete message to run on a pool thread. The
  // message is released when the pool refuses it.
  void post_tcp_message(uint64_t connection, IMCSSPacket* message);
  void post_udp_message(IMCSSPacket* message);
  // A TCP connection closed: its queued messages are dropped, and the file
  // task or relay entry it carried goes with it.
  void connection_closed(const IMHandler& handler);

  // Handlers, by message type; each answers 0 or an error code, -2 when it
  // kept the message.
  int on_echo(const IMPeer& peer, IMCSSPacket* message);
  int on_json_request(const IMPeer& peer, IMCSSPacket* message);
  int on_file_message(const IMPeer& peer, IMCSSPacket* message);

  // Sends a reply the way the request came: on the connection, or three
  // times to the UDP sender.
  int reply(const IMPeer& peer, const std::string& bytes);

  int on_file_request(const IMPeer& peer, const Json::Value& request, Json::Value& reply);
  int open_file_task(const IMPeer& peer, const Json::Value& request, Json::Value& reply);
  int join_media_task(const IMPeer& peer, const Json::Value& request);
  int add_media_peer(const std::string& token, const IMMediaTask& record);
  int remove_media_task(const std::string& token);
  size_t media_task_count();

  int add_file_task(std::unique_ptr<IMFileTask> task);
  int close_file_task(uint32_t id, uint16_t task);
  int remove_file_task(uint64_t connection, uint32_t id, uint16_t task);
  size_t file_task_count();

  // The folder holding "ims/" (the executable's folder by default).
  void set_root(const std::wstring& root) { root_ = root; }

 private:
  struct pool_task;
  using file_key = uint64_t;
  static file_key key_of(uint32_t id, uint16_t task) { return (static_cast<uint64_t>(id) << 16) | task; }

  static int run_tcp_task(task_args* args, pool_run_context* context);
  static int run_udp_task(task_args* args);
  static int discard_task(task_args* args);
  int dispatch(pool_task* task);

  int on_file_control(const IMPeer& peer, IMCSSPacket* message);
  int on_file_chunk(const IMPeer& peer, IMCSSPacket* message);
  // Runs op on the task under the file-task lock: 2017 when absent.
  int with_file_task(uint32_t id, uint16_t task, const std::function<int(IMFileTask&)>& op);
  int send_to_peer(const IMPeer& peer, const std::string& bytes);
  void undo_start(int steps);

  IMTcpServer tcp_server_;
  IMUdpServer udp_server_;
  Brennick::CSThreadPool tcp_pool_;
  Brennick::CNThreadPool udp_pool_;
  bool running_ = false;
  bool net_held_ = false;
  std::wstring root_;

  JMutex file_lock_;
  std::unordered_map<file_key, std::unique_ptr<IMFileTask>> file_tasks_;
  JMutex media_lock_;
  std::unordered_map<std::string, IMMediaTask> media_tasks_;
};

// The service entry points the front end calls.
std::wstring start_im_service();
void stop_im_service();
