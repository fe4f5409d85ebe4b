// Pieces of the HTTPS tests: a self-signed certificate made at test time, a
// configuration file for the TLS layer, and openssl s_server as a child
// process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.h"
#include "support/loopback.h"

namespace https_test {

struct test_files {
  std::string dir;
  http_test::tls_identity identity;  // CN=localhost, names localhost and 127.0.0.1
  std::string config;                // config.xml for the TLS layer
  std::string ca_config;             // the same, verifying servers against the certificate
  bool ok = false;
};

struct folder_remover {
  std::string dir;
  ~folder_remover() {
    if (dir.rfind("/tmp/velmora_http_", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

inline void write_config(const std::string& path, const std::string& ssl_section) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n" << ssl_section << "</config>\n";
}

// Made once per test process: RSA-2048, SHA-256, two days.
inline const test_files& files() {
  static folder_remover remover;
  static const test_files made = [] {
    test_files f;
    char pattern[] = "/tmp/velmora_http_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return f;
    f.dir = pattern;
    remover.dir = f.dir;
    f.identity.cert = f.dir + "/cert.pem";
    f.identity.key = f.dir + "/key.pem";
    const std::string command =
        "timeout 30 openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj /CN=localhost -days 2"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        f.identity.key + " -out " + f.identity.cert + " >/dev/null 2>&1";
    if (system(command.c_str()) != 0) return f;
    // The client needs no certificate of its own; without "clientca" it
    // does not verify the server.
    f.config = f.dir + "/config.xml";
    write_config(f.config, "");
    f.ca_config = f.dir + "/config_ca.xml";
    write_config(f.ca_config, "  <ssl>\n    <clientca>" + f.identity.cert + "</clientca>\n  </ssl>\n");
    std::ifstream check(f.identity.cert);
    f.ok = check.good();
    return f;
  }();
  return made;
}

using test_support::free_port;

inline bool accepts_connections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// openssl s_server -www on a loopback port, killed at scope end.
class openssl_server {
 public:
  openssl_server() {
    const test_files& f = files();
    port_ = free_port();
    const std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port_),
                                           "-cert", f.identity.cert, "-key", f.identity.key, "-www"};
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (accepts_connections(port_)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~openssl_server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  openssl_server(const openssl_server&) = delete;
  openssl_server& operator=(const openssl_server&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace https_test
