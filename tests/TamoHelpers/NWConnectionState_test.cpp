/*
 * Tests the connection state record's starting values. It also checks that a state stream yields
 * the state current when the stream was made, then every later write in order, including a write
 * from another thread that wakes a waiting next.
 */
#include <TamoHelpers/NWConnectionState.h>

#include <gtest/gtest.h>

#include <vector>

#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

using State = platform::NWConnection::State;

TEST(NWConnectionState, AFreshRecordReportsPreparingSetupNoConnectionAndNoPaths) {
  TamoHelpers::NWConnectionState record;
  EXPECT_EQ(record.currentState().kind, State::Kind::preparing);
  EXPECT_EQ(record.listenerState().kind, platform::NWListener::State::Kind::setup);
  EXPECT_EQ(record.connection(), nullptr);
  EXPECT_FALSE(record.betterPath());
  EXPECT_FALSE(record.viablePath());
}

TEST(NWConnectionState, AStreamHandsOutTheCurrentStateFirstThenEveryWriteInOrder) {
  TamoHelpers::NWConnectionState record;
  platform::SerialExecutor executor("state-test");
  // The stream is made before the writes, so its first value is the initial preparing state.
  auto states = record.currentStatePublisher().values();
  record.setCurrentState(State{State::Kind::ready, std::nullopt});
  record.setCurrentState(State{State::Kind::failed, platform::NWError::posix(ECONNRESET)});
  std::vector<State> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(*testsupport::runOn(executor.executor(), states.next()));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, State::Kind::preparing);
  EXPECT_EQ(seen[1].kind, State::Kind::ready);
  EXPECT_EQ(seen[2].kind, State::Kind::failed);
  EXPECT_EQ(seen[2].error->code(), ECONNRESET);

  // A stream that waits is woken by the next write, from another thread.
  std::thread writer([&] {
    // The 20 ms sleep gives the next call below time to start waiting before the write arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    record.setCurrentState(State{State::Kind::cancelled, std::nullopt});
  });
  EXPECT_EQ(testsupport::runOn(executor.executor(), states.next())->kind, State::Kind::cancelled);
  writer.join();
}

}  // namespace
