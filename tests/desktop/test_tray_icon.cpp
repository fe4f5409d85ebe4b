// The tray icon's state against a recording shell.
#include <gtest/gtest.h>

#include "desktop/tray_icon.h"

namespace {

// Records every call. accept decides whether add_icon succeeds, which lets a test make Create
// fail.
struct fake_shell : tray_shell {
  bool accept = true;
  bool visible = true;
  bool timer = false;
  int adds = 0, deletes = 0, menus = 0;
  int image = -1;
  std::wstring tip;
  bool add_icon(int i, const std::wstring& t) override {
    ++adds;
    image = i;
    tip = t;
    return accept;
  }
  void modify_icon(int i, const std::wstring& t) override {
    image = i;
    tip = t;
  }
  void delete_icon() override { ++deletes; }
  // Sets the flag and reports the start as successful.
  bool start_animation_timer(int) override { return timer = true; }
  void stop_animation_timer() override { timer = false; }
  bool owner_visible() override { return visible; }
  void show_owner(bool v) override { visible = v; }
  bool popup_menu() override {
    ++menus;
    return true;
  }
};

TEST(TrayIcon, AnimationCyclesAndSetIconStopsIt) {
  fake_shell shell;
  CTrayNotifyIcon tray(shell);
  ASSERT_TRUE(tray.Create(0));
  tray.SetTooltipText(CTrayNotifyIcon::kTipRunning);
  tray.Animate();
  EXPECT_TRUE(tray.animating());
  EXPECT_TRUE(shell.timer);
  // Ticks alternate the image between 1 and 0.
  tray.on_animation_tick();
  EXPECT_EQ(shell.image, 1);
  tray.on_animation_tick();
  EXPECT_EQ(shell.image, 0);
  tray.on_animation_tick();
  // SetIcon ends the animation and stops the timer. A tick arriving after that changes nothing,
  // and the tip is kept.
  tray.SetIcon(0);
  EXPECT_FALSE(tray.animating());
  EXPECT_FALSE(shell.timer);
  EXPECT_EQ(shell.image, 0);
  tray.on_animation_tick();  // a late tick after the stop changes nothing
  EXPECT_EQ(shell.image, 0);
  EXPECT_EQ(shell.tip, CTrayNotifyIcon::kTipRunning);
}

TEST(TrayIcon, ClicksToggleTheWindowAndOpenTheMenu) {
  fake_shell shell;
  CTrayNotifyIcon tray(shell);
  tray.Create(0);
  // A left-button release toggles the owner window and a right-button release opens the menu.
  // Other mouse events still return 1 but do nothing, while a different icon id returns 0 and
  // changes nothing.
  EXPECT_EQ(tray.handle_tray_message(CTrayNotifyIcon::kIconId, kTrayLeftButtonUp), 1);
  EXPECT_FALSE(shell.visible);
  EXPECT_EQ(tray.handle_tray_message(CTrayNotifyIcon::kIconId, kTrayLeftButtonUp), 1);
  EXPECT_TRUE(shell.visible);
  EXPECT_EQ(tray.handle_tray_message(CTrayNotifyIcon::kIconId, kTrayRightButtonUp), 1);
  EXPECT_EQ(shell.menus, 1);
  EXPECT_EQ(tray.handle_tray_message(CTrayNotifyIcon::kIconId, kTrayOtherMouse), 1);
  EXPECT_EQ(tray.handle_tray_message(7, kTrayLeftButtonUp), 0);
  EXPECT_TRUE(shell.visible);
}

TEST(TrayIcon, ARecreatedTaskbarGetsTheIconBackWithItsTip) {
  fake_shell shell;
  CTrayNotifyIcon tray(shell);
  tray.Create(0);
  tray.SetTooltipText(CTrayNotifyIcon::kTipRunning);
  // The icon is deleted and added again with the last tip, so the adds count 2: one from Create
  // and one from the re-add.
  tray.on_taskbar_created();
  EXPECT_EQ(shell.deletes, 1);
  EXPECT_EQ(shell.adds, 2);
  EXPECT_EQ(shell.tip, CTrayNotifyIcon::kTipRunning);
}

// After a refused Create, every later call is a no-op. "x" never reaches the shell, no animation
// starts, and Delete never calls delete_icon.
TEST(TrayIcon, AnIconTheShellRefusedIgnoresEveryCall) {
  fake_shell shell;
  shell.accept = false;
  CTrayNotifyIcon tray(shell);
  EXPECT_FALSE(tray.Create(0));
  tray.SetTooltipText(L"x");
  tray.Animate();
  EXPECT_FALSE(tray.animating());
  EXPECT_EQ(shell.tip, L"");
  tray.Delete();
  EXPECT_EQ(shell.deletes, 0);
}

}  // namespace
