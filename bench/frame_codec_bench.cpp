// The WebSocket frame codec beside memcpy of the same bytes, in one run with repetitions
// interleaved: encoding a client text frame (masking key drawn, payload masked and copied in one
// pass into a frame buffer, whose storage the thread's pool lends as it does to a connection
// sending frames one after another) plus decoding a server text frame (header read, UTF-8
// checked, the text handed out as the delegate receives it) against one memcpy of the payload.
// The received bytes are put into the decoder's buffer outside the timing, a few hundred KiB at
// a time: on a connection the socket's read writes them there. Prints, per size, the codec's
// share of memcpy's speed (time of memcpy / time of encode + decode), the median of the
// per-repetition ratios.
//
//   build-*/bench/frame_codec_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "FrameCodec.h"

namespace {

using namespace QORTransportServices::detail;
using QORTransportServices::Bytes;
using Clock = std::chrono::steady_clock;

Bytes textOf(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// Keeps the compiler from dropping work whose result is not used.
void keep(const void* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

template <class Work>
double nanosPerRun(int runs, Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) work();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
}

// `runs` encodings and decodings, the received frames fed `batch` at a time outside the timing.
template <class Prepare, class Work>
double nanosPerBatchedRun(int runs, int batch, Prepare prepare, Work work) {
  double total = 0;
  for (int done = 0; done < runs; done += batch) {
    const int count = std::min(batch, runs - done);
    prepare(count);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) work();
    total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  return total / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::stoi(argv[1]) : 21;
  std::printf("%-8s %12s %12s %10s\n", "size", "memcpy_ns", "codec_ns", "of_memcpy");
  for (const std::size_t size : {std::size_t{125}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    const Bytes payload = textOf(size);
    Bytes copy(size);
    Bytes serverFrame;
    encodeFrame(serverFrame, Opcode::text, true, payload, std::nullopt);
    MaskingKeySource keys;
    FrameDecoder decoder(false, defaultMaxMessageSize);
    // About 64 MiB of payload per measurement, at least 16 runs.
    const int runs = static_cast<int>(std::max<std::size_t>(16, (std::size_t{64} << 20) / size));
    const auto memcpyRun = [&] {
      std::memcpy(copy.data(), payload.data(), size);
      keep(copy.data());
    };
    const int batch = static_cast<int>(std::max<std::size_t>(1, (std::size_t{256} << 10) / size));
    const auto feed = [&](int count) {
      for (int i = 0; i < count; ++i) decoder.feed(serverFrame);
    };
    const auto codecRun = [&] {
      const FrameBuffer frame = encodeFrame(Opcode::text, true, payload, keys.next());
      keep(frame.data());
      // The text handed out as the connection hands it to the delegate.
      auto decoded = decoder.next();
      const std::string text = std::get<DecodedFrame>(decoded).payload.takeText();
      keep(text.data());
    };
    const auto codecRuns = [&] { return nanosPerBatchedRun(runs, batch, feed, codecRun); };
    nanosPerRun(runs, memcpyRun);  // warm-up
    codecRuns();
    std::vector<double> ratios;
    std::vector<double> memcpyTimes;
    std::vector<double> codecTimes;
    for (int rep = 0; rep < repetitions; ++rep) {
      double memcpyTime = 0;
      double codecTime = 0;
      if (rep % 2 == 0) {
        memcpyTime = nanosPerRun(runs, memcpyRun);
        codecTime = codecRuns();
      } else {
        codecTime = codecRuns();
        memcpyTime = nanosPerRun(runs, memcpyRun);
      }
      memcpyTimes.push_back(memcpyTime);
      codecTimes.push_back(codecTime);
      ratios.push_back(memcpyTime / codecTime);
    }
    const auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    std::printf("%-8zu %12.1f %12.1f %9.1f%%\n", size, median(memcpyTimes), median(codecTimes), 100 * median(ratios));
  }
  return 0;
}
