// "policy.xml" rules: entry checks, loading and the loop-back filter.
#include "rtmp/policy_tables.h"

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"
#include "net/address.h"

namespace {

void split_host_port(const std::string& text, std::string& host, std::string& port) {
  const size_t colon = text.find(':');
  host = colon == std::string::npos ? text : text.substr(0, colon);
  port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (port.empty()) port = "1935";
}

std::string narrow(const std::wstring& text) { return wideToUtf8(text); }

// Reads the rules of one section ("vhosts"/"vhost" or "urls"/"url").
void read_rules(CXmlDoc& doc, const wchar_t* element, uint8_t kind, policy_table& table) {
  while (doc.find_element(element)) {
    policy_rule rule;
    rule.kind = kind;
    rule.name = narrow(doc.get_attribute(L"name"));
    // A rule whose name fails normalisation is skipped before its element is entered, so its
    // forward children are not read.
    if (!NormalizeForwardUrl(kind == kRuleUrl, rule.name)) continue;
    doc.enter_element();
    while (doc.find_element(L"forward")) {
      policy_forward entry;
      entry.target = narrow(doc.get_text());
      entry.rewrite = narrow(doc.get_attribute(L"rewrite"));
      if (entry.check_target() && entry.check_rewrite(kind, rule.name)) rule.forwards.push_back(std::move(entry));
    }
    doc.leave_element();
    // A later rule with the same normalised name replaces an earlier one.
    table[rule.name] = std::move(rule);
  }
}

}  // namespace

// The exact center/rtmp text matches first; the NAT address is compared after both sides get the
// default port; a host that is_local_host accepts matches only with this server's rtmp/port.
bool IsSelfRtmpAddress(std::string text) {
  if (text == g_center_config.rtmp) return true;
  std::string host, port, nat_host, nat_port;
  split_host_port(text, host, port);
  split_host_port(g_nat_config.rtmp, nat_host, nat_port);
  if (host == nat_host && port == nat_port) return true;
  if (Brennick::is_local_host(host)) return port == std::to_string(g_rtmp_config.port);
  return false;
}

bool NormalizeForwardUrl(bool stream_mode, std::string& url) {
  url = strTrim(url, " ");
  url = strReplaceAll(url, ":1935/", "/");
  if (stream_mode) return !url.empty() && checkUrlApp(url, "");
  if (url.size() >= 2 && url.compare(url.size() - 2, 2, "/*") == 0) url = strBeforeLast(url, "/*");
  url = strStripSuffix(url, "/");
  return !url.empty() && isRtmpAppUrl(url);
}

bool policy_forward::check_target() {
  target = strTrim(target, " ");
  return !target.empty() && !IsSelfRtmpAddress(target);
}

bool policy_forward::check_rewrite(uint8_t kind, const std::string& /*rule_name*/) {
  if (rewrite.empty()) return true;
  if (!NormalizeForwardUrl(kind == kRuleUrl, rewrite)) return false;
  if (rewrite.find("rtmp://") != std::string::npos)
    rtmps = false;
  else
    rtmps = rewrite.find("rtmps://") != std::string::npos;
  return true;
}

void parse_policy_text(const std::wstring& text, policy_table& urls, policy_table& vhosts) {
  urls.clear();
  vhosts.clear();
  CXmlDoc doc(text);
  if (!doc.find_element(L"policy")) return;
  doc.enter_element();
  if (doc.find_element(L"vhosts")) {
    doc.enter_element();
    read_rules(doc, L"vhost", kRuleVhost, vhosts);
    doc.leave_element();
  }
  // "urls" is looked for after "vhosts", as the file lays them out.
  if (doc.find_element(L"urls")) {
    doc.enter_element();
    read_rules(doc, L"url", kRuleUrl, urls);
    doc.leave_element();
  }
}

// The tables are emptied before the read, so a file that cannot be read leaves both empty.
void load_policy_file(const std::wstring& path, policy_table& urls, policy_table& vhosts) {
  urls.clear();
  vhosts.clear();
  std::wstring text, result;
  int32_t flags = 0;
  if (!CXmlDoc::read_text_file(path, text, result, flags)) return;
  parse_policy_text(text, urls, vhosts);
}

void drop_invalid_url_rules(policy_table& urls) {
  for (auto it = urls.begin(); it != urls.end();) {
    StreamUrl parsed;
    if (!parsed.parse(it->first)) {
      LogInfo("vhosts url(%s) invalid & skip it.", it->first.c_str());
      it = urls.erase(it);
    } else {
      ++it;
    }
  }
}

void filter_loopback(const std::deque<std::string>& local_addresses, uint16_t rtmp_port, policy_table& table) {
  const std::string port_suffix = ":" + std::to_string(rtmp_port);
  for (const std::string& address : local_addresses) {
    for (auto& [name, rule] : table) {
      for (auto it = rule.forwards.begin(); it != rule.forwards.end();) {
        std::string& target = it->target;
        if ((target == address && rtmp_port == 1935) || target == address + port_suffix) {
          LogInfo("%s is loopback address & skip it!", target.c_str());
          it = rule.forwards.erase(it);
          continue;
        }
        // A port-less target means the default port, which is not ours.
        if (target == address) target += ":1935";
        ++it;
      }
    }
  }
}
