#include "desktop/dialog_settings.h"

#include "foundation/config.h"
#include "foundation/xml_doc.h"

namespace {

const wchar_t* const kPortLabels[kPortCount] = {L"SRT Port",  L"SIP Port",  L"IMS Port",  L"RTMP Port",
                                                L"RTSP Port", L"TURN Port", L"HTTP Port", L"HTTPS Port"};
const wchar_t* const kSwitchLabels[kSwitchCount] = {L" 启用 SRT",  L" 启用 SIP",  L" 启用 IMS",  L" 启用 RTSP",
                                                    L" 启用 TURN", L" 启用 HTTP", L" 启用 HTTPS"};

// One element of the file: a section, a child and where its value comes from.
struct written_key {
  const wchar_t* section;
  const wchar_t* name;
  int port;      // a port_box, or -1
  int switched;  // a switch_box, or -1
};

const written_key kWrittenKeys[] = {
    {L"rtmp", L"port", kPortRtmp, -1},    {L"rtsp", L"port", kPortRtsp, -1},    {L"rtsp", L"enable", -1, kSwitchRtsp},
    {L"http", L"port", kPortHttp, -1},    {L"http", L"enable", -1, kSwitchHttp}, {L"http", L"sport", kPortHttps, -1},
    {L"http", L"ssl", -1, kSwitchHttps},  {L"rtc", L"port", kPortTurn, -1},     {L"rtc", L"enable", -1, kSwitchTurn},
    {L"srt", L"port", kPortSrt, -1},      {L"srt", L"enable", -1, kSwitchSrt},   {L"ims", L"tcpport", kPortIms, -1},
    {L"ims", L"enable", -1, kSwitchIms},  {L"sip", L"port", kPortSip, -1},      {L"sip", L"enable", -1, kSwitchSip},
};

uint32_t port_number(const std::wstring& text) {
  // Blanks, an optional "+", then digits; a "-" or junk first makes it no
  // number at all, so "-1" cannot wrap round into range.
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  if (i < text.size() && text[i] == L'+') ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (value > 65536) value = 65536;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

const wchar_t* port_box_label(port_box box) { return kPortLabels[box]; }
const wchar_t* switch_box_label(switch_box box) { return kSwitchLabels[box]; }

dialog_settings settings_from_config() {
  dialog_settings s;
  s.port_texts[kPortSrt] = std::to_wstring(g_srt_config.port);
  s.port_texts[kPortSip] = std::to_wstring(g_sip_config.port);
  s.port_texts[kPortIms] = std::to_wstring(g_ims_config.tcpport);
  s.port_texts[kPortRtmp] = std::to_wstring(g_rtmp_config.port);
  s.port_texts[kPortRtsp] = std::to_wstring(g_rtsp_config.port);
  s.port_texts[kPortTurn] = std::to_wstring(g_rtc_config.port);
  s.port_texts[kPortHttp] = std::to_wstring(g_http_config.port);
  s.port_texts[kPortHttps] = std::to_wstring(g_http_config.sport);
  s.switches[kSwitchSrt] = g_srt_config.enable;
  s.switches[kSwitchSip] = g_sip_config.enable;
  s.switches[kSwitchIms] = g_ims_config.enable;
  s.switches[kSwitchRtsp] = g_rtsp_config.enable;
  s.switches[kSwitchTurn] = g_rtc_config.enable;
  s.switches[kSwitchHttp] = g_http_config.enable;
  s.switches[kSwitchHttps] = g_http_config.ssl;
  return s;
}

bool parse_port_texts(const dialog_settings& settings, std::array<uint16_t, kPortCount>& ports) {
  for (int i = 0; i < kPortCount; ++i) {
    const uint32_t n = port_number(settings.port_texts[i]);
    if (n < 1 || n > 65535) return false;
    ports[i] = static_cast<uint16_t>(n);
  }
  return true;
}

void store_settings(const std::array<uint16_t, kPortCount>& ports, const dialog_settings& settings) {
  SetSrtPort(ports[kPortSrt]);
  g_sip_config.port = ports[kPortSip] ? ports[kPortSip] : 5060;
  SetImsTcpPort(ports[kPortIms]);
  SetRtmpPort(ports[kPortRtmp]);
  SetRtspPort(ports[kPortRtsp]);
  SetRtcPort(ports[kPortTurn]);
  SetHttpPort(ports[kPortHttp]);
  SetHttpSport(ports[kPortHttps]);
  g_srt_config.enable = settings.switches[kSwitchSrt];
  g_sip_config.enable = settings.switches[kSwitchSip];
  g_ims_config.enable = settings.switches[kSwitchIms];
  g_rtsp_config.enable = settings.switches[kSwitchRtsp];
  g_rtc_config.enable = settings.switches[kSwitchTurn];
  g_http_config.enable = settings.switches[kSwitchHttp];
  g_http_config.ssl = settings.switches[kSwitchHttps];
}

bool WriteBackConfig(const std::wstring& file, const std::array<uint16_t, kPortCount>& ports,
                     const dialog_settings& settings) {
  CXmlDoc doc;
  if (!doc.load_file(file)) return false;
  doc.rewind();
  if (doc.find_element(L"config") && doc.enter_element()) {
    for (const written_key& key : kWrittenKeys) {
      // Every search starts again at the first child of its level, as the
      // loader's do, so the first of duplicate elements is the one written.
      doc.rewind();
      if (!doc.find_element(key.section) || !doc.enter_element()) continue;
      doc.rewind();
      if (doc.find_element(key.name)) {
        const std::wstring value = key.port >= 0 ? std::to_wstring(ports[key.port])
                                                 : std::wstring(settings.switches[key.switched] ? L"true" : L"false");
        doc.set_text_at(doc.main_position(), value);
      }
      doc.leave_element();
    }
    doc.leave_element();
  }
  return doc.save_file(file);
}
