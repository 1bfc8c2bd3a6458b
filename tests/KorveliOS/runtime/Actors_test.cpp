#include "runtime/Actors.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <asio/post.hpp>

#include <gtest/gtest.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "runtime/Labels.h"
#include "support/TestSupport.h"

namespace {

using KorveliOS::AEDActor;
using KorveliOS::KorvelTransportActor;
using KorveliOS::PacketStatisticsActor;

TEST(ActorsTest, FirstUseFromManyThreadsSeesOneInstancePerActor) {
  std::array<std::atomic<const void*>, 8> seen{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &KorvelTransportActor::shared(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& instance : seen) EXPECT_EQ(instance.load(), &KorvelTransportActor::shared());
  EXPECT_NE(static_cast<const void*>(&AEDActor::shared()), static_cast<const void*>(&KorvelTransportActor::shared()));
  EXPECT_NE(static_cast<const void*>(&PacketStatisticsActor::shared()),
            static_cast<const void*>(&platform::MainActor::shared()));
}

asio::awaitable<bool> onMainActor() { co_return platform::MainActor::shared().isCurrent(); }

asio::awaitable<std::array<bool, 3>> hopToMainAndBack() {
  bool startedOnTransport = KorvelTransportActor::shared().isCurrent();
  bool ranOnMain = co_await platform::hop(platform::MainActor::shared().executor(), onMainActor());
  co_return std::array<bool, 3>{startedOnTransport, ranOnMain, KorvelTransportActor::shared().isCurrent()};
}

TEST(ActorsTest, KitWorkHopsToTheMainActorAndBack) {
  auto result = testsupport::runOn(KorvelTransportActor::shared().executor(), hopToMainAndBack());
  EXPECT_EQ(result, (std::array<bool, 3>{true, true, true}));
}

TEST(LabelsTest, LabelsAreTheBundleIdentifierAndTheComponent) {
  EXPECT_EQ(KorveliOS::componentLabel("GatewayProtocolHandler"), "korveli_runtime_tests - GatewayProtocolHandler");
  platform::LogCapture capture;
  KorveliOS::componentLogger("ZIVUC").info("ZIVClientSDK version: 4.2.1");
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].label, "korveli_runtime_tests - ZIVUC");
}

// Every executor the kit shares across the process, by the way work reaches it.
const std::vector<std::function<void(std::function<void()>)>>& sharedExecutors() {
  // Kept to the end of the process, like what it reaches.
  static const auto* const executors = new std::vector<std::function<void(std::function<void()>)>>{
      [](auto work) { asio::post(KorvelTransportActor::shared().executor(), std::move(work)); },
      [](auto work) { asio::post(AEDActor::shared().executor(), std::move(work)); },
      [](auto work) { asio::post(PacketStatisticsActor::shared().executor(), std::move(work)); },
      [](auto work) { asio::post(platform::MainActor::shared().executor(), std::move(work)); },
      [](auto work) { platform::RTCWhenInitialized(std::move(work)); },  // the media engine's thread
  };
  return *executors;
}

// Posts a job to every shared executor and waits (boundedly) until all have run; reads the clock.
bool sharedExecutorsServe() {
  static std::atomic<int> ran{0};
  ran.store(0);
  for (const auto& post : sharedExecutors()) post([] { ran.fetch_add(1); });
  const auto count = static_cast<int>(sharedExecutors().size());
  for (int wait = 0; wait < 3000 && ran.load() < count; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto now = platform::TimeSource::current()->now();
  return ran.load() == count && now.time_since_epoch().count() > 0;
}

// Registered before the shared executors and the clock exist, so it runs after every static
// made later has been destroyed, as a thread of the kit or of GStreamer may still run then: what
// it reaches is still there (their threads have stopped, and the work is dropped).
void reachAtExit() {
  for (const auto& post : sharedExecutors()) post([] {});
  if (platform::TimeSource::current()->now().time_since_epoch().count() <= 0) std::_Exit(3);
}

TEST(ActorsDeathTest, SharedExecutorsAndTheClockOutliveTheStaticsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: none of them made yet
  EXPECT_EXIT(
      {
        std::atexit(reachAtExit);
        if (!sharedExecutorsServe()) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
