// The service sequence with recording stand-ins: start order, the roll-back
// of earlier steps on a failure with the step's prefix, and the stop order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/service_control.h"
#include "foundation/config.h"
#include "net/thread_pool_manager.h"
#include "sip/sip_service.h"

namespace {

// The order must match the kService indices, because the recorder uses them to name each call.
const char* const kNames[kServiceCount] = {"im", "srt", "http", "rtsp", "sip", "rtmp", "webrtc"};

// Builds a service_table whose callbacks append their call to calls. rtmp and webrtc get no
// enabled callback, and the tests below show that such steps always run.
struct recorder {
  std::vector<std::string> calls;
  // Value-initialised, so every switch starts off.
  std::array<bool, kServiceCount> enabled{};
  int failing = -1;

  service_table table() {
    service_table t;
    for (int i = 0; i < kServiceCount; ++i) {
      t[i].name = kNames[i];
      if (i != kServiceRtmp && i != kServiceWebRtc) t[i].enabled = [this, i] { return enabled[i]; };
      t[i].start = [this, i] {
        calls.push_back(std::string("start ") + kNames[i]);
        return i == failing ? std::wstring(L"port busy") : std::wstring();
      };
      t[i].stop = [this, i] { calls.push_back(std::string("stop ") + kNames[i]); };
    }
    return t;
  }
};

TEST(ServiceControl, StartsInOrderAndBuildsTheSuccessTextBeforeWebRtc) {
  recorder r;
  r.enabled.fill(true);
  ServiceControl control(r.table());
  // The callback runs after rtmp and before webrtc. An empty return means every step started.
  EXPECT_EQ(control.start_all([&] { r.calls.push_back("success text"); }), L"");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start im", "start srt", "start http", "start rtsp", "start sip",
                                               "start rtmp", "success text", "start webrtc"}));
}

// With every switch off, only rtmp and webrtc run, both on start and on stop.
TEST(ServiceControl, DisabledStepsNeitherStartNorStopButRtmpAndWebRtcAlwaysDo) {
  recorder r;  // every switch off
  ServiceControl control(r.table());
  EXPECT_EQ(control.start_all(), L"");
  control.stop_all();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start rtmp", "start webrtc", "stop rtmp", "stop webrtc"}));
}

TEST(ServiceControl, StopRunsInItsOwnOrder) {
  recorder r;
  r.enabled.fill(true);
  ServiceControl control(r.table());
  control.stop_all();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop rtmp", "stop im", "stop sip", "stop srt", "stop http",
                                               "stop rtsp", "stop webrtc"}));
}

// For each failing step, the result is that step's prefix followed by its error. Every earlier
// step is stopped in start order, the failing step itself is not stopped, and later steps never
// start. The rtmp and webrtc prefixes end with CRLF.
TEST(ServiceControl, AFailureStopsEveryEarlierStepEnabledOrNotWithItsPrefix) {
  const wchar_t* const prefixes[kServiceCount] = {L"启动 IM 失败: ",   L"启动 SRT 失败: ",
                                                  L"启动 HTTP 失败: ", L"启动 RTSP 失败: ",
                                                  L"启动 SIP 失败: ",  L"启动 RTMP 失败: \r\n",
                                                  L"启动 WebRTC 失败: \r\n"};
  for (int failing = 0; failing < kServiceCount; ++failing) {
    recorder r;
    r.enabled.fill(true);
    // A disabled earlier step is stopped all the same.
    const int disabled = failing == kServiceSrt ? kServiceIm : kServiceSrt;
    r.enabled[disabled] = false;
    r.failing = failing;
    ServiceControl control(r.table());
    bool success_text = false;
    EXPECT_EQ(control.start_all([&] { success_text = true; }), std::wstring(prefixes[failing]) + L"port busy");
    std::vector<std::string> expected;
    // The expected starts skip the disabled step, but the expected stops include it.
    for (int i = 0; i <= failing; ++i)
      if (i != disabled) expected.push_back(std::string("start ") + kNames[i]);
    for (int i = 0; i < failing; ++i) expected.push_back(std::string("stop ") + kNames[i]);
    EXPECT_EQ(r.calls, expected) << kNames[failing];
    // Only a WebRTC failure comes after the point where the text is built.
    EXPECT_EQ(success_text, failing == kServiceWebRtc) << kNames[failing];
  }
}

TEST(ServiceControl, HttpStepRunsForHttpsAlone) {
  ResetConfig();
  // The table is built before the globals change, so enabled() must read g_http_config each time
  // it is called.
  service_table table = default_service_table();
  g_http_config.enable = false;
  g_http_config.ssl = true;
  EXPECT_TRUE(table[kServiceHttp].enabled());
  g_http_config.ssl = false;
  EXPECT_FALSE(table[kServiceHttp].enabled());
  ResetConfig();
}

}  // namespace

// A disabled SIP service starts nothing: neither its listener nor the
// housekeeping timer, and it does not count as running.
TEST(ServiceControl, DisabledSipServiceDoesNotRun) {
  ResetConfig();
  g_sip_config.enable = false;
  // If the pool's task count is unchanged after the start, no housekeeping timer was scheduled.
  const size_t timers = Brennick::CThreadPoolManager::instance().task_count();
  EXPECT_EQ(start_sip_service(), L"");
  EXPECT_FALSE(sip_service_running());
  EXPECT_EQ(Brennick::CThreadPoolManager::instance().task_count(), timers);
  stop_sip_service();
  ResetConfig();
}
