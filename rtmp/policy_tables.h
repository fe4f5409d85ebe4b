// Forwarding rules: the records of "policy.xml" (vhost rules keyed by an
// application URL, url rules keyed by a stream URL, each with its forward
// targets), the checks every entry passes, the pending forward task a rule
// turns into, and the loader and loop-back filter of the two tables.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

struct policy_forward {
  bool rtmps = false;
  std::string target;   // host or host:port (several joined by ";")
  std::string rewrite;  // empty, or a URL of the rule's kind

  // Trims the target (stored back); false when empty or naming this server.
  bool check_target();
  // Empty rewrite: true. Otherwise normalised in the rule's mode and must be
  // valid; sets the rtmps flag from the scheme.
  bool check_rewrite(uint8_t kind, const std::string& rule_name);
};

enum : uint8_t { kRuleVhost = 0, kRuleUrl = 1 };

struct policy_rule {
  std::string name;  // normalised rule URL
  uint8_t kind = kRuleVhost;
  std::vector<policy_forward> forwards;
};

using policy_table = std::unordered_map<std::string, policy_rule>;

// One pending forward of a stream.
struct forward_task {
  uint8_t tries = 5;
  bool rtmps = false;
  uint8_t kind = kRuleVhost;
  std::string target;
  std::string rewrite;
};

// True when host[:port] names this server's RTMP service (center/rtmp,
// nat/rtmp, or one of this machine's addresses with rtmp/port).
bool IsSelfRtmpAddress(std::string host_and_port);
// Trims, drops ":1935/" and, in application mode, a trailing "/*" and "/";
// true when the cleaned URL (left in url) is a stream URL (stream mode) or an
// application URL (application mode).
bool NormalizeForwardUrl(bool stream_mode, std::string& url);

// Parses a "policy.xml" text into fresh tables (both emptied first; a
// malformed text leaves them empty).
void parse_policy_text(const std::wstring& text, policy_table& urls, policy_table& vhosts);
// Reads the file and parses it (a missing file gives empty tables).
void load_policy_file(const std::wstring& path, policy_table& urls, policy_table& vhosts);
// Drops url rules whose name is not a stream URL.
void drop_invalid_url_rules(policy_table& urls);
// Removes targets that name this server on one of its addresses with the
// RTMP port and completes port-less local targets with ":1935".
void filter_loopback(const std::deque<std::string>& local_addresses, uint16_t rtmp_port, policy_table& table);
