// The port boxes' range check and the write-back of ports and switches into
// "config.xml": only the element texts the loader reads change, every other
// byte stays, and the loader reads back what the dialog stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/dialog_settings.h"
#include "foundation/config.h"
#include "support/temp_folder.h"

namespace {

std::string read_bytes(const std::string& path) {
  // Reading in binary keeps the CRLF endings byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" in "a" gives "aa" and
  // does not loop.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The arguments follow the box order srt, sip, ims, rtmp, rtsp, turn, http, https. Each byte
// becomes one wide character, and every text passed here is ASCII.
dialog_settings settings_with(const char* srt, const char* sip, const char* ims, const char* rtmp, const char* rtsp,
                              const char* turn, const char* http, const char* https) {
  dialog_settings s;
  const char* texts[kPortCount] = {srt, sip, ims, rtmp, rtsp, turn, http, https};
  for (int i = 0; i < kPortCount; ++i) s.port_texts[i] = std::wstring(texts[i], texts[i] + strlen(texts[i]));
  return s;
}

TEST(DialogSettings, PortRangeCheck) {
  struct {
    const char* text;
    bool accepted;
    uint16_t port;
  } cases[] = {
      {"1", true, 1},      {"65535", true, 65535}, {"80abc", true, 80}, {" 81", true, 81}, {"+82", true, 82},
      {"0", false, 0},     {"65536", false, 0},    {"abc", false, 0},   {"", false, 0},    {"-1", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Every other box holds "1", so only the box under test decides the result.
    for (int box = 0; box < kPortCount; ++box) {
      dialog_settings s = settings_with("1", "1", "1", "1", "1", "1", "1", "1");
      s.port_texts[box] = std::wstring(c.text, c.text + strlen(c.text));
      std::array<uint16_t, kPortCount> ports{};
      EXPECT_EQ(parse_port_texts(s, ports), c.accepted) << c.text << " in box " << box;
      if (c.accepted) EXPECT_EQ(ports[box], c.port) << c.text;
    }
  }
}

// CRLF endings, a comment, tabs, attributes, a section the dialog does not edit and a duplicate
// rtsp port are all bytes that write-back must keep.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!-- hand-edited: keep this comment -->\r\n"
    "<config>\r\n"
    "  <bindcpu>false</bindcpu>\r\n"
    "  <rtmp>\r\n"
    "    <ip></ip>\r\n"
    "    <port>1935</port>   <!-- rtmp -->\r\n"
    "    <rtp aac=\"97\" h264=\"96\"/>\r\n"
    "  </rtmp>\r\n"
    "  <center><port>7</port><enable>true</enable></center>\r\n"
    "  <http>\r\n"
    "\t<enable>true</enable>\r\n"
    "\t<port>8080</port>\r\n"
    "\t<sport>8181</sport>\r\n"
    "\t<ssl>false</ssl>\r\n"
    "\t<home>html</home>\r\n"
    "  </http>\r\n"
    "  <srt><port>9000</port><enable>true</enable></srt>\r\n"
    "  <ims><tcpport>6666</tcpport><udpport>6666</udpport><enable>true</enable></ims>\r\n"
    "  <sip><mode>udp</mode><port>5060</port><enable>false</enable></sip>\r\n"
    "  <rtsp><enable>true</enable><port>554</port><port>555</port></rtsp>\r\n"
    "</config>\r\n";

TEST(DialogSettings, WriteBackChangesOnlyTheEditedTexts) {
  test_support::temp_folder folder;
  const std::wstring file = folder.file("config.xml", kConfig);
  dialog_settings s = settings_with("9100", "5070", "6670", "1940abc", "560", "8890", "8090", "8190");
  // The switches here are srt off, sip on, ims off, rtsp off, turn on, http off and https on.
  s.switches = {false, true, false, false, true, false, true};  // srt sip ims rtsp turn http https
  std::array<uint16_t, kPortCount> ports{};
  ASSERT_TRUE(parse_port_texts(s, ports));
  ASSERT_TRUE(WriteBackConfig(file, ports, s));

  std::string expected = kConfig;
  // "1940abc" is written as the number that was stored.
  expected = replace_all(expected, "<port>1935</port>", "<port>1940</port>");
  // Only the http section's enable is tab-indented, so only that element changes. The center
  // section's enable stays as it is.
  expected = replace_all(expected, "\t<enable>true</enable>", "\t<enable>false</enable>");
  expected = replace_all(expected, "<port>8080</port>", "<port>8090</port>");
  // The https box writes http's sport, and the https switch writes ssl.
  expected = replace_all(expected, "<sport>8181</sport>", "<sport>8190</sport>");
  expected = replace_all(expected, "\t<ssl>false</ssl>", "\t<ssl>true</ssl>");
  expected = replace_all(expected, "<srt><port>9000</port><enable>true</enable>", "<srt><port>9100</port><enable>false</enable>");
  // The ims box rewrites only tcpport; udpport keeps 6666.
  expected = replace_all(expected, "<tcpport>6666</tcpport><udpport>6666</udpport><enable>true</enable>",
                         "<tcpport>6670</tcpport><udpport>6666</udpport><enable>false</enable>");
  expected = replace_all(expected, "<port>5060</port><enable>false</enable>", "<port>5070</port><enable>true</enable>");
  // Only the first of duplicate elements, as the loader reads it.
  expected = replace_all(expected, "<rtsp><enable>true</enable><port>554</port>", "<rtsp><enable>false</enable><port>560</port>");
  // The whole file is compared, so any stray change to the kept bytes fails the test.
  EXPECT_EQ(read_bytes(folder / "config.xml"), expected);

  // The loader reads back exactly what the dialog stored; the file had no
  // "rtc" section, and none was added.
  store_settings(ports, s);
  const dialog_settings stored = settings_from_config();
  ResetConfig();
  LoadConfigFrom(file);
  const dialog_settings loaded = settings_from_config();
  for (int i = 0; i < kPortCount; ++i)
    if (i != kPortTurn) EXPECT_EQ(loaded.port_texts[i], stored.port_texts[i]) << "port box " << i;
  for (int i = 0; i < kSwitchCount; ++i)
    if (i != kSwitchTurn) EXPECT_EQ(loaded.switches[i], stored.switches[i]) << "switch " << i;
  EXPECT_EQ(read_bytes(folder / "config.xml").find("<rtc>"), std::string::npos);
  ResetConfig();
}

TEST(DialogSettings, WriteBackKeepsAUtf16FileAndItsByteOrderMark) {
  test_support::temp_folder folder;
  const std::string text = "<config><rtmp><port>1935</port></rtmp></config>";
  std::string bytes = "\xFF\xFE";
  // Appending a zero byte after each ASCII byte, behind the FF FE mark, gives little-endian
  // UTF-16.
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  const std::wstring file = folder.file("config.xml", bytes);
  dialog_settings s = settings_with("1", "1", "1", "2000", "1", "1", "1", "1");
  std::array<uint16_t, kPortCount> ports{};
  ASSERT_TRUE(parse_port_texts(s, ports));
  ASSERT_TRUE(WriteBackConfig(file, ports, s));
  std::string expected = "\xFF\xFE";
  for (char c : replace_all(text, "1935", "2000")) {
    expected += c;
    expected += '\0';
  }
  // The result must still be UTF-16 with the same byte-order mark, and only the port digits
  // change.
  EXPECT_EQ(read_bytes(folder / "config.xml"), expected);
}

TEST(DialogSettings, AMissingFileIsNotCreated) {
  test_support::temp_folder folder;
  dialog_settings s = settings_with("1", "1", "1", "1", "1", "1", "1", "1");
  std::array<uint16_t, kPortCount> ports{};
  ASSERT_TRUE(parse_port_texts(s, ports));
  // Write-back returns false when the file does not exist.
  EXPECT_FALSE(WriteBackConfig(folder.wide("config.xml"), ports, s));
  EXPECT_FALSE(std::filesystem::exists(folder / "config.xml"));
}

}  // namespace
