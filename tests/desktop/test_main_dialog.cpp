// The main dialog's logic against a recording host and stand-in services:
// the range check, the start path with its success and failure texts, the
// stop path, the exit path and the automatic start.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/main_dialog.h"
#include "foundation/config.h"
#include "support/temp_folder.h"

namespace {

// Records every message box as "caption|text" so a test can check both at once. A box with only an
// OK button answers kAnswerOk. Every other box returns the settable answer, so a test steers
// confirmations through that field.
struct fake_host : dialog_host {
  std::vector<std::wstring> boxes;
  int answer = kAnswerYes;
  // visible follows show_owner and is what owner_visible reports. ended turns true once the dialog
  // asks to close itself.
  bool visible = true, ended = false;
  std::wstring clipboard;
  int message_box(const std::wstring& text, const std::wstring& caption, message_buttons buttons,
                  message_icon) override {
    boxes.push_back(caption + L"|" + text);
    return buttons == kButtonsOk ? kAnswerOk : answer;
  }
  bool set_clipboard(const std::wstring& text) override {
    clipboard = text;
    return true;
  }
  void end_dialog() override { ended = true; }
  bool add_icon(int, const std::wstring&) override { return true; }
  void modify_icon(int, const std::wstring&) override {}
  void delete_icon() override {}
  bool start_animation_timer(int) override { return true; }
  void stop_animation_timer() override {}
  bool owner_visible() override { return visible; }
  void show_owner(bool v) override { visible = v; }
  bool popup_menu() override { return true; }
};

// Indexed by the kService constants, so a recorded "start sip" belongs to index kServiceSip. The
// order here must match those constants.
const char* const kNames[kServiceCount] = {"im", "srt", "http", "rtsp", "sip", "rtmp", "webrtc"};

// ResetConfig runs before and after each test, so global values such as g_rtmp_config.port never
// carry from one test into the next.
struct fixture : ::testing::Test {
  test_support::temp_folder folder;
  fake_host host;
  std::vector<std::string> calls;
  // Index of the service whose start returns an error text. -1 means every start succeeds.
  int failing = -1;
  bool released = false;

  void SetUp() override { ResetConfig(); }
  void TearDown() override { ResetConfig(); }

  // Each service callback appends "start name" or "stop name" to calls. A start returns a
  // non-empty text only for the failing index. The config file lives in the temporary folder, so
  // each test reads and writes its own copy.
  dialog_parts parts() {
    dialog_parts p;
    for (int i = 0; i < kServiceCount; ++i) {
      p.services[i].name = kNames[i];
      p.services[i].start = [this, i] {
        calls.push_back(std::string("start ") + kNames[i]);
        return i == failing ? std::wstring(L"bind failed") : std::wstring();
      };
      p.services[i].stop = [this, i] { calls.push_back(std::string("stop ") + kNames[i]); };
    }
    p.config_file = folder.wide("config.xml");
    p.process_init = [] {};
    p.process_release = [this] { released = true; };
    p.log_start = [](LogPane&) {};
    p.log_stop = [] {};
    // The IP list and the clock text are fixed, so the success text can be compared character for
    // character.
    p.local_ips = [] { return std::string("10.0.0.2;10.0.0.3"); };
    p.now_text = [] { return std::string("2026-12-12 10:00:00"); };
    p.streams = stream_tree_sources();
    return p;
  }
};

// Each bad turn port (zero, one above 65535, not a number) must stop the start before any service
// runs. The rtmp text of 2000 must reach neither g_rtmp_config nor the file.
TEST_F(fixture, APortOutOfRangeStartsNothingAndWritesNothing) {
  folder.file("config.xml", "<config><rtmp><port>1935</port></rtmp></config>");
  for (const wchar_t* bad : {L"0", L"65536", L"x"}) {
    // A new dialog is built each round, so no state carries over from the previous bad value.
    CVelmoraDlg dialog(host, parts());
    dialog.OnInitDialog({});
    dialog.settings.port_texts[kPortTurn] = bad;
    dialog.settings.port_texts[kPortRtmp] = L"2000";
    dialog.OnStartStop();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(host.boxes.back(), std::wstring(L"Velmora|") + CVelmoraDlg::kPortRangeText);
    EXPECT_FALSE(dialog.running());
    EXPECT_EQ(g_rtmp_config.port, 1935);
  }
  // The file keeps its original byte size, which shows nothing was written back.
  EXPECT_EQ(std::filesystem::file_size(folder / "config.xml"),
            std::string("<config><rtmp><port>1935</port></rtmp></config>").size());
}

TEST_F(fixture, StartShowsTheStopCaptionAndTheSuccessText) {
  folder.file("config.xml", "<config><rtmp><port>1935</port></rtmp><http><port>8080</port></http></config>");
  CVelmoraDlg dialog(host, parts());
  dialog.OnInitDialog({});
  EXPECT_EQ(dialog.start_caption, CVelmoraDlg::kStartCaption);
  EXPECT_EQ(dialog.status_text, CVelmoraDlg::welcome_text());
  EXPECT_EQ(dialog.tray.tip(), CTrayNotifyIcon::kTipStopped);
  // "1936x" checks that the text is cut to its leading digits, 1936, before the start. The next
  // assertions show the trimmed text written back into the field.
  dialog.settings.port_texts[kPortRtmp] = L"1936x";
  dialog.settings.switches = {true, false, false, true, false, true, true};  // srt rtsp http https
  dialog.OnStartStop();
  ASSERT_TRUE(dialog.running());
  EXPECT_EQ(dialog.start_caption, L"停止 ( stop )");
  EXPECT_EQ(dialog.settings.port_texts[kPortRtmp], L"1936");
  EXPECT_EQ(dialog.tray.tip(), L"服务器 Velmora (运行)");
  EXPECT_TRUE(dialog.tray.animating());
  // Only rtmp (1936, from the edited field) and http (8080) come from this test. rtsp 554, https
  // 8181 and srt 9000 are not in the file and come from the config's own values.
  EXPECT_EQ(dialog.status_text,
            L"服务器启动成功! [ 时间:2026-12-12 10:00:00 ]\r\n[ IP 地址:10.0.0.2;10.0.0.3,  rtmp 端口:1936 "
            L",  rtsp 端口:554 ,  http 端口:8080 ,  https 端口:8181 ,  srt 端口:9000 ]");
  // Starts follow the service table order, not the order of the switches. im and sip stay off,
  // while rtmp and webrtc start without any switch.
  EXPECT_EQ(calls, (std::vector<std::string>{"start srt", "start http", "start rtsp", "start rtmp", "start webrtc"}));
  EXPECT_TRUE(host.boxes.empty());
}

// The first start stops at sip's error. A single box shows sip's prefix plus the error, and the
// dialog returns to its welcome state.
TEST_F(fixture, AFailingSipStartRollsBackAndStaysStopped) {
  folder.file("config.xml", "<config/>");
  failing = kServiceSip;
  CVelmoraDlg dialog(host, parts());
  dialog.OnInitDialog({});
  dialog.OnStartStop();
  EXPECT_FALSE(dialog.running());
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0], L"Velmora|启动 SIP 失败: bind failed");
  // The earlier steps are stopped in start order. The failed sip step gets no stop, and rtmp and
  // webrtc, which come after it, never start.
  EXPECT_EQ(calls, (std::vector<std::string>{"start im", "start srt", "start http", "start rtsp", "start sip",
                                             "stop im", "stop srt", "stop http", "stop rtsp"}));
  EXPECT_EQ(dialog.status_text, CVelmoraDlg::welcome_text());
  EXPECT_FALSE(dialog.tray.animating());
}

TEST_F(fixture, StopAsksFirstAndTheExitPathStopsEverythingOnce) {
  folder.file("config.xml", "<config/>");
  CVelmoraDlg dialog(host, parts());
  dialog.OnInitDialog({});
  dialog.OnStartStop();
  ASSERT_TRUE(dialog.running());
  calls.clear();
  // Answering no to the confirmation leaves everything running and calls no stop.
  host.answer = kAnswerNo;
  dialog.OnStartStop();
  EXPECT_TRUE(dialog.running());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(host.boxes.back(), L"Warning|Do you want to stop the service?");
  host.answer = kAnswerYes;
  dialog.OnStartStop();
  EXPECT_FALSE(dialog.running());
  EXPECT_EQ(dialog.tray.tip(), CTrayNotifyIcon::kTipStopped);
  // The stop order is not the start order: rtmp stops first, then im and sip, and webrtc stops
  // last.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop rtmp", "stop im", "stop sip", "stop srt", "stop http",
                                             "stop rtsp", "stop webrtc"}));
  // Destroy stops again, started or not, and only once.
  calls.clear();
  dialog.OnDestroy();
  dialog.OnDestroy();
  // Two destroys give seven stops in all: one full pass over the seven services and nothing from
  // the second call.
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_TRUE(released);
}

TEST_F(fixture, ExitServiceAsksAndEndsTheDialog) {
  CVelmoraDlg dialog(host, parts());
  dialog.OnInitDialog({});
  // Cancel keeps the dialog open. Only the later kAnswerOk makes OnExitService end it.
  host.answer = kAnswerCancel;
  dialog.OnExitService();
  EXPECT_FALSE(host.ended);
  EXPECT_EQ(host.boxes.back(), L"提示|您要退出当前服务器吗？");
  host.answer = kAnswerOk;
  dialog.OnExitService();
  EXPECT_TRUE(host.ended);
}

TEST_F(fixture, TheWordStartInAnyCaseStartsHiddenOnTimerTwo) {
  folder.file("config.xml", "<config/>");
  CVelmoraDlg dialog(host, parts());
  // "StArT" still counts, so the word is matched without regard to case. The window may not appear
  // until the automatic start has run.
  dialog.OnInitDialog({"-x", "StArT"});
  EXPECT_TRUE(dialog.wants_auto_start());
  EXPECT_FALSE(dialog.may_show_window());
  // Timer 2 carries the automatic start. The owner stays hidden afterwards, but the window is
  // allowed to show again.
  dialog.OnTimer(2);
  EXPECT_TRUE(dialog.running());
  EXPECT_FALSE(host.visible);
  EXPECT_TRUE(dialog.may_show_window());
}

TEST_F(fixture, LogDoubleClickShowsTheLine) {
  CVelmoraDlg dialog(host, parts());
  dialog.OnInitDialog({});
  dialog.log.append(L"first");
  dialog.log.append(L"second");
  // The timer 1 tick runs before the double clicks read the log rows.
  dialog.OnTimer(1);
  // Row 0 shows the line appended last, so the list reads newest first.
  dialog.OnLogDblClk(0);
  EXPECT_EQ(host.boxes.back(), L"Velmora|second");
  const size_t shown = host.boxes.size();
  // Row 5 lies past the two lines, so no box is shown.
  dialog.OnLogDblClk(5);
  EXPECT_EQ(host.boxes.size(), shown);
}

TEST(BuildTime, FromTheCompilerTexts) {
  // The month name becomes its number. A space-padded day such as "Jan  5" becomes "05", giving
  // "2027-01-05 01:02:03".
  EXPECT_EQ(CVelmoraDlg::GetBuildTimeText("Dec 12 2026", "18:40:02"), "build time : 2026-12-12 18:40:02");
  EXPECT_EQ(CVelmoraDlg::GetBuildTimeText("Jan  5 2027", "01:02:03"), "build time : 2027-01-05 01:02:03");
}

}  // namespace
