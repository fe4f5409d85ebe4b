// HTTP request parsing: a typical 400-byte player GET (the target of every
// HTTP-FLV/HLS request) and a 64 KiB chunked upload body, both through one
// long-lived parser as a connection would drive it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "http/http_parse.h"

namespace {

// A browser-like GET padded to exactly 400 bytes with a realistic header mix.
std::string small_get() {
  std::string head =
      "GET /live/cam1.flv?token=3f9a2c7d&expire=1765540000 HTTP/1.1\r\n"
      "Host: 192.168.1.20:8080\r\n"
      "Connection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Origin: http://192.168.1.20:8080\r\n"
      "Range: bytes=0-\r\n";
  const std::string tail = "\r\n";
  const std::string name = "X-Session: ";
  const size_t fixed = head.size() + name.size() + 2 + tail.size();
  head += name + std::string(fixed < 400 ? 400 - fixed : 1, 'a') + "\r\n" + tail;
  return head;
}

// 64 KiB of body in 4 KiB chunks, as an uploader that streams would send it.
std::string chunked_post(size_t body_bytes, size_t chunk_bytes) {
  std::string text =
      "POST /api/v1/upload HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n";
  std::string chunk(chunk_bytes, 'z');
  char size_line[32];
  for (size_t sent = 0; sent < body_bytes; sent += chunk_bytes) {
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_bytes);
    text += size_line;
    text += chunk;
    text += "\r\n";
  }
  text += "0\r\n\r\n";
  return text;
}

void run_parse(benchmark::State& state, const std::string& request) {
  HttpParse parser;
  for (auto _ : state) {
    int rc = parser.parse(request.data(), request.size());
    if (rc != 0) {
      state.SkipWithError("parse did not complete the message");
      break;
    }
    std::unique_ptr<HttpPackage> message = parser.pop();
    benchmark::DoNotOptimize(message.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(request.size());
}

void BM_HttpParseGet400(benchmark::State& state) { run_parse(state, small_get()); }
BENCHMARK(BM_HttpParseGet400);

// The same GET filled into a caller-owned message (no queue, no allocation
// of the message object).
void BM_HttpParseGet400InPlace(benchmark::State& state) {
  const std::string request = small_get();
  HttpParse parser;
  for (auto _ : state) {
    HttpPackage message;
    if (parser.parse(request.data(), request.size(), &message) != 0) {
      state.SkipWithError("parse did not complete the message");
      break;
    }
    benchmark::DoNotOptimize(&message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpParseGet400InPlace);

void BM_HttpParseChunked64K(benchmark::State& state) {
  run_parse(state, chunked_post(64 * 1024, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_HttpParseChunked64K)->Arg(4096)->Arg(256);

// The GET arriving in 1460-byte-or-smaller segments is the common case; the
// worst realistic split is a few bytes at a time from a slow client.
void BM_HttpParseGet400InPieces(benchmark::State& state) {
  const std::string request = small_get();
  const size_t piece = static_cast<size_t>(state.range(0));
  HttpParse parser;
  for (auto _ : state) {
    int rc = 2023;
    for (size_t at = 0; at < request.size(); at += piece)
      rc = parser.parse(request.data() + at, std::min(piece, request.size() - at));
    if (rc != 0) {
      state.SkipWithError("parse did not complete the message");
      break;
    }
    std::unique_ptr<HttpPackage> message = parser.pop();
    benchmark::DoNotOptimize(message.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpParseGet400InPieces)->Arg(100)->Arg(16);

}  // namespace
