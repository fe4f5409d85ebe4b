// The notification-area icon: a tip that says whether the server runs, two
// images cycled every second while it runs, a left click that shows or
// hides the main window and a right click that offers the exit command.
// The shell side is a small interface so that any desktop (or none) can
// carry it.
#pragma once

#include <string>

class tray_shell {
 public:
  virtual ~tray_shell() = default;
  // Adds, changes and removes the icon; add reports whether the shell took it.
  virtual bool add_icon(int image, const std::wstring& tip) = 0;
  virtual void modify_icon(int image, const std::wstring& tip) = 0;
  virtual void delete_icon() = 0;
  // The animation timer: calls CTrayNotifyIcon::on_animation_tick.
  virtual bool start_animation_timer(int period_ms) = 0;
  virtual void stop_animation_timer() = 0;
  // The owner window.
  virtual bool owner_visible() = 0;
  virtual void show_owner(bool visible) = 0;
  // Pops the one-item menu up; false when it could not be shown. A chosen
  // item's command reaches the owner through the shell.
  virtual bool popup_menu() = 0;
};

enum tray_mouse { kTrayLeftButtonUp, kTrayRightButtonUp, kTrayOtherMouse };

class CTrayNotifyIcon {
 public:
  static constexpr int kIconId = 10000;
  static constexpr int kExitCommand = 32773;
  static constexpr const wchar_t* kExitText = L"退出服务";
  static constexpr const wchar_t* kTipStopped = L"服务器 Velmora (停止)";
  static constexpr const wchar_t* kTipRunning = L"服务器 Velmora (运行)";

  explicit CTrayNotifyIcon(tray_shell& shell) : shell_(shell) {}
  ~CTrayNotifyIcon();

  bool Create(int image);
  bool SetIconList(int period_ms);
  void SetTooltipText(const std::wstring& tip);
  void SetIcon(int image);
  void Animate();
  // 1 when handled; 0 for another id or when the menu could not be shown.
  int handle_tray_message(int id, tray_mouse message);
  // The shell's taskbar came back: the icon is added again as it was.
  void on_taskbar_created();
  void on_animation_tick();
  void Delete();

  bool created() const { return created_; }
  bool animating() const { return animating_; }
  int image() const { return image_; }
  const std::wstring& tip() const { return tip_; }

 private:
  tray_shell& shell_;
  bool created_ = false;
  bool hidden_ = false;
  bool timer_ = false;
  bool animating_ = false;
  int image_ = 0;
  std::wstring tip_;
};
