#include "desktop/gtk_view.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/main_dialog.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "rtmp/rtmp_manager.h"

// GtkStatusIcon is deprecated, but it is the only tray a plain X11 session
// without a status-notifier host offers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::string utf8(const std::wstring& text) { return wideToUtf8(text); }

// A round icon of the given colour, drawn rather than loaded so that the
// program carries no image files.
GdkPixbuf* draw_icon(int size, double r, double g, double b, bool ring) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0 - 1, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, r, g, b);
  if (ring) {
    cairo_set_line_width(cr, 2.5);
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

bool status_notifier_host_present() {
  // Never let GLib auto-launch a bus just to ask.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

enum { kTreeColumnImage, kTreeColumnText, kTreeColumnIndex, kTreeColumns };

class gtk_dialog : public dialog_host {
 public:
  gtk_dialog() : dialog(*this, default_dialog_parts()) {}

  void build(const std::vector<std::string>& words);
  int run();

  // ---- dialog_host ----
  int message_box(const std::wstring& text, const std::wstring& caption, message_buttons buttons,
                  message_icon icon) override;
  bool set_clipboard(const std::wstring& text) override;
  void end_dialog() override { gtk_main_quit(); }
  // ---- tray_shell ----
  bool add_icon(int image, const std::wstring& tip) override;
  void modify_icon(int image, const std::wstring& tip) override;
  void delete_icon() override;
  bool start_animation_timer(int period_ms) override;
  void stop_animation_timer() override;
  bool owner_visible() override { return window_ && gtk_widget_get_visible(window_); }
  void show_owner(bool visible) override;
  bool popup_menu() override;

 private:
  void read_boxes();
  void refresh();
  void refresh_log();
  void refresh_tree();
  void append_tree_children(int index);
  void drive_test();
  void write_test_state(const std::string& step);

  static gboolean on_timer1(gpointer self);
  static gboolean on_timer2(gpointer self);
  static gboolean on_animation(gpointer self);
  static gboolean on_stop_signal(gpointer self);
  static gboolean on_test_tick(gpointer self);

  CVelmoraDlg dialog;
  GtkWidget* window_ = nullptr;
  GtkWidget* port_entries_[kPortCount] = {};
  GtkWidget* switch_boxes_[kSwitchCount] = {};
  GtkWidget* status_ = nullptr;
  GtkWidget* start_button_ = nullptr;
  GtkWidget* view_button_ = nullptr;
  GtkWidget* log_scroll_ = nullptr;
  GtkWidget* tree_scroll_ = nullptr;
  GtkListStore* log_store_ = nullptr;
  GtkTreeStore* tree_store_ = nullptr;
  GtkWidget* tree_view_ = nullptr;
  GtkWidget* log_view_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GdkPixbuf* tray_images_[2] = {};
  GdkPixbuf* tree_images_[6] = {};
  GtkStatusIcon* status_icon_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string icon_folder_;
  guint animation_timer_ = 0;
  int exit_code_ = 0;

  // Test drive: VELMORA_GUI_TEST names a state file; the view presses Start,
  // floods the log, opens the stream tree once a stream is live, expands it,
  // copies a detail line and writes a screenshot (VELMORA_GUI_SHOT).
  std::string test_state_;
  std::string test_shot_;
  int test_step_ = 0;
  std::string test_messages_;
  std::string test_clipboard_;
};

void gtk_dialog::build(const std::vector<std::string>& words) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), utf8(CVelmoraDlg::window_title()).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1040, 620);
  GdkPixbuf* app_icon = draw_icon(48, 0.10, 0.45, 0.85, false);
  gtk_window_set_icon(GTK_WINDOW(window_), app_icon);
  g_object_unref(app_icon);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_container_add(GTK_CONTAINER(window_), box);

  // Ports and switches: each service's port beside its switch.
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
  // Layout rows: RTMP HTTP RTSP HTTPS / SRT SIP IMS TURN.
  const int port_order[kPortCount] = {kPortRtmp, kPortHttp, kPortRtsp, kPortHttps, kPortSrt, kPortSip, kPortIms, kPortTurn};
  const int switch_of_port[kPortCount] = {-1, kSwitchHttp, kSwitchRtsp, kSwitchHttps, kSwitchSrt, kSwitchSip, kSwitchIms, kSwitchTurn};
  for (int i = 0; i < kPortCount; ++i) {
    const int box_id = port_order[i];
    const int row = (i / 4) * 2, column = (i % 4);
    GtkWidget* label = gtk_label_new(utf8(port_box_label(static_cast<port_box>(box_id))).c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(grid), label, column * 2, row, 1, 1);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 8);
    gtk_grid_attach(GTK_GRID(grid), entry, column * 2 + 1, row, 1, 1);
    port_entries_[box_id] = entry;
    if (switch_of_port[i] >= 0) {
      GtkWidget* check =
          gtk_check_button_new_with_label(utf8(switch_box_label(static_cast<switch_box>(switch_of_port[i]))).c_str());
      gtk_grid_attach(GTK_GRID(grid), check, column * 2 + 1, row + 1, 1, 1);
      switch_boxes_[switch_of_port[i]] = check;
    }
  }

  status_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  gtk_label_set_selectable(GTK_LABEL(status_), TRUE);
  gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 4);

  // The log list, one column, newest line on top.
  log_store_ = gtk_list_store_new(1, G_TYPE_STRING);
  log_view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(log_store_));
  GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes(
      utf8(CVelmoraDlg::kLogColumn).c_str(), gtk_cell_renderer_text_new(), "text", 0, nullptr);
  gtk_tree_view_column_set_fixed_width(column, 1000);
  gtk_tree_view_append_column(GTK_TREE_VIEW(log_view_), column);
  log_scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(log_scroll_), log_view_);
  gtk_box_pack_start(GTK_BOX(box), log_scroll_, TRUE, TRUE, 0);

  // The stream tree takes the log list's place while shown.
  tree_store_ = gtk_tree_store_new(kTreeColumns, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_INT);
  tree_view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(tree_store_));
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree_view_), FALSE);
  GtkTreeViewColumn* tree_column = gtk_tree_view_column_new();
  GtkCellRenderer* image = gtk_cell_renderer_pixbuf_new();
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(tree_column, image, FALSE);
  gtk_tree_view_column_pack_start(tree_column, text, TRUE);
  gtk_tree_view_column_add_attribute(tree_column, image, "pixbuf", kTreeColumnImage);
  gtk_tree_view_column_add_attribute(tree_column, text, "text", kTreeColumnText);
  gtk_tree_view_append_column(GTK_TREE_VIEW(tree_view_), tree_column);
  tree_scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(tree_scroll_), tree_view_);
  gtk_box_pack_start(GTK_BOX(box), tree_scroll_, TRUE, TRUE, 0);
  const double colours[6][3] = {{0.1, 0.45, 0.85}, {0.2, 0.6, 0.2}, {0.85, 0.55, 0.1},
                                {0.6, 0.2, 0.7},   {0.1, 0.6, 0.6}, {0.8, 0.2, 0.2}};
  for (int i = 0; i < 6; ++i) tree_images_[i] = draw_icon(16, colours[i][0], colours[i][1], colours[i][2], false);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  start_button_ = gtk_button_new_with_label("");
  GtkWidget* background = gtk_button_new_with_label(utf8(CVelmoraDlg::kBackgroundCaption).c_str());
  view_button_ = gtk_button_new_with_label("");
  gtk_box_pack_end(GTK_BOX(buttons), start_button_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), background, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), view_button_, FALSE, FALSE, 0);

  g_signal_connect(start_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto* d = static_cast<gtk_dialog*>(self);
                     d->read_boxes();
                     d->dialog.OnStartStop();
                     d->refresh();
                   }), this);
  g_signal_connect(background, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<gtk_dialog*>(self)->dialog.OnHide(); }), this);
  g_signal_connect(view_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto* d = static_cast<gtk_dialog*>(self);
                     d->read_boxes();  // the redraw below must not undo unsaved edits
                     d->dialog.OnSwitchView();
                     if (d->dialog.tree_view) d->refresh_tree();
                     d->refresh();
                   }), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<gtk_dialog*>(self)->dialog.OnHide();
                     return TRUE;  // closing only hides; the services keep running
                   }), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                     if (key->keyval == GDK_KEY_Escape) {
                       static_cast<gtk_dialog*>(self)->dialog.OnHide();
                       return TRUE;
                     }
                     return key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter;
                   }), this);
  g_signal_connect(log_view_, "row-activated",
                   G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer self) {
                     auto* d = static_cast<gtk_dialog*>(self);
                     d->dialog.OnLogDblClk(gtk_tree_path_get_indices(path)[0]);
                   }), this);
  g_signal_connect(tree_view_, "row-activated",
                   G_CALLBACK(+[](GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*, gpointer self) {
                     auto* d = static_cast<gtk_dialog*>(self);
                     GtkTreeIter iter;
                     if (!gtk_tree_model_get_iter(GTK_TREE_MODEL(d->tree_store_), &iter, path)) return;
                     int index = -1;
                     gtk_tree_model_get(GTK_TREE_MODEL(d->tree_store_), &iter, kTreeColumnIndex, &index, -1);
                     d->dialog.OnTreeDblClk(index);
                     d->append_tree_children(index);
                     gtk_tree_view_expand_row(view, path, FALSE);
                   }), this);

  // The tray's one-item menu.
  menu_ = gtk_menu_new();
  GtkWidget* exit_item = gtk_menu_item_new_with_label(utf8(CTrayNotifyIcon::kExitText).c_str());
  g_signal_connect(exit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     static_cast<gtk_dialog*>(self)->dialog.OnExitService();
                   }), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), exit_item);
  gtk_widget_show_all(menu_);
  tray_images_[0] = draw_icon(22, 0.55, 0.55, 0.55, false);
  tray_images_[1] = draw_icon(22, 0.15, 0.7, 0.25, false);

  dialog.OnInitDialog(words);
  g_timeout_add(500, &gtk_dialog::on_timer1, this);
  if (dialog.wants_auto_start()) g_timeout_add(1000, &gtk_dialog::on_timer2, this);

  const char* state = std::getenv("VELMORA_GUI_TEST");
  if (state && *state) {
    test_state_ = state;
    const char* shot = std::getenv("VELMORA_GUI_SHOT");
    if (shot) test_shot_ = shot;
    g_timeout_add(300, &gtk_dialog::on_test_tick, this);
  }
  g_unix_signal_add(SIGINT, &gtk_dialog::on_stop_signal, this);
  g_unix_signal_add(SIGTERM, &gtk_dialog::on_stop_signal, this);

  gtk_widget_show_all(window_);
  gtk_widget_hide(tree_scroll_);
  if (!dialog.may_show_window()) gtk_widget_hide(window_);
  refresh();
}

void gtk_dialog::read_boxes() {
  for (int i = 0; i < kPortCount; ++i)
    dialog.settings.port_texts[i] = utf8ToWide(gtk_entry_get_text(GTK_ENTRY(port_entries_[i])));
  for (int i = 0; i < kSwitchCount; ++i)
    dialog.settings.switches[i] = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(switch_boxes_[i]));
}

void gtk_dialog::refresh() {
  for (int i = 0; i < kPortCount; ++i)
    gtk_entry_set_text(GTK_ENTRY(port_entries_[i]), utf8(dialog.settings.port_texts[i]).c_str());
  for (int i = 0; i < kSwitchCount; ++i)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(switch_boxes_[i]), dialog.settings.switches[i]);
  gtk_label_set_text(GTK_LABEL(status_), utf8(dialog.status_text).c_str());
  gtk_button_set_label(GTK_BUTTON(start_button_), utf8(dialog.start_caption).c_str());
  gtk_button_set_label(GTK_BUTTON(view_button_), utf8(dialog.view_caption).c_str());
  gtk_widget_set_visible(tree_scroll_, dialog.tree_view);
  gtk_widget_set_visible(log_scroll_, !dialog.tree_view);
}

void gtk_dialog::refresh_log() {
  gtk_list_store_clear(log_store_);
  for (const std::wstring& line : dialog.log.lines()) {
    GtkTreeIter iter;
    gtk_list_store_append(log_store_, &iter);
    gtk_list_store_set(log_store_, &iter, 0, utf8(line).c_str(), -1);
  }
}

void gtk_dialog::refresh_tree() {
  gtk_tree_store_clear(tree_store_);
  for (int index : dialog.tree.roots()) {
    const StreamTree::item& item = dialog.tree.items()[index];
    GtkTreeIter iter;
    gtk_tree_store_append(tree_store_, &iter, nullptr);
    gtk_tree_store_set(tree_store_, &iter, kTreeColumnImage, tree_images_[item.image], kTreeColumnText,
                       utf8(item.text).c_str(), kTreeColumnIndex, index, -1);
  }
}

void gtk_dialog::append_tree_children(int index) {
  if (index < 0 || static_cast<size_t>(index) >= dialog.tree.items().size()) return;
  const StreamTree::item& parent = dialog.tree.items()[index];
  if (parent.parent >= 0 || parent.children.empty()) return;
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter_first(GTK_TREE_MODEL(tree_store_), &iter)) return;
  do {
    int stored = -1;
    gtk_tree_model_get(GTK_TREE_MODEL(tree_store_), &iter, kTreeColumnIndex, &stored, -1);
    if (stored != index) continue;
    if (gtk_tree_model_iter_has_child(GTK_TREE_MODEL(tree_store_), &iter)) return;
    for (int child : parent.children) {
      const StreamTree::item& item = dialog.tree.items()[child];
      GtkTreeIter child_iter;
      gtk_tree_store_append(tree_store_, &child_iter, &iter);
      gtk_tree_store_set(tree_store_, &child_iter, kTreeColumnImage, tree_images_[item.image], kTreeColumnText,
                         utf8(item.text).c_str(), kTreeColumnIndex, child, -1);
    }
    return;
  } while (gtk_tree_model_iter_next(GTK_TREE_MODEL(tree_store_), &iter));
}

int gtk_dialog::message_box(const std::wstring& text, const std::wstring& caption, message_buttons buttons,
                            message_icon icon) {
  if (!test_state_.empty()) {
    // A test drive cannot click: record the box and agree.
    test_messages_ += (test_messages_.empty() ? "" : "\n") + utf8(caption) + ": " + utf8(text);
    return buttons == kButtonsYesNo ? kAnswerYes : kAnswerOk;
  }
  const GtkButtonsType type = buttons == kButtonsYesNo      ? GTK_BUTTONS_YES_NO
                              : buttons == kButtonsOkCancel ? GTK_BUTTONS_OK_CANCEL
                                                            : GTK_BUTTONS_OK;
  GtkWidget* box = gtk_message_dialog_new(owner_visible() ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                          icon == kIconQuestion ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, type, "%s",
                                          utf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), utf8(caption).c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  switch (response) {
    case GTK_RESPONSE_YES: return kAnswerYes;
    case GTK_RESPONSE_NO: return kAnswerNo;
    case GTK_RESPONSE_OK: return kAnswerOk;
    default: return buttons == kButtonsYesNo ? kAnswerNo : kAnswerCancel;
  }
}

bool gtk_dialog::set_clipboard(const std::wstring& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, utf8(text).c_str(), -1);
  gtk_clipboard_store(clipboard);
  return true;
}

bool gtk_dialog::add_icon(int image, const std::wstring& tip) {
  if (status_notifier_host_present()) {
    // The indicator takes icons by name from a folder: the two images are
    // written beside the program's temporary files.
    icon_folder_ = wideToUtf8(getModuleDir(true)) + "tmp";
    for (int i = 0; i < 2; ++i) {
      const std::string path = icon_folder_ + "/velmora-tray-" + std::to_string(i) + ".png";
      gdk_pixbuf_save(tray_images_[i], path.c_str(), "png", nullptr, nullptr);
    }
    indicator_ = app_indicator_new_with_path("velmora", "velmora-tray-0", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_folder_.c_str());
    if (indicator_ == nullptr) return false;
    // An indicator reports no left click: the show/hide toggle the click
    // gives a status icon becomes a menu item (and the middle click).
    GtkWidget* toggle = gtk_menu_item_new_with_label("显示 / 隐藏 ( show / hide )");
    g_signal_connect(toggle, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<gtk_dialog*>(self)->dialog.OnTrayNotify(CTrayNotifyIcon::kIconId, kTrayLeftButtonUp);
                     }), this);
    gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), toggle);
    gtk_widget_show(toggle);
    app_indicator_set_secondary_activate_target(indicator_, toggle);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    modify_icon(image, tip);
    return true;
  }
  status_icon_ = gtk_status_icon_new_from_pixbuf(tray_images_[image & 1]);
  if (status_icon_ == nullptr) return false;
  g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     static_cast<gtk_dialog*>(self)->dialog.OnTrayNotify(CTrayNotifyIcon::kIconId, kTrayLeftButtonUp);
                   }), this);
  g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     static_cast<gtk_dialog*>(self)->dialog.OnTrayNotify(CTrayNotifyIcon::kIconId, kTrayRightButtonUp);
                   }), this);
  modify_icon(image, tip);
  return true;
}

void gtk_dialog::modify_icon(int image, const std::wstring& tip) {
  if (indicator_) {
    const std::string name = "velmora-tray-" + std::to_string(image & 1);
    app_indicator_set_icon_full(indicator_, name.c_str(), utf8(tip).c_str());
    app_indicator_set_title(indicator_, utf8(tip).c_str());
  }
  if (status_icon_) {
    gtk_status_icon_set_from_pixbuf(status_icon_, tray_images_[image & 1]);
    gtk_status_icon_set_tooltip_text(status_icon_, utf8(tip).c_str());
  }
}

void gtk_dialog::delete_icon() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (status_icon_) {
    gtk_status_icon_set_visible(status_icon_, FALSE);
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }
}

bool gtk_dialog::start_animation_timer(int period_ms) {
  stop_animation_timer();
  animation_timer_ = g_timeout_add(static_cast<guint>(period_ms), &gtk_dialog::on_animation, this);
  return animation_timer_ != 0;
}

void gtk_dialog::stop_animation_timer() {
  if (animation_timer_) g_source_remove(animation_timer_);
  animation_timer_ = 0;
}

void gtk_dialog::show_owner(bool visible) {
  if (visible) gtk_window_present(GTK_WINDOW(window_));
  else gtk_widget_hide(window_);
}

bool gtk_dialog::popup_menu() {
  if (menu_ == nullptr) return false;
  gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  return true;
}

gboolean gtk_dialog::on_timer1(gpointer self) {
  auto* d = static_cast<gtk_dialog*>(self);
  d->dialog.OnTimer(1);
  // Only a drain that brought lines changes the list.
  static size_t shown_front_hash = 0;
  const auto& lines = d->dialog.log.lines();
  const size_t mark = lines.empty() ? 0 : std::hash<std::wstring>()(lines.front()) ^ lines.size();
  if (mark != shown_front_hash) {
    shown_front_hash = mark;
    d->refresh_log();
  }
  return G_SOURCE_CONTINUE;
}

gboolean gtk_dialog::on_timer2(gpointer self) {
  auto* d = static_cast<gtk_dialog*>(self);
  d->read_boxes();
  d->dialog.OnTimer(2);
  d->refresh();
  return G_SOURCE_REMOVE;
}

gboolean gtk_dialog::on_animation(gpointer self) {
  static_cast<gtk_dialog*>(self)->dialog.tray.on_animation_tick();
  return G_SOURCE_CONTINUE;
}

gboolean gtk_dialog::on_stop_signal(gpointer self) {
  LogInfo("user stop service.");
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

int gtk_dialog::run() {
  // Only this thread takes the stop signals; every other thread keeps them
  // blocked, so GLib's handler always runs here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  gtk_main();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  dialog.OnDestroy();
  gtk_widget_destroy(window_);
  for (GdkPixbuf* image : tree_images_) g_object_unref(image);
  for (GdkPixbuf* image : tray_images_) g_object_unref(image);
  return exit_code_;
}

// ---------------------------------------------------------------- test drive

void gtk_dialog::write_test_state(const std::string& step) {
  std::string out = "{\n";
  out += "  \"step\": \"" + json_escape(step) + "\",\n";
  out += "  \"pid\": " + std::to_string(getpid()) + ",\n";
  out += "  \"start_caption\": \"" + json_escape(gtk_button_get_label(GTK_BUTTON(start_button_))) + "\",\n";
  out += "  \"status\": \"" + json_escape(gtk_label_get_text(GTK_LABEL(status_))) + "\",\n";
  out += "  \"tray_tip\": \"" + json_escape(utf8(dialog.tray.tip())) + "\",\n";
  out += "  \"tray_animating\": " + std::string(dialog.tray.animating() ? "true" : "false") + ",\n";
  out += "  \"tray_kind\": \"" + std::string(indicator_ ? "indicator" : status_icon_ ? "status-icon" : "none") + "\",\n";
  const int rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(log_store_), nullptr);
  out += "  \"log_rows\": " + std::to_string(rows) + ",\n";
  out += "  \"log\": [";
  GtkTreeIter iter;
  for (int row = 0; row < rows; ++row) {
    gchar* text = nullptr;
    gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(log_store_), &iter, nullptr, row);
    gtk_tree_model_get(GTK_TREE_MODEL(log_store_), &iter, 0, &text, -1);
    out += std::string(row ? "," : "") + "\n    \"" + json_escape(text ? text : "") + "\"";
    g_free(text);
  }
  out += "],\n";
  out += "  \"tree_visible\": " + std::string(gtk_widget_get_visible(tree_scroll_) ? "true" : "false") + ",\n";
  out += "  \"view_caption\": \"" + json_escape(gtk_button_get_label(GTK_BUTTON(view_button_))) + "\",\n";
  out += "  \"tree\": [";
  bool first_row = true;
  std::function<void(GtkTreeIter*, int)> walk = [&](GtkTreeIter* parent, int depth) {
    GtkTreeIter child;
    if (!gtk_tree_model_iter_children(GTK_TREE_MODEL(tree_store_), &child, parent)) return;
    do {
      gchar* text = nullptr;
      gtk_tree_model_get(GTK_TREE_MODEL(tree_store_), &child, kTreeColumnText, &text, -1);
      out += std::string(first_row ? "" : ",") + "\n    {\"depth\": " + std::to_string(depth) + ", \"text\": \"" +
             json_escape(text ? text : "") + "\"}";
      first_row = false;
      g_free(text);
      walk(&child, depth + 1);
    } while (gtk_tree_model_iter_next(GTK_TREE_MODEL(tree_store_), &child));
  };
  walk(nullptr, 0);
  out += "],\n";
  out += "  \"clipboard\": \"" + json_escape(test_clipboard_) + "\",\n";
  out += "  \"messages\": \"" + json_escape(test_messages_) + "\"\n}\n";
  const std::string temporary = test_state_ + ".part";
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), test_state_.c_str());
  }
}

gboolean gtk_dialog::on_test_tick(gpointer self) {
  static_cast<gtk_dialog*>(self)->drive_test();
  return G_SOURCE_CONTINUE;
}

void gtk_dialog::drive_test() {
  switch (test_step_) {
    case 0:  // press Start
      gtk_button_clicked(GTK_BUTTON(start_button_));
      for (int i = 0; i < 600; ++i) LogInfo("gui-test line %d", i);
      test_step_ = 1;
      write_test_state("started");
      return;
    case 1: {  // the flood has passed the log list
      const auto& lines = dialog.log.lines();
      if (lines.empty() || lines.front().find(L"gui-test line 599") == std::wstring::npos) return;
      test_step_ = 2;
      write_test_state("log");
      return;
    }
    case 2: {  // a stream is live with its headers: open the tree
      const std::deque<std::string> urls = RTMPManager::instance().get_app_urls();
      if (urls.empty() || RTMPManager::instance().get_stream_info(urls.front()).video.width == 0) return;
      gtk_button_clicked(GTK_BUTTON(view_button_));
      GtkTreeIter iter;
      if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(tree_store_), &iter)) {
        do {
          gchar* text = nullptr;
          gtk_tree_model_get(GTK_TREE_MODEL(tree_store_), &iter, kTreeColumnText, &text, -1);
          const bool app = text && g_str_has_prefix(text, "rtmp-app(");
          g_free(text);
          if (!app) continue;
          GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(tree_store_), &iter);
          gtk_tree_view_row_activated(GTK_TREE_VIEW(tree_view_), path, nullptr);
          GtkTreeIter child;
          if (gtk_tree_model_iter_children(GTK_TREE_MODEL(tree_store_), &child, &iter)) {
            GtkTreePath* child_path = gtk_tree_model_get_path(GTK_TREE_MODEL(tree_store_), &child);
            gtk_tree_view_row_activated(GTK_TREE_VIEW(tree_view_), child_path, nullptr);
            gtk_tree_path_free(child_path);
            gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            test_clipboard_ = copied ? copied : "";
            g_free(copied);
          }
          gtk_tree_path_free(path);
          break;
        } while (gtk_tree_model_iter_next(GTK_TREE_MODEL(tree_store_), &iter));
      }
      test_step_ = 3;
      return;  // one more tick so the window is drawn before the picture
    }
    case 3: {
      if (!test_shot_.empty()) {
        GdkWindow* window = gtk_widget_get_window(window_);
        const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
        if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height)) {
          gdk_pixbuf_save(shot, test_shot_.c_str(), "png", nullptr, nullptr);
          g_object_unref(shot);
        }
      }
      test_step_ = 4;
      write_test_state("done");
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool gtk_view_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == 0) && (wayland == nullptr || *wayland == 0)) return false;
  return gtk_init_check(nullptr, nullptr);
}

int run_gtk_view(const std::vector<std::string>& words) {
  gtk_dialog view;
  view.build(words);
  return view.run();
}
