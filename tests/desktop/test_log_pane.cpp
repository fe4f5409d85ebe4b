// The log list: newest line first, at most 500, whatever arrives between
// two drains.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/log_pane.h"

namespace {

TEST(LogPane, KeepsTheNewest500NewestFirst) {
  for (int burst : {1, 499, 500, 501, 1200}) {
    LogPane pane;
    for (int i = 0; i < burst; ++i) LogPane::on_log_line(0, (L"line " + std::to_wstring(i) + L"\r\n").c_str(), &pane);
    pane.drain();
    const auto& lines = pane.lines();
    ASSERT_EQ(lines.size(), std::min<size_t>(burst, 500)) << burst;
    EXPECT_EQ(lines.front(), L"line " + std::to_wstring(burst - 1)) << burst;
    EXPECT_EQ(lines.back(), L"line " + std::to_wstring(burst - static_cast<int>(lines.size()))) << burst;
  }
}

TEST(LogPane, LaterDrainsGoOnTop) {
  LogPane pane;
  for (int i = 0; i < 400; ++i) pane.append(L"a" + std::to_wstring(i));
  pane.drain();
  for (int i = 0; i < 200; ++i) pane.append(L"b" + std::to_wstring(i));
  // drain returns how many lines it moved. 600 lines in all are cut to 500, so a0 to a99 fall off
  // the end.
  EXPECT_EQ(pane.drain(), 200u);
  ASSERT_EQ(pane.lines().size(), 500u);
  EXPECT_EQ(pane.lines().front(), L"b199");
  EXPECT_EQ(pane.lines()[199], L"b0");
  EXPECT_EQ(pane.lines()[200], L"a399");
  EXPECT_EQ(pane.lines().back(), L"a100");
}

TEST(LogPane, WritersOnOtherThreadsNeverGrowTheQueuePastTheList) {
  LogPane pane;
  std::thread a([&] { for (int i = 0; i < 5000; ++i) pane.append(L"x"); });
  std::thread b([&] { for (int i = 0; i < 5000; ++i) pane.append(L"y"); });
  a.join();
  b.join();
  // 10000 appends before any drain leave the pending queue capped at kMaxLines.
  EXPECT_EQ(pane.pending_count(), LogPane::kMaxLines);
  pane.drain();
  EXPECT_EQ(pane.pending_count(), 0u);
  EXPECT_EQ(pane.lines().size(), LogPane::kMaxLines);
}

}  // namespace
