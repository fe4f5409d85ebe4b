// SIPManager: the process-wide GB28181 service. It owns the SIP endpoint,
// the platforms accepted from "gb28181.xml" and the registry of registered
// devices with their catalog channels and one SIPApplication per channel
// whose media is being pulled.
//
// Threads: "sip:server" (registration, keepalive, catalog, answered and
// released calls), "thread:manager" (on_timer), HTTP workers (dump and the
// platform list) and the front end (start, stop).
//
// Lock order: the manager lock, then the hub's locks inside
// SIPApplication::start. INVITE and BYE, SIPApplication::stop and deleting an
// application always run after the manager lock is released, on lists taken
// out of the registry under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/jmutex.h"
#include "sip/sip_records.h"
#include "sip/sip_server.h"

// Contents of "gb28181.xml"; a value absent from the file keeps has_* false.
struct gb28181_config {
  bool has_regtimeout = false, has_calltimeout = false, has_platforms = false;
  uint32_t regtimeout = 0, calltimeout = 0;
  std::deque<SipPlatform> platforms;
};

// False when the file cannot be read or has no root "gb28181".
bool gb28181_read_config(const std::wstring& file, gb28181_config& out);
// Replaces the "platforms" element of the file by the list; writes only when
// the file already has one. False when nothing was written.
bool gb28181_write_platforms(const std::wstring& file, const std::deque<SipPlatform>& platforms);

class SIPManager {
 public:
  SIPManager();
  ~SIPManager();
  SIPManager(const SIPManager&) = delete;
  SIPManager& operator=(const SIPManager&) = delete;

  static SIPManager& instance();

  std::wstring start();
  std::wstring stop();
  void load_config();
  void on_timer();
  std::string dump();

  int get_platforms(std::deque<SipPlatform>& out);
  int set_platforms(const std::deque<SipPlatform>& platforms);
  std::string find_realm(const std::string& user);
  std::string find_passwd(const std::string& user);
  std::string find_platform_id(const std::string& device_id);
  // True when some platform lists the user name as its devid.
  bool has_platform(const std::string& user);

  bool add_device(const SipDevice& device);
  bool delete_device(const std::string& id);
  bool add_channel(const std::string& device_id, const SipChannel& channel);
  int add_application(const std::string& device_id, const std::string& channel_id);
  int delete_application(const std::string& device_id, const std::string& channel_id);
  int on_call_answered(const SipCall& call);
  // The INVITE of call_id ended without an answer: the channel's
  // application, when it still is the one of that call, goes (0), so the
  // next housekeeping pass invites the channel again. 2017 otherwise.
  int release_unanswered(const std::string& device_id, const std::string& channel_id, int32_t call_id);
  static std::string stream_url(const std::string& host, const std::string& channel_id);

  // Keepalive: sets the device's tick to now; false when it is unknown.
  bool refresh_device(const std::string& id);
  bool has_device(const std::string& id);

  // Registry views for the management API and tests.
  std::vector<std::string> device_ids();
  bool get_device(const std::string& id, SipDevice& out);  // without applications
  // The channel's application, or null; valid only while no thread deletes it.
  SIPApplication* find_application(const std::string& device_id, const std::string& channel_id);

  SIPServer& server() { return server_; }

  static constexpr uint32_t kHousekeepingPeriod = 6000;  // ms
  static constexpr uint32_t kMaxInviteBackoff = 300000;  // ms

  std::atomic<uint32_t> regtimeout{180};
  std::atomic<uint32_t> calltimeout{12};
  // The configuration file, relative to the working directory.
  std::wstring config_file = L"gb28181.xml";

 private:
  // Removes, stops and deletes the channel's application when matches says so.
  // removed_locked, when given, runs under the lock right after the removal.
  int remove_application(const std::string& device_id, const std::string& channel_id,
                         const std::function<bool(const SIPApplication&)>& matches,
                         const std::function<void(SipDevice&)>& removed_locked = nullptr);
  SipDevice* find_device_locked(const std::string& id);
  std::string server_host_of(const std::string& id);
  // Hangs the call up, stops the application with its stream URL and deletes it.
  void release_application(SIPApplication* application, const std::string& server_host,
                           const std::string& device_id, const std::string& channel_id);

  std::deque<SipPlatform> platforms_;
  JMutex lock_;
  SIPServer server_;
  std::list<SipDevice> devices_;  // most recently added first
  // id -> its entry: every keepalive looks its device up under the lock.
  std::unordered_map<std::string, std::list<SipDevice>::iterator> device_index_;
};
