#include "runtime/Actors.h"

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/Task.h>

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

}  // namespace
