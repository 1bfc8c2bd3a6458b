// The WebSocket frame codec in MB/s: encoding a client frame (masking key drawn, payload
// copied and masked) and decoding server frames (header parsed, payload copied out), each
// beside a plain memcpy of the same number of bytes in the same run.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "FrameCodec.h"

namespace {

using namespace QORTransportServices::detail;
using QORTransportServices::Bytes;

Bytes payloadOf(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// Bytes per second, and the same in MB/s (10^6 bytes).
void countBytes(benchmark::State& state) {
  const auto bytes = static_cast<std::int64_t>(state.iterations()) * state.range(0);
  state.SetBytesProcessed(bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : {125, 4096, 65536, 1 << 20}) benchmark->Arg(size);
}

void Memcpy(benchmark::State& state) {
  const Bytes payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  Bytes copy(payload.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  countBytes(state);
}

void EncodeMasked(benchmark::State& state) {
  const Bytes payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  MaskingKeySource keys;
  Bytes wire;
  wire.reserve(payload.size() + 14);
  for (auto _ : state) {
    wire.clear();
    encodeFrame(wire, Opcode::binary, true, payload, keys.next());
    benchmark::DoNotOptimize(wire.data());
    benchmark::ClobberMemory();
  }
  countBytes(state);
}

void Decode(benchmark::State& state) {
  const Bytes payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  Bytes wire;
  encodeFrame(wire, Opcode::binary, true, payload, std::nullopt);
  FrameDecoder decoder(false, defaultMaxMessageSize);
  for (auto _ : state) {
    decoder.feed(wire);
    auto frame = decoder.next();
    benchmark::DoNotOptimize(frame);
  }
  countBytes(state);
}

BENCHMARK(Memcpy)->Apply(sizes);
BENCHMARK(EncodeMasked)->Apply(sizes);
BENCHMARK(Decode)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
