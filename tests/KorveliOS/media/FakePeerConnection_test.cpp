/*
 * Exercises the peer connection fake. Scripted offer results are used in the order they were
 * given, and each completion runs on the executor the connection was made with. Every call is
 * recorded, and the factory can be told to make no connection at all.
 */
#include "support/FakeWebRTC.h"

#include <future>

#include <gtest/gtest.h>

#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

using namespace platform;
using testsupport::FakePeerConnection;

// The fake answers as scripted, in order, on the connection's executor.
TEST(FakePeerConnection, CompletesAsScriptedOnTheGivenExecutor) {
  SerialExecutor kit("kit");
  testsupport::FakePeerConnectionFactory factory;
  auto connection = factory.peerConnection(RTCConfiguration(), RTCMediaConstraints(), {}, kit.executor());
  auto fake = factory.connections().at(0);
  // The first scripted answer fails with an error text, and the second gives neither a description
  // nor an error. Once the script is used up, the third offer yields a description, as the
  // expected outcomes show.
  fake->script(FakePeerConnection::Operation::offer, {std::nullopt, std::string("no codecs")});
  fake->script(FakePeerConnection::Operation::offer, {std::nullopt, std::nullopt});

  std::vector<std::string> outcomes;
  std::promise<void> done;
  auto record = [&](std::optional<RTCSessionDescription> description, std::optional<RTCError> error) {
    EXPECT_TRUE(kit.isCurrent());
    outcomes.push_back(description ? "description" : error ? error->what() : "nothing");
    // The promise is set on the third completion, so the wait below returns only after all three
    // have run.
    if (outcomes.size() == 3) done.set_value();
  };
  for (int i = 0; i < 3; ++i) connection->offerAsync(RTCMediaConstraints(), record);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"no codecs", "nothing", "description"}));
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"offer", "offer", "offer"}));

  factory.makesConnections = false;
  EXPECT_EQ(factory.peerConnection(RTCConfiguration(), RTCMediaConstraints(), {}, kit.executor()), nullptr);
}

}  // namespace
