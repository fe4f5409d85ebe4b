// Puts 127.0.0.1 on the UDP black list of "ipblack.xml" for a test's
// lifetime, through the file loader (so verdicts the UDP services keep per
// peer are dropped as they would be on a real reload), and an empty list
// after it.
#pragma once

#include <string>

#include "net/ip_black_list.h"
#include "support/temp_folder.h"

namespace test_support {

class udp_black_listed_loopback {
 public:
  udp_black_listed_loopback() { load("<ipblack><udp><ipv4><ip>127.0.0.1</ip></ipv4></udp></ipblack>"); }
  ~udp_black_listed_loopback() { lift(); }
  // An empty list from now on.
  void lift() { load("<ipblack></ipblack>"); }

 private:
  void load(const std::string& text) { Brennick::LoadIpBlackFrom(folder_.file("ipblack.xml", text)); }
  temp_folder folder_{"velmora_black_list"};
};

}  // namespace test_support
