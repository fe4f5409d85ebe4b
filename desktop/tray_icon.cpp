/*
 * Keeps the tray icon's image, tip and timer flags in step with the shell interface. Create adds
 * the icon, and SetTooltipText and SetIcon change it. Animate starts a one-second timer whose
 * ticks flip between images 0 and 1. Delete, which the destructor also runs, stops the timer and
 * removes the icon. SetTooltipText, SetIcon, Animate, the tick and the taskbar handler do nothing
 * until Create has succeeded.
 */
#include "desktop/tray_icon.h"

CTrayNotifyIcon::~CTrayNotifyIcon() { Delete(); }

bool CTrayNotifyIcon::Create(int image) {
  image_ = image;
  tip_.clear();
  created_ = shell_.add_icon(image_, tip_);
  return created_;
}

bool CTrayNotifyIcon::SetIconList(int period_ms) {
  if (timer_) shell_.stop_animation_timer();
  timer_ = shell_.start_animation_timer(period_ms);
  return timer_;
}

void CTrayNotifyIcon::SetTooltipText(const std::wstring& tip) {
  if (!created_) return;
  tip_ = tip;
  shell_.modify_icon(image_, tip_);
}

void CTrayNotifyIcon::SetIcon(int image) {
  if (!created_) return;
  if (timer_) shell_.stop_animation_timer();
  timer_ = false;
  image_ = image;
  animating_ = false;
  shell_.modify_icon(image_, tip_);
}

void CTrayNotifyIcon::Animate() {
  if (!created_) return;
  // SetIcon stops any running timer and clears animating_, so the flag is set only after the new
  // one-second timer has started.
  SetIcon(0);
  SetIconList(1000);
  animating_ = true;
}

void CTrayNotifyIcon::on_animation_tick() {
  if (!created_ || !timer_) return;
  // Alternates between 0 and 1: from image 0 the next is 1, and from 1 it is 0.
  image_ = (image_ + 1) % 2;
  shell_.modify_icon(image_, tip_);
}

int CTrayNotifyIcon::handle_tray_message(int id, tray_mouse message) {
  if (id != kIconId) return 0;
  switch (message) {
    case kTrayLeftButtonUp:
      shell_.show_owner(!shell_.owner_visible());
      return 1;
    case kTrayRightButtonUp:
      return shell_.popup_menu() ? 1 : 0;
    default:
      return 1;
  }
}

void CTrayNotifyIcon::on_taskbar_created() {
  if (!created_) return;
  if (!hidden_) {
    shell_.delete_icon();
    hidden_ = true;
  }
  if (hidden_) {
    shell_.add_icon(image_, tip_);
    hidden_ = false;
  }
}

void CTrayNotifyIcon::Delete() {
  if (timer_) shell_.stop_animation_timer();
  timer_ = false;
  animating_ = false;
  if (created_) shell_.delete_icon();
  created_ = false;
}
