// The TLS layer: server handshakes per second and bulk throughput of a
// session over memory buffers, and handshakes per second of a loopback TLS
// listener measured by `openssl s_time -new` (bench/tls_compare.sh runs the
// same client against `openssl s_server`).
//
// Server handshake steps hold one process-wide lock, so handshakes do not
// scale with client threads; the same handshake against a bare OpenSSL
// server object (same certificate, no lock) shows what that costs.
//
// The certificate is a self-signed RSA-2048 made with `openssl req` when the
// first TLS benchmark starts; the TLS layer is started on a config.xml that
// names it. Without the openssl tool the benchmarks skip.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/epoll_server.h"
#include "net/ssl_socket.h"
#include "net/tcp_handler.h"
#include "net/tls_context.h"

using Brennick::CSSLSocket;

namespace {

// The certificate folder and the started TLS layer, for the whole run.
struct tls_setup {
  std::string dir;
  std::string cert;
  std::string key;
  bool ok = false;
  bool started = false;
  SSL_CTX* client = nullptr;      // the in-memory peer's context
  SSL_CTX* bare_server = nullptr;  // the unlocked comparison server

  tls_setup() {
    char pattern[] = "/tmp/velmora_tls_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj /CN=localhost -days 2 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    const std::string config = dir + "/config.xml";
    {
      std::ofstream out(config);
      out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <ssl>\n    <servercert>" << cert
          << "</servercert>\n    <serverkey>" << key << "</serverkey>\n  </ssl>\n</config>\n";
    }
    Brennick::ssl_set_config_file(std::wstring(config.begin(), config.end()));
    started = ssl_startup() == 0 && Brennick::ssl_has_server_context();
    client = SSL_CTX_new(TLS_client_method());
    bare_server = SSL_CTX_new(TLS_server_method());
    // The layer's own server settings, without its lock.
    SSL_CTX_set_options(bare_server, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(bare_server, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(bare_server, 1);
    ok = started && client != nullptr && bare_server != nullptr &&
         SSL_CTX_use_certificate_file(bare_server, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_use_PrivateKey_file(bare_server, key.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ~tls_setup() {
    SSL_CTX_free(client);
    SSL_CTX_free(bare_server);
    if (started) ssl_cleanup();
    if (dir.rfind("/tmp/velmora_tls_bench_", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

tls_setup& setup() {
  static tls_setup s;
  return s;
}

bool ready(benchmark::State& state) {
  if (setup().ok) return true;
  state.SkipWithError("no TLS setup (openssl req failed or the layer did not start)");
  return false;
}

// One TLS object over two memory buffers (the client, or the bare server).
class memory_end {
 public:
  memory_end(SSL_CTX* ctx, bool server) : ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
    }
  }
  ~memory_end() { SSL_free(ssl_); }
  const char* cipher() const { return SSL_get_cipher_name(ssl_); }
  memory_end(const memory_end&) = delete;
  memory_end& operator=(const memory_end&) = delete;

  // false on a TLS failure.
  bool step() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    const int kind = SSL_get_error(ssl_, r);
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
  }
  bool done() const { return SSL_is_init_finished(ssl_); }
  void feed(const char* bytes, size_t n) {
    if (n > 0) BIO_write(in_, bytes, static_cast<int>(n));
  }
  void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }
  void take(std::string& into) {
    char block[16384];
    int n;
    while ((n = BIO_read(out_, block, sizeof(block))) > 0) into.append(block, static_cast<size_t>(n));
  }
  void write(const char* bytes, size_t n) {
    while (n > 0) {
      const int w = SSL_write(ssl_, bytes, static_cast<int>(std::min<size_t>(n, 16384)));
      if (w <= 0) return;
      bytes += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Decrypts what was fed; returns the plaintext byte count.
  size_t drain() {
    size_t total = 0;
    char block[16384];
    int n;
    while ((n = SSL_read(ssl_, block, sizeof(block))) > 0) total += static_cast<size_t>(n);
    return total;
  }

 private:
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

int count_sink(void* context, const uint8_t*, int32_t n) {
  *static_cast<size_t*>(context) += static_cast<size_t>(n);
  return 0;
}

// The layer's server session with its ciphertext collected in memory.
struct layer_server {
  CSSLSocket session{true};
  std::string out;
  size_t plain = 0;
  bool start() {
    return session.start_server(
               [this](const uint8_t* bytes, int32_t* length, bool) {
                 out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(*length));
                 return 0;
               },
               [](uint8_t*, int32_t* length, bool) {
                 *length = 0;
                 return 107;
               }) == 0;
  }
  bool feed(const std::string& ciphertext) {
    const int r = session.handle_data(reinterpret_cast<const uint8_t*>(ciphertext.data()),
                                      static_cast<int32_t>(ciphertext.size()), count_sink, &plain);
    return r == 0 || r == 117;
  }
};

// Full handshake of a fresh client against the layer's server session.
bool layer_handshake(memory_end& client, layer_server& server) {
  std::string flight;
  for (int round = 0; round < 8; ++round) {
    if (!client.step()) return false;
    flight.clear();
    client.take(flight);
    if (!flight.empty() && !server.feed(flight)) return false;
    client.feed(server.out);
    server.out.clear();
    if (!client.step()) return false;
    if (client.done() && server.session.handshake_done()) return true;
    if (client.done()) {
      // TLS 1.3: the client's Finished completes the server.
      flight.clear();
      client.take(flight);
      if (!flight.empty() && !server.feed(flight)) return false;
      if (server.session.handshake_done()) return true;
    }
  }
  return false;
}

bool bare_handshake(memory_end& client, memory_end& server) {
  std::string flight;
  for (int round = 0; round < 8; ++round) {
    if (!client.step()) return false;
    flight.clear();
    client.take(flight);
    server.feed(flight);
    if (!server.step()) return false;
    flight.clear();
    server.take(flight);
    client.feed(flight);
    if (client.done() && server.done()) return true;
  }
  return false;
}

// Handshakes per second of the layer's server session; every client thread
// drives its own client and server objects.
void BM_TlsHandshakeLayer(benchmark::State& state) {
  if (!ready(state)) return;
  int64_t done = 0;
  for (auto _ : state) {
    memory_end client(setup().client, false);
    layer_server server;
    if (!server.start() || !layer_handshake(client, server)) {
      state.SkipWithError("handshake failed");
      return;
    }
    ++done;
  }
  state.SetItemsProcessed(done);
  state.SetLabel("TLS 1.3, RSA-2048, client in the same thread");
}
BENCHMARK(BM_TlsHandshakeLayer)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5);

// The same handshake against a bare OpenSSL server object: no lock.
void BM_TlsHandshakeBare(benchmark::State& state) {
  if (!ready(state)) return;
  int64_t done = 0;
  for (auto _ : state) {
    memory_end client(setup().client, false);
    memory_end server(setup().bare_server, true);
    if (!bare_handshake(client, server)) {
      state.SkipWithError("handshake failed");
      return;
    }
    ++done;
  }
  state.SetItemsProcessed(done);
  state.SetLabel("TLS 1.3, RSA-2048, no process-wide lock");
}
BENCHMARK(BM_TlsHandshakeBare)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5);

constexpr size_t bulk_bytes = 16 * 1024 * 1024;
constexpr size_t bulk_write = 64 * 1024;  // one send buffer of a connection

const std::string& bulk_payload() {
  static const std::string payload = [] {
    std::string p(bulk_write, '\0');
    uint32_t x = 7;
    for (auto& c : p) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return p;
  }();
  return payload;
}

// Server to client: the layer encrypts (write_data), the peer decrypts.
void BM_TlsBulkServerToClient(benchmark::State& state) {
  if (!ready(state)) return;
  memory_end client(setup().client, false);
  layer_server server;
  if (!server.start() || !layer_handshake(client, server)) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string& payload = bulk_payload();
  for (auto _ : state) {
    size_t received = 0;
    for (size_t sent = 0; sent < bulk_bytes; sent += bulk_write) {
      int32_t length = static_cast<int32_t>(payload.size());
      if (server.session.write_data(reinterpret_cast<const uint8_t*>(payload.data()), length, false) != 0) {
        state.SkipWithError("write_data failed");
        return;
      }
      client.feed(server.out);
      server.out.clear();
      received += client.drain();
    }
    if (received != bulk_bytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
  state.SetLabel(std::string("64 KiB writes, layer encrypts, peer decrypts, ") + client.cipher());
}
BENCHMARK(BM_TlsBulkServerToClient)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Client to server: the peer encrypts, the layer decrypts (handle_data).
void BM_TlsBulkClientToServer(benchmark::State& state) {
  if (!ready(state)) return;
  memory_end client(setup().client, false);
  layer_server server;
  if (!server.start() || !layer_handshake(client, server)) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string& payload = bulk_payload();
  std::string flight;
  for (auto _ : state) {
    server.plain = 0;
    for (size_t sent = 0; sent < bulk_bytes; sent += bulk_write) {
      client.write(payload.data(), payload.size());
      flight.clear();
      client.take(flight);
      if (!server.feed(flight)) {
        state.SkipWithError("handle_data failed");
        return;
      }
    }
    if (server.plain != bulk_bytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
  state.SetLabel(std::string("64 KiB writes, peer encrypts, layer decrypts, ") + client.cipher());
}
BENCHMARK(BM_TlsBulkClientToServer)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The plain path over the same memory: the bytes copied into an output
// buffer and handed to a sink, as a connection without TLS does.
void BM_PlainBulk(benchmark::State& state) {
  const std::string& payload = bulk_payload();
  std::string out;
  size_t received = 0;
  for (auto _ : state) {
    received = 0;
    for (size_t sent = 0; sent < bulk_bytes; sent += bulk_write) {
      out.append(payload);
      count_sink(&received, reinterpret_cast<const uint8_t*>(out.data()), static_cast<int32_t>(out.size()));
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_bytes));
  state.SetLabel("64 KiB writes copied through memory");
}
BENCHMARK(BM_PlainBulk)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A loopback TLS listener on the layer: handshakes, then reads and drops.
class sink_connection : public CTcpHandler {
 public:
  sink_connection(int fd, Brennick::CIocpServer* owner) : CTcpHandler(fd, true, owner) {}
  int handleData() override {
    input.consume(input.used());
    return 0;
  }
};

class tls_sink_listener : public Brennick::CAppTcpServer {
 public:
  tls_sink_listener() { name = "tls bench server"; }
  ~tls_sink_listener() override { stop(); }
  int on_accept(Brennick::tcp_event* event) override {
    event->handler = new sink_connection(event->fd, this);
    return 0;
  }
  int on_close(Brennick::tcp_event* event) override {
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
};

// Runs `clients` s_time processes for seconds against port at once; returns
// connections per second summed over them, or -1 (*connections: their total).
double s_time_rate(uint16_t port, int clients, int seconds, long* total) {
  *total = 0;
  std::vector<FILE*> runs;
  const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                          std::to_string(seconds) + " 2>&1";
  for (int i = 0; i < clients; ++i) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) runs.push_back(p);
  }
  double rate = 0;
  bool any = false;
  for (FILE* p : runs) {
    std::string text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), p)) > 0) text.append(block, n);
    pclose(p);
    // "N connections in T real seconds, ..."
    const size_t at = text.find(" real seconds");
    if (at == std::string::npos) continue;
    const size_t line = text.rfind('\n', at);
    long connections = 0;
    double real = 0;
    if (sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%ld connections in %lf real", &connections,
               &real) == 2 &&
        real > 0) {
      rate += static_cast<double>(connections) / real;
      *total += connections;
      any = true;
    }
  }
  return any ? rate : -1;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Handshakes per second of the loopback listener (4 workers) under 1 or 4
// `openssl s_time -new` clients, TLS_STIME_SECONDS (2) each.
void BM_TlsListenerSTime(benchmark::State& state) {
  if (!ready(state)) return;
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    state.SkipWithError("openssl absent");
    return;
  }
  tls_sink_listener server;
  if (!server.start_server("127.0.0.1", 0, 4).empty()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const char* seconds_text = getenv("TLS_STIME_SECONDS");
  const int seconds = seconds_text != nullptr ? std::max(1, std::min(60, atoi(seconds_text))) : 2;
  double rate = -1;
  long connections = 0;
  // This process runs only the listener meanwhile: its CPU is the server's.
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) rate = s_time_rate(server.port, clients, seconds, &connections);
  const double cpu = process_cpu_seconds() - cpu_before;
  if (rate < 0 || connections <= 0) {
    state.SkipWithError("s_time gave no figure");
    return;
  }
  state.counters["handshakes_per_s"] = rate;
  state.counters["server_cpu_us_per_handshake"] = cpu * 1e6 / static_cast<double>(connections);
  state.SetLabel(std::to_string(clients) + " s_time -new client(s), 4 workers");
}
BENCHMARK(BM_TlsListenerSTime)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
