// The UDP side of the socket family: CUdpServer binds one datagram socket and
// owns the datagram records of its workers; CUnionUdpServer runs N worker
// threads that wait on the socket and hand every datagram to on_recv().
//
// Ownership of a udp_event given to on_recv(): in single-event mode the worker
// reuses its one record, so the hook may read it only until it returns; in
// pool mode the hook owns it and gives it back with free_event() (any thread).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fifo_queue.h"
#include "net/socket_base.h"
#include "net/thread.h"

namespace Brennick {

struct udp_event {
  static constexpr int32_t capacity = 1536;
  uint8_t data[capacity];
  uint16_t length = 0;
  int16_t rtp = -1;      // written and read only by the RTP layer
  uint16_t worker = 0;   // the worker that read it: the pool it returns to
  sockaddr_storage peer{};
};

// Null when memory is short.
udp_event* new_udp_event();

class CUdpServer : public CServerBase {
 public:
  explicit CUdpServer(bool single_event);
  ~CUdpServer() override;

  std::wstring start(int threads) override;
  std::wstring stop() override;

  virtual int on_recv(udp_event* event) { return 0; }
  virtual int on_other(void* argument) { return 0; }

  // One datagram to the peer: 0 sent, -1 failed. When the socket buffer is
  // full it waits briefly for room and otherwise drops the datagram.
  int send_to(const void* buffer, int32_t length, const sockaddr_storage& peer);

  void create_event_pools(int workers);
  void free_event(udp_event* event);
  void free_pools();

  // Longest wait for room in the socket's send buffer.
  static constexpr int send_wait_ms = 5;

 protected:
  bool single_event_;
  // The bound socket's family, read once at start: send_to runs per RTP
  // packet and must not ask the kernel every time.
  std::atomic<int> family_{AF_UNSPEC};
  std::vector<udp_event*> events_;
  std::vector<CFifoQueue<udp_event>*> pools_;
};

class CUnionUdpServer : public CUdpServer {
 public:
  explicit CUnionUdpServer(bool single_event) : CUdpServer(single_event) {}
  ~CUnionUdpServer() override;

  std::wstring start(int workers) override;
  std::wstring stop() override;
  std::wstring start_on(const std::string& address, uint16_t new_port);
  int worker_count() const { return worker_count_; }

 protected:
  static int worker_main(task_args* args);
  // 0 datagrams read, 1 nothing waiting, -1 the worker ends.
  int poll(int index);
  void read_datagrams(int index);
  bool start_workers(int workers);

  std::atomic<bool> stop_flag_{false};
  int worker_count_ = 0;
  std::vector<std::unique_ptr<CBaseThread>> workers_;
  int wake_fd_ = -1;  // ends the workers' waits at stop
};

// Application servers derive from this and implement on_recv().
class CAppUdpServer : public CUnionUdpServer {
 public:
  explicit CAppUdpServer(bool single_event) : CUnionUdpServer(single_event) {}
};

}  // namespace Brennick
