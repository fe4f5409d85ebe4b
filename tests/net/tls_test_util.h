// Helpers of the TLS tests: a self-signed certificate made at test time, a
// config.xml with or without the "ssl" section, a scoped start of the TLS
// layer, and an in-memory OpenSSL peer whose every flight the test controls.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "net/tls_context.h"
#include "net_test_util.h"

namespace tls_test {

struct cert_files {
  std::string dir;
  std::string cert;  // CN=localhost, names localhost and 127.0.0.1
  std::string key;
  bool ok = false;
};

// Removes the folder of the test's certificate and configurations at exit.
struct folder_remover {
  std::string dir;
  ~folder_remover() {
    if (dir.rfind("/tmp/velmora_net_", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

// Made once per test process: RSA-2048, SHA-256, two days.
inline const cert_files& certificate() {
  static folder_remover remover;
  static const cert_files files = [] {
    cert_files f;
    f.dir = net_test::temp_dir();
    f.cert = f.dir + "/cert.pem";
    f.key = f.dir + "/key.pem";
    net_test::run("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj /CN=localhost -days 2"
                  " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + f.key + " -out " + f.cert +
                  " 2>/dev/null");
    std::ifstream check(f.cert);
    f.ok = check.good();
    remover.dir = f.dir;
    return f;
  }();
  return files;
}

// Writes a config.xml into the certificate folder; with_ssl false leaves the
// "ssl" section out. Extra elements of the section come from fields.
inline std::string write_config(const std::string& name, bool with_ssl,
                                const std::map<std::string, std::string>& fields = {}) {
  const cert_files& files = certificate();
  std::string path = files.dir + "/" + name;
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <rtmp><port>1935</port></rtmp>\n";
  if (with_ssl) {
    std::map<std::string, std::string> all = {{"servercert", files.cert}, {"serverkey", files.key}};
    for (const auto& [k, v] : fields) all[k] = v;
    out << "  <ssl>\n";
    for (const auto& [k, v] : all) {
      if (!v.empty()) out << "    <" << k << ">" << v << "</" << k << ">\n";
    }
    out << "  </ssl>\n";
  }
  out << "</config>\n";
  return path;
}

inline std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Starts the TLS layer on a config file and releases it at scope end.
class scoped_tls {
 public:
  explicit scoped_tls(const std::string& config_file) {
    Brennick::ssl_set_config_file(widen(config_file));
    first_ = ssl_startup();
  }
  ~scoped_tls() {
    ssl_cleanup();
    Brennick::ssl_set_config_file(L"config.xml");
  }
  int first_result() const { return first_; }

 private:
  int first_;
};

// A client (or server) TLS object over memory buffers, driven by the test.
class memory_peer {
 public:
  explicit memory_peer(bool server = false, int max_version = 0, const char* sni = "localhost") {
    ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
    if (server) {
      SSL_CTX_use_certificate_file(ctx_, certificate().cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, certificate().key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      if (sni != nullptr) SSL_set_tlsext_host_name(ssl_, sni);
    }
  }
  ~memory_peer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  memory_peer(const memory_peer&) = delete;
  memory_peer& operator=(const memory_peer&) = delete;

  // 1 done, 0 wants more, -1 failed.
  int step() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return 1;
    const int kind = SSL_get_error(ssl_, r);
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  bool done() const { return SSL_is_init_finished(ssl_); }
  void feed(const std::string& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::string take() {
    std::string bytes;
    char block[16384];
    int n;
    while ((n = BIO_read(out_, block, sizeof(block))) > 0) bytes.append(block, static_cast<size_t>(n));
    return bytes;
  }
  void write(const std::string& plain) {
    size_t at = 0;
    while (at < plain.size()) {
      const int n = SSL_write(ssl_, plain.data() + at, static_cast<int>(std::min<size_t>(plain.size() - at, 16384)));
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // Decrypts everything fed so far; closed is set on a close notification.
  std::string read_all(bool* closed = nullptr) {
    std::string plain;
    char block[16384];
    while (true) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, block, sizeof(block));
      if (n > 0) {
        plain.append(block, static_cast<size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
      return plain;
    }
  }
  void close_notify() { SSL_shutdown(ssl_); }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

inline std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace tls_test

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

namespace tls_test {

// A child process with its standard input and output on pipes, killed at
// scope end (tools such as openssl s_client / s_server).
class child_process {
 public:
  explicit child_process(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~child_process() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  void write(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }
  // Reads until the output holds needle or ms pass; returns all output so far.
  std::string read_until(const std::string& needle, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n > 0) output_.append(chunk, static_cast<size_t>(n));
      else if (n == 0) break;
    }
    return output_;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace tls_test
