// The eight ports and seven switches the main dialog edits, their range
// check, their transfer to and from the configuration values, and their
// write-back into "config.xml".
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Port boxes, in the dialog's order.
enum port_box { kPortSrt, kPortSip, kPortIms, kPortRtmp, kPortRtsp, kPortTurn, kPortHttp, kPortHttps, kPortCount };
// Enable switches, in the dialog's order.
enum switch_box { kSwitchSrt, kSwitchSip, kSwitchIms, kSwitchRtsp, kSwitchTurn, kSwitchHttp, kSwitchHttps, kSwitchCount };

struct dialog_settings {
  std::array<std::wstring, kPortCount> port_texts;  // as typed
  std::array<bool, kSwitchCount> switches{};
};

// The box labels ("RTMP Port", " 启用 HTTP", ...).
const wchar_t* port_box_label(port_box box);
const wchar_t* switch_box_label(switch_box box);

// The settings shown for the current configuration values.
dialog_settings settings_from_config();

// Each port text read as an unsigned decimal number (leading digits after
// optional blanks). False unless every one lies in 1..65535.
bool parse_port_texts(const dialog_settings& settings, std::array<uint16_t, kPortCount>& ports);

// Stores ports and switches into the configuration values.
void store_settings(const std::array<uint16_t, kPortCount>& ports, const dialog_settings& settings);

// Sets the text of each port and switch element that exists in the file's
// "rtmp", "rtsp", "http", "rtc", "srt", "ims" and "sip" sections (the same
// elements the loader reads), adding none and leaving every other byte as
// it was. Ports are written as the numbers parsed from the boxes. A file
// that does not load is neither written nor created; false then.
bool WriteBackConfig(const std::wstring& file, const std::array<uint16_t, kPortCount>& ports,
                     const dialog_settings& settings);
