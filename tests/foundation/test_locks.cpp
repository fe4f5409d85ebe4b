// JMutex and CAutoLock: inert until initialised, recursive, and guards that
// leave the mutex exactly as often as they entered it.
#include "foundation/jmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Whether another thread can take the mutex within a short wait. When it
// cannot, the helper thread stays blocked until the caller releases the
// mutex; join() then returns.
class Prober {
 public:
  explicit Prober(JMutex& mutex) : thread_([this, &mutex] {
      mutex.Lock();
      acquired_ = true;
      mutex.Unlock();
    }) {}
  ~Prober() { thread_.join(); }
  bool acquired_within(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!acquired_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return acquired_;
  }

 private:
  std::atomic<bool> acquired_{false};
  std::thread thread_;
};

constexpr auto kHeldWait = std::chrono::milliseconds(50);
constexpr auto kFreeWait = std::chrono::milliseconds(5000);  // only reached on failure

TEST(JMutex, InitOnceAndUnlockNeedsInit) {
  JMutex mutex;
  EXPECT_FALSE(mutex.IsInitialized());
  EXPECT_EQ(mutex.Unlock(), -2);
  EXPECT_EQ(mutex.Init(), 0);
  EXPECT_TRUE(mutex.IsInitialized());
  EXPECT_EQ(mutex.Init(), -1);
  mutex.Lock();
  EXPECT_EQ(mutex.Unlock(), 0);
}

TEST(JMutex, UninitialisedMutexNeverBlocks) {
  JMutex mutex;
  mutex.Lock();
  {
    Prober other(mutex);
    EXPECT_TRUE(other.acquired_within(kFreeWait));
  }
  CAutoLock guard(mutex);  // neither blocks nor fails
  guard.Unlock();
  guard.Lock();
}

TEST(JMutex, RecursiveForItsOwner) {
  JMutex mutex;
  mutex.Init();
  mutex.Lock();
  mutex.Lock();
  mutex.Unlock();
  {
    Prober other(mutex);
    EXPECT_FALSE(other.acquired_within(kHeldWait));  // still held once
    mutex.Unlock();
    EXPECT_TRUE(other.acquired_within(kFreeWait));
  }
}

TEST(CAutoLock, DoubleUnlockLeavesExactlyOnce) {
  JMutex mutex;
  mutex.Init();
  mutex.Lock();  // an outer hold that a surplus unlock would drop
  {
    CAutoLock guard(mutex);
    guard.Unlock();
    guard.Unlock();
  }
  Prober other(mutex);
  EXPECT_FALSE(other.acquired_within(kHeldWait));
  mutex.Unlock();
  EXPECT_TRUE(other.acquired_within(kFreeWait));
}

TEST(CAutoLock, UnlockThenLockEntersAndLeavesTwice) {
  JMutex mutex;
  mutex.Init();
  {
    CAutoLock guard(&mutex);
    guard.Unlock();
    {
      Prober other(mutex);
      EXPECT_TRUE(other.acquired_within(kFreeWait));  // really released
    }
    guard.Lock();
    guard.Lock();  // already held: no second entry
    Prober other(mutex);
    EXPECT_FALSE(other.acquired_within(kHeldWait));
    guard.Unlock();
    EXPECT_TRUE(other.acquired_within(kFreeWait));
    guard.Lock();
  }
  Prober after(mutex);
  EXPECT_TRUE(after.acquired_within(kFreeWait));  // the destructor left it
}

TEST(CAutoLock, ExcludesOtherThreads) {
  JMutex mutex;
  mutex.Init();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CAutoLock guard(mutex);
        CAutoLock again(mutex);  // re-entry by the owner
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
