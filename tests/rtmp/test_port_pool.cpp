// RTP port-pair booking.
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/jmutex.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtp_port_pool.h"

namespace {

// The pool holds the mutex by reference. lock is declared before pool, so it is constructed first,
// and SetUp initialises it before any test calls the pool.
struct pool_fixture : ::testing::Test {
  void SetUp() override { lock.Init(); }
  JMutex lock;
  RtpPortPool pool{lock};
};

// Ports are handed out from min in steps of two, since each booking covers the pair port and
// port+1.
TEST_F(pool_fixture, StepsByTwoFromMin) {
  EXPECT_EQ(pool.alloc(30000, 60000), 30000);
  EXPECT_EQ(pool.alloc(30000, 60000), 30002);
  EXPECT_EQ(pool.alloc(30000, 60000), 30004);
}

// The range 30000..30004 holds three pairs, and further requests return 0. A freed port is handed
// out again. Freeing a port the pool never gave out leaves the count unchanged.
TEST_F(pool_fixture, ExhaustionAndReuse) {
  const uint16_t expected[] = {30000, 30002, 30004, 0, 0};
  for (uint16_t port : expected) EXPECT_EQ(pool.alloc(30000, 30004), port);
  EXPECT_EQ(pool.in_use(), 3u);
  pool.free(30002);
  EXPECT_EQ(pool.alloc(30000, 30004), 30002);
  pool.free(31000);  // never handed out
  EXPECT_EQ(pool.in_use(), 3u);
  EXPECT_EQ(pool.alloc(30000, 30004), 0);
  EXPECT_EQ(pool.in_use(), 3u);
}

// Allocation stops once port+1 would pass 65535. An odd minimum keeps odd steps. A minimum of 0
// starts at 1024.
TEST_F(pool_fixture, NeverHandsOutAPortWhosePairLeavesSixteenBits) {
  // Table: configured range -> every port the pool gives before refusing.
  struct row {
    uint16_t min, max;
    std::vector<uint16_t> ports;
  } rows[] = {
      {65530, 65535, {65530, 65532, 65534}},
      {65531, 65535, {65531, 65533}},
      {65534, 65535, {65534}},
      {65535, 65535, {}},
      {0, 1026, {1024, 1026}},  // 0 is "no port"; privileged ports are skipped
      {0, 0, {}},
  };
  for (const row& r : rows) {
    JMutex own;
    own.Init();
    RtpPortPool fresh(own);
    std::vector<uint16_t> got;
    // Eight tries is more than any row expects, so the loop ends even if the pool never refuses.
    for (int i = 0; i < 8; ++i) {
      const uint16_t port = fresh.alloc(r.min, r.max);
      if (!port) break;
      EXPECT_LE(static_cast<uint32_t>(port) + 1, 65535u);
      got.push_back(port);
    }
    EXPECT_EQ(got, r.ports) << r.min << ".." << r.max;
  }
}

// alloc_rtp_port takes its range from g_general_config.rtp_min and rtp_max. The final ResetConfig
// keeps that range from leaking into other tests.
TEST(RegistryPortsTest, UsesTheConfiguredRange) {
  ResetConfig();
  g_general_config.rtp_min = 40000;
  g_general_config.rtp_max = 40002;
  RTMPManager manager;
  EXPECT_EQ(manager.alloc_rtp_port(), 40000);
  EXPECT_EQ(manager.alloc_rtp_port(), 40002);
  EXPECT_EQ(manager.alloc_rtp_port(), 0);
  manager.free_rtp_port(40000);
  ResetConfig();
}

}  // namespace
