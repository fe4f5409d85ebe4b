// "/api/policy", "/api/ipblack" and "/api/gb28181": read and replace the
// forwarding rules, the address black lists and the GB28181 platforms, in
// their files and in the running services.
//
// A POST saves the file first and changes the running service only after
// the save succeeded; a kind of entry the body does not carry keeps its
// running table, and a list element the file lacks is created.
#include "api/api_common.h"
#include "foundation/log.h"
#include "foundation/startup.h"
#include "foundation/string_util.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "net/ip_black_list.h"
#include "rtmp/policy_tables.h"
#include "rtmp/rtmp_manager.h"
#include "sip/sip_manager.h"

namespace {

// Replaces (or creates) the element name at the current level with an empty
// one and enters it.
bool fresh_element(CXmlDoc& doc, const wchar_t* name) {
  // Restarts from the first child so that a match anywhere on the level is found, and removes only
  // the first element with the name. Returns false when adding or entering fails; callers then
  // write nothing for that list.
  doc.ResetMainPos();
  if (doc.FindElem(name)) doc.RemoveElem();
  return doc.AddElem(name) && doc.IntoElem();
}

// A member read as an array that holds something else counts as empty.
const Json::Value& array_of(const Json::Value& parent, const char* name) {
  // Static so the returned reference outlives the call; an absent member (null) or an object
  // yields no entries.
  static const Json::Value empty(Json::arrayValue);
  const Json::Value& value = parent[name];
  return value.isArray() ? value : empty;
}

// ---------------------------------------------------------------- policy

void policy_get(HTTPSession& session) {
  policy_table urls, vhosts;
  // Filled from the running hub, not from the file.
  RTMPManager::instance().get_policy(urls, vhosts);
  Json::Value doc(Json::objectValue);
  doc["urls"] = Json::Value(Json::arrayValue);
  doc["vhosts"] = Json::Value(Json::arrayValue);
  // A rule without forwards gets no "forward" member, since the member is created only by the
  // first append.
  const auto add = [&doc](const char* list, const char* key, const policy_table& table) {
    for (const auto& [name, rule] : table) {
      Json::Value entry(Json::objectValue);
      entry[key] = name;
      for (const policy_forward& forward : rule.forwards) {
        Json::Value target(Json::objectValue);
        target["host"] = forward.target;
        target["rewrite"] = forward.rewrite;
        entry["forward"].append(target);
      }
      doc[list].append(entry);
    }
  };
  // Vhosts are added before urls; each list is an empty array when its table is empty.
  add("vhosts", "vhost", vhosts);
  add("urls", "url", urls);
  api::reply_json(session, doc);
}

// Writes one kind of rule into the file and the table; refused entries go
// to the reply.
void policy_write_kind(CXmlDoc& doc, const Json::Value& posted, uint8_t kind, policy_table& table, Json::Value& reply) {
  const bool vhost = kind == kRuleVhost;
  const char* list = vhost ? "vhosts" : "urls";
  const char* key = vhost ? "vhost" : "url";
  const wchar_t* list_element = vhost ? L"vhosts" : L"urls";
  const wchar_t* rule_element = vhost ? L"vhost" : L"url";
  // The list element is rebuilt from nothing, so every rule of this kind in the file is replaced
  // by the posted ones.
  if (!fresh_element(doc, list_element)) return;
  for (const Json::Value& entry : array_of(posted, list)) {
    policy_rule rule;
    rule.kind = kind;
    rule.name = entry[key].asString();
    // The name is normalized in place, and the normalized form goes to the file and the table; a
    // name that fails drops the whole entry, which is echoed in the reply.
    if (!NormalizeForwardUrl(!vhost, rule.name)) {
      reply[list].append(entry);
      LogInfo("filter bad policy %s(%s)", key, entry[key].asString().c_str());
      continue;
    }
    doc.AddElem(rule_element);
    doc.SetAttribAt(L"name", narrowToWide(rule.name));
    doc.IntoElem();
    // Each forward is checked on its own: good ones are kept, and the rule is still written even
    // when every forward was refused.
    for (const Json::Value& item : array_of(entry, "forward")) {
      policy_forward forward;
      forward.target = item["host"].asString();
      forward.rewrite = item["rewrite"].asString();
      const bool target_ok = forward.check_target();
      if (target_ok && forward.check_rewrite(kind, rule.name)) {
        doc.AddElem(L"forward", narrowToWide(forward.target));
        doc.SetAttribAt(L"rewrite", narrowToWide(forward.rewrite));
        rule.forwards.push_back(forward);
        continue;
      }
      // The whole posted entry is echoed once per refused forward, so an entry with two bad
      // forwards appears twice in the reply.
      reply[list].append(entry);
      if (target_ok) {
        LogInfo("filter bad policy %s(%s) rewrite %s", key, rule.name.c_str(), forward.rewrite.c_str());
      } else {
        LogInfo("filter bad policy %s(%s) host %s", key, rule.name.c_str(),
                forward.target.empty() ? "empty" : "loopback");
      }
    }
    doc.OutOfElem();
    // Keyed by the normalized name; if a name repeats, the table keeps the last entry.
    table[rule.name] = rule;
  }
  doc.OutOfElem();
}

void policy_post(HTTPSession& session, HttpPackage& request) {
  CAutoLock guard(api::file_lock(kPolicyFile));
  api::posted_document posted;
  if (!api::open_for_post(session, request, kPolicyFile, L"policy", "Open policy file failed", posted)) return;
  policy_table urls, vhosts;
  // Starts from the running tables, so a kind the body does not carry is handed back to set_policy
  // unchanged.
  RTMPManager::instance().get_policy(urls, vhosts);
  // Stays null, sent as "null", when nothing was refused; otherwise holds "vhosts" and "urls"
  // arrays of the refused entries.
  Json::Value reply;
  posted.doc.IntoElem();
  if (posted.body.isMember("vhosts")) {
    vhosts.clear();
    policy_write_kind(posted.doc, posted.body, kRuleVhost, vhosts, reply);
  }
  if (posted.body.isMember("urls")) {
    urls.clear();
    policy_write_kind(posted.doc, posted.body, kRuleUrl, urls, reply);
  }
  posted.doc.OutOfElem();
  if (!posted.doc.Save(kPolicyFile)) {
    session.send_status("500", "Save policy file failed");
    return;
  }
  // Refused entries do not fail the request: the accepted rules are saved and applied, and the
  // answer goes out before the hub is updated.
  api::reply_json(session, reply);
  RTMPManager::instance().set_policy(urls, vhosts);
}

// ---------------------------------------------------------------- black list

void ipblack_get(HTTPSession& session) {
  CXmlDoc doc;
  if (!doc.Load(kIpBlackFile) || !doc.FindElem(L"ipblack")) {
    session.send_status("500", "Open ipblack file failed");
    return;
  }
  Json::Value reply(Json::objectValue);
  // A protocol the file lacks is reported as null. A missing family inside a present protocol is
  // null too, because the list member is created before the lookup.
  reply["tcp"] = Json::Value();
  reply["udp"] = Json::Value();
  doc.IntoElem();
  for (const wchar_t* protocol : {L"tcp", L"udp"}) {
    doc.ResetMainPos();
    if (!doc.FindElem(protocol) || !doc.IntoElem()) continue;
    Json::Value& section = reply[wideToUtf8(protocol)];
    for (const wchar_t* family : {L"ipv4", L"ipv6"}) {
      Json::Value& list = section[wideToUtf8(family)];
      doc.ResetMainPos();
      if (!doc.FindElem(family) || !doc.IntoElem()) continue;
      while (doc.FindElem(L"ip")) list.append(wideToUtf8(doc.GetData()));
      doc.OutOfElem();
    }
    doc.OutOfElem();
  }
  api::reply_json(session, reply);
}

void ipblack_post(HTTPSession& session, HttpPackage& request) {
  CAutoLock guard(api::file_lock(kIpBlackFile));
  api::posted_document posted;
  if (!api::open_for_post(session, request, kIpBlackFile, L"ipblack", "Open ipblack file failed", posted)) return;
  CXmlDoc& doc = posted.doc;
  doc.IntoElem();
  // Only the posted protocols are rebuilt; the other one keeps its elements in the file.
  for (const char* protocol : {"tcp", "udp"}) {
    if (!posted.body.isMember(protocol)) continue;
    const Json::Value& section = posted.body[protocol];
    if (!fresh_element(doc, narrowToWide(protocol).c_str())) continue;
    for (const char* family : {"ipv4", "ipv6"}) {
      // Both families are always written, empty when the body has none, so posting a protocol
      // replaces both of its lists.
      doc.AddElem(narrowToWide(family));
      doc.IntoElem();
      // Entries are objects with an "ip" member; an object without one writes an empty ip element.
      for (const Json::Value& entry : array_of(section, family)) doc.AddElem(L"ip", narrowToWide(entry["ip"].asString()));
      doc.OutOfElem();
    }
    doc.OutOfElem();
  }
  doc.OutOfElem();
  if (!doc.Save(kIpBlackFile)) {
    session.send_status("500", "Save ipblack file failed");
    return;
  }
  // The running sets come from the saved file by the same rules as at start.
  Brennick::LoadIpBlackFrom(kIpBlackFile);
  api::reply_json(session, Json::Value());
}

// ---------------------------------------------------------------- GB28181

void gb28181_get(HTTPSession& session) {
  std::deque<SipPlatform> platforms;
  SIPManager::instance().get_platforms(platforms);
  // Null when there are no platforms, so the reply is "null" rather than an empty array.
  Json::Value reply;
  for (const SipPlatform& p : platforms) {
    Json::Value entry(Json::objectValue);
    entry["id"] = wideToUtf8(p.id);
    entry["name"] = wideToUtf8(p.name);
    entry["devid"] = wideToUtf8(p.devid);
    entry["realm"] = wideToUtf8(p.realm);
    entry["passwd"] = wideToUtf8(p.passwd);
    reply.append(entry);
  }
  api::reply_json(session, reply);
}

void gb28181_post(HTTPSession& session, HttpPackage& request) {
  CAutoLock guard(api::file_lock(kGb28181File));
  api::posted_document posted;
  if (!api::open_for_post(session, request, kGb28181File, L"gb28181", "Open gb28181 file failed", posted)) return;
  const Json::Value& body = posted.body;
  // Thrown after the file is loaded but before anything changes; the dispatcher answers 500 with
  // this text, and the guard releases the lock while unwinding.
  if (!body.isArray()) throw Json::LogicError("the platform list must be an array");
  CXmlDoc& doc = posted.doc;
  std::deque<SipPlatform> platforms;
  doc.IntoElem();
  // The whole platforms list is replaced by the posted entries, in their order.
  fresh_element(doc, L"platforms");
  for (const Json::Value& entry : body) {
    SipPlatform p;
    // A missing member reads as empty text, and every attribute is written even when empty.
    p.id = utf8ToWideOrEmpty(entry["id"].asString());
    p.name = utf8ToWideOrEmpty(entry["name"].asString());
    p.devid = utf8ToWideOrEmpty(entry["devid"].asString());
    p.realm = utf8ToWideOrEmpty(entry["realm"].asString());
    p.passwd = utf8ToWideOrEmpty(entry["passwd"].asString());
    doc.AddElem(L"platform");
    doc.SetAttribAt(L"id", p.id);
    doc.SetAttribAt(L"name", p.name);
    doc.SetAttribAt(L"devid", p.devid);
    doc.SetAttribAt(L"realm", p.realm);
    doc.SetAttribAt(L"passwd", p.passwd);
    platforms.push_back(p);
  }
  doc.OutOfElem();
  doc.OutOfElem();
  if (!doc.Save(kGb28181File)) {
    session.send_status("500", "Save gb28181 file failed");
    return;
  }
  api::reply_json(session, Json::Value());
  // The service gets the new list only after the save and the answer.
  SIPManager::instance().set_platforms(platforms);
}

}  // namespace

int api_policy(HTTPSession& session, HttpPackage& request) {
  return api::read_or_write<&policy_get, &policy_post>(session, request);
}
int api_ipblack(HTTPSession& session, HttpPackage& request) {
  return api::read_or_write<&ipblack_get, &ipblack_post>(session, request);
}
int api_gb28181(HTTPSession& session, HttpPackage& request) {
  return api::read_or_write<&gb28181_get, &gb28181_post>(session, request);
}
