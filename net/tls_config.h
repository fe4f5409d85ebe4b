// The "ssl" section of config.xml: the certificate, key and CA files of the
// TLS layer's server and client contexts. The TLS layer reads it itself when
// it starts; the process-wide configuration loader does not.
#pragma once

#include <string>

namespace Brennick {

struct ssl_config {
  std::string serverca;    // verification locations of the server context
  std::string serverkey;   // PEM private key of the server
  std::string servercert;  // PEM certificate of the server
  std::string clientca;    // when set, clients verify the server they reach
  std::string clientkey;   // PEM private key of the client
  std::string clientcert;  // PEM certificate of the client
};

// Reads the section of the XML file into config (which is cleared first).
// False, with "Load config has been failed!" logged and every path empty,
// when the file has no "config" root; a missing section or element leaves
// its paths empty.
bool load_ssl_config(const std::wstring& file, ssl_config& config);

}  // namespace Brennick
