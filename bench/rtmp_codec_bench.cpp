// RTMP wire codec: chunk-stream decode throughput at the two chunk sizes
// publishers use (4 KB, 60 KB), AMF decode of a publisher's onMetaData, and
// the fan-out of one media message to N players: encoded once and shared
// (the hub's path) against encoded per player (the compressing path).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp/media_buffer.h"

namespace {

// A publisher's stream: 25 fps video at about 4 Mbit/s (a 160 KB key frame
// every 50 frames, 18 KB otherwise) interleaved with AAC frames, each
// message chunk-encoded with a fmt 0 header on csid 6 (audio) / 7 (video).
struct encoded_stream {
  std::string bytes;
  size_t messages = 0;
  size_t payload_bytes = 0;
};

encoded_stream make_stream(uint32_t chunk_size, int frames = 100) {
  encoded_stream out;
  std::mt19937 rng(11);
  Brennick::tcp_send_data* wire = Brennick::new_tcp_send_data();
  wire->add_ref();
  std::vector<uint8_t> payload;
  uint32_t audio_time = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const uint32_t video_time = static_cast<uint32_t>(frame) * 40;
    const bool key = frame % 50 == 0;
    payload.resize(key ? 160000 : 18000 + rng() % 4000);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    payload[0] = key ? 0x17 : 0x27;
    payload[1] = 1;
    RTMPEncoder video(9, 1, video_time, 7, chunk_size);
    video.write_message(static_cast<uint32_t>(payload.size()), payload.data(), wire);
    out.payload_bytes += payload.size();
    ++out.messages;
    while (audio_time <= video_time) {
      payload.assign(372, 0x5a);
      payload[0] = 0xaf;
      payload[1] = 1;
      RTMPEncoder audio(8, 1, audio_time, 6, chunk_size);
      audio.write_message(static_cast<uint32_t>(payload.size()), payload.data(), wire);
      out.payload_bytes += payload.size();
      ++out.messages;
      audio_time += 23;
    }
  }
  out.bytes.assign(reinterpret_cast<const char*>(wire->data), static_cast<size_t>(wire->len));
  wire->release();
  return out;
}

// The handler side of a publishing connection: media goes straight back to
// the stream's pool, as the hub would recycle it after fan-out.
class pooled_decoder : public RTMPDecoder {
 public:
  explicit pooled_decoder(SharedBufferCache* pool) { media_pool = pool; }
  bool handle_message() override {
    const rtmp_chunk_stream* s = current();
    if (s->type == 8 || s->type == 9) {
      bytes += s->buffer->length;
      media_pool->put(take_message());
    }
    ++messages;
    return true;
  }
  size_t messages = 0;
  uint64_t bytes = 0;
};

// range(1) frames: 100 (2.3 MB, stays in the last-level cache) or 3000
// (about 64 MB, so every byte comes from memory as a socket read's would).
void BM_ChunkDecode(benchmark::State& state) {
  const uint32_t chunk_size = static_cast<uint32_t>(state.range(0));
  const encoded_stream stream = make_stream(chunk_size, static_cast<int>(state.range(1)));
  SharedBufferCache pool(4096, 65536, 262144);
  pooled_decoder decoder(&pool);
  decoder.in_chunk_size = chunk_size;
  const auto* data = reinterpret_cast<const uint8_t*>(stream.bytes.data());
  // Socket reads of 64 KiB: a chunk that straddles a read stays unconsumed
  // and is decoded with the next read, as a connection's input ring keeps it.
  const size_t read_size = 65536;
  for (auto _ : state) {
    size_t at = 0;
    size_t end = 0;
    while (at < stream.bytes.size()) {
      end = std::min(stream.bytes.size(), std::max(end, at) + read_size);
      size_t used = 0;
      if (decoder.decode(data + at, end - at, &used) < 0) {
        state.SkipWithError(decoder.error_text.c_str());
        return;
      }
      at += used;
    }
  }
  if (decoder.messages != stream.messages * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("decoded message count differs from the encoded one");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.messages));
  state.counters["stream_MB"] = static_cast<double>(stream.bytes.size()) / 1e6;
}
BENCHMARK(BM_ChunkDecode)
    ->Args({4096, 100})
    ->Args({60000, 100})
    ->Args({128, 100})
    ->Args({4096, 3000})
    ->Args({60000, 3000});

// What a publisher sends before its first frame: "@setDataFrame",
// "onMetaData" and an ECMA array of the usual encoder fields.
std::string on_metadata_body() {
  std::string out;
  amf_write_string(out, "@setDataFrame");
  amf_write_string(out, "onMetaData");
  AMFObject meta;
  meta["duration"] = AMFValue::number(0);
  meta["width"] = AMFValue::number(1920);
  meta["height"] = AMFValue::number(1080);
  meta["videodatarate"] = AMFValue::number(4000);
  meta["framerate"] = AMFValue::number(25);
  meta["videocodecid"] = AMFValue::number(7);
  meta["audiodatarate"] = AMFValue::number(128);
  meta["audiosamplerate"] = AMFValue::number(44100);
  meta["audiosamplesize"] = AMFValue::number(16);
  meta["stereo"] = AMFValue::boolean(true);
  meta["audiocodecid"] = AMFValue::number(10);
  meta["major_brand"] = AMFValue("isom");
  meta["minor_version"] = AMFValue("512");
  meta["compatible_brands"] = AMFValue("isomiso2avc1mp41");
  meta["encoder"] = AMFValue("Lavf60.16.100");
  meta["filesize"] = AMFValue::number(0);
  amf_write_ecma_array(out, meta);
  return out;
}

void BM_AmfDecodeOnMetaData(benchmark::State& state) {
  const std::string body = on_metadata_body();
  for (auto _ : state) {
    // The reader owns a copy of the body, as the session makes one per message.
    AMFReader reader(body, "onMetaData");
    AMFValue handler = amf_read(reader);
    AMFValue name = amf_read(reader);
    AMFValue meta = amf_read(reader);
    if (meta.object_ptr() == nullptr) {
      state.SkipWithError("onMetaData did not decode to an array");
      break;
    }
    benchmark::DoNotOptimize(meta.object_ptr()->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_AmfDecodeOnMetaData);

// A player connection as far as encoding goes.
class player_base : public RTMPBase {
 public:
  bool handle_message() override { return true; }
  int send_message(SharedBuffer*) override { return 0; }
  std::string describe(std::string& text, bool) override { return text = "bench player"; }
};

// One 20 KB video message per iteration to N players. Shared: one
// chunk encoding (SharedBuffer::encode_chunks into a pooled send buffer)
// queued on every player's send swap, then each swap drained as its output
// pass would. The encodings counter must stay at 1 per message.
void BM_FanOutSharedEncoding(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  const uint32_t saved_chunk = g_rtmp_config.chunksize;
  g_rtmp_config.chunksize = 4096;
  SharedBuffer message;
  message.reserve(20000);
  message.length = 20000;
  for (uint32_t i = 0; i < message.length; ++i) message.data[i] = static_cast<uint8_t>(i * 7);
  message.data[0] = 0x27;
  message.type = 9;
  message.state = kBufferMedia;
  Brennick::tcp_send_cache cache(512, 4096, 65536);
  cache.prefill();
  std::vector<std::unique_ptr<Brennick::tcp_send_swap>> swaps;
  for (int i = 0; i < players; ++i) swaps.push_back(std::make_unique<Brennick::tcp_send_swap>());
  int64_t encodings = 0;
  for (auto _ : state) {
    message.timestamp += 40;
    Brennick::tcp_send_data* encoded = cache.get(static_cast<int32_t>(message.length) + 240);
    encoded->add_ref();
    message.encode_chunks(encoded);
    ++encodings;
    for (auto& swap : swaps) swap->append(encoded);
    encoded->release();
    for (auto& swap : swaps) {
      CAutoLock guard(swap->lock);
      swap->choose_drain_queue().pop();
    }
  }
  g_rtmp_config.chunksize = saved_chunk;
  state.SetItemsProcessed(state.iterations() * players);  // deliveries
  state.counters["encodings_per_message"] =
      benchmark::Counter(static_cast<double>(encodings) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FanOutSharedEncoding)->Arg(1)->Arg(100)->Arg(1000);

// The same delivery with one compressed encoding per player (encoding mode
// 0, what a forward client does), for comparison.
void BM_FanOutPerPlayerEncoding(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  SharedBuffer message;
  message.reserve(20000);
  message.length = 20000;
  for (uint32_t i = 0; i < message.length; ++i) message.data[i] = static_cast<uint8_t>(i * 7);
  message.data[0] = 0x27;
  message.type = 9;
  message.state = kBufferMedia;
  Brennick::tcp_send_cache cache(512, 4096, 65536);
  cache.prefill();
  std::vector<std::unique_ptr<player_base>> bases;
  std::vector<std::unique_ptr<Brennick::tcp_send_swap>> swaps;
  for (int i = 0; i < players; ++i) {
    bases.push_back(std::make_unique<player_base>());
    bases.back()->encoding_mode = 0;
    bases.back()->out_chunk_size = 4096;
    swaps.push_back(std::make_unique<Brennick::tcp_send_swap>());
  }
  for (auto _ : state) {
    message.timestamp += 40;
    for (int i = 0; i < players; ++i) {
      Brennick::tcp_send_data* encoded = cache.get(static_cast<int32_t>(message.length) + 240);
      encoded->add_ref();
      bases[static_cast<size_t>(i)]->encode_media(message, encoded);
      swaps[static_cast<size_t>(i)]->append(encoded);
      encoded->release();
    }
    for (auto& swap : swaps) {
      CAutoLock guard(swap->lock);
      swap->choose_drain_queue().pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * players);
  state.counters["encodings_per_message"] = players;
}
BENCHMARK(BM_FanOutPerPlayerEncoding)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
