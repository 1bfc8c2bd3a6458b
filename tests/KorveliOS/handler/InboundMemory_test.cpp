// Memory held while a received text goes through the three inbound stages: in proportion to the
// text, whatever number of records it claims. Its own program: it counts every allocation.
#include "protocol/InboundMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "support/ProtocolFakes.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

struct alignas(std::max_align_t) Header {
  std::size_t size;
};

void* counted(std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  const std::size_t now = liveBytes.fetch_add(size) + size;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return header + 1;
}

void released(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* header = static_cast<Header*>(pointer) - 1;
  liveBytes.fetch_sub(header->size);
  std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* pointer) noexcept { released(pointer); }
void operator delete[](void* pointer) noexcept { released(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { released(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { released(pointer); }

namespace {

// Texts made of as many records as fit: 1 MiB in a release build (scripts/bench runs it there),
// a quarter of that in the sanitizer build, which is several times slower.
#ifdef NDEBUG
constexpr std::size_t frameBytes = std::size_t{1} << 20;
#else
constexpr std::size_t frameBytes = std::size_t{1} << 18;
#endif

struct FrameCase {
  const char* name;
  std::string record;
};

class InboundMemory : public ::testing::TestWithParam<FrameCase> {};

TEST_P(InboundMemory, StaysWithinThirtyTwoTimesTheFrame) {
  const std::string& record = GetParam().record;
  std::string text = "[";
  while (text.size() + record.size() + 2 <= frameBytes) {
    if (text.size() > 1) text += ',';
    text += record;
  }
  text += ']';
  testsupport::ProtocolHarness harness;
  harness.registerHandler();

  const std::size_t before = liveBytes.load();
  peakBytes.store(before);
  // A generous limit: a loaded machine running the sanitizer build is slow at this.
  testsupport::runOn(
      KorveliOS::KorvelTransportActor::shared().executor(),
      [](std::shared_ptr<KorveliOS::GatewayProtocolHandler> handler, std::string received) -> asio::awaitable<void> {
        KorveliOS::InboundMessage message(std::move(received));
        co_await handler->receivedText(message);
      }(harness.handler, text),
      std::chrono::minutes(2));
  const std::size_t peak = peakBytes.load() - before;
  std::printf("%s: peak %zu bytes for a text of %zu (%.1f times)\n", GetParam().name, peak, text.size(),
              static_cast<double>(peak) / static_cast<double>(text.size()));
  EXPECT_LE(peak, 32 * text.size()) << GetParam().name << ": " << peak << " bytes for " << text.size();
}

INSTANTIATE_TEST_SUITE_P(Frames, InboundMemory,
                         ::testing::Values(FrameCase{"empty_records", "{}"}, FrameCase{"topic_results", R"({"type":"MESSAGE_SENT","topic":"t","message":"m"})"},
                                           FrameCase{"ringing", R"({"type":"RINGING","callId":"c"})"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
