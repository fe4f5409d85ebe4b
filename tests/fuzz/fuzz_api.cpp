// Fuzz target for the management API's request intake: the first byte picks
// the method and whether the caller is local, the text up to the first line
// feed is the request target (path and query), the rest the body. Requests
// run through the dispatcher against scratch copies of the configuration
// files in a private folder; black-list posts are left out because their
// addresses would go to the name resolver.
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/api_router.h"
#include "foundation/log.h"
#include "http/http_package.h"
#include "http/http_session.h"

namespace {

void write_file(const char* name, const char* text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

bool prepare() {
  Brennick::CLogFile::instance().Stop();
  char pattern[] = "/tmp/velmora_fuzz_api_XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
  return true;
}

void reset_files() {
  write_file("config.xml",
             "<config><authurl></authurl><rtp min=\"30000\" max=\"60000\"/><sock><ipv6>false</ipv6></sock>"
             "<rtmp><port>1935</port><ssl>false</ssl><maxidle>3</maxidle></rtmp><http><port>8080</port></http>"
             "<ims><tcpport>6666</tcpport><udpport>6666</udpport></ims></config>");
  write_file("policy.xml", "<policy><vhosts></vhosts><urls></urls></policy>");
  write_file("gb28181.xml", "<gb28181><platforms></platforms></gb28181>");
  write_file("ipblack.xml", "<ipblack><tcp><ipv4/><ipv6/></tcp><udp><ipv4/><ipv6/></udp></ipblack>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = prepare();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  std::string target = rest.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
  if (target.empty() || target[0] != '/') target.insert(0, "/api/");
  const bool post = (flags & 1) != 0;
  if (post && target.find("ipblack") != std::string::npos) return 0;
  reset_files();

  HTTPSession session(-1, nullptr, false);
  if (flags & 2) {
    auto* in = reinterpret_cast<sockaddr_in*>(&session.peer);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(40000);
  }
  HttpPackage request;
  request.set_method(post ? "POST" : "GET");
  request.set_url(target);
  request.set_body(body);
  request.add_header("Host", (flags & 4) ? "[::1]:8080" : "localhost:8080");
  const int result = http_api_dispatch(request.url(), session, request);
  if (result != 0 && result != 1009) std::abort();
  return 0;
}
