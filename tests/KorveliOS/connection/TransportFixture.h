// A gateway message transport wired to recording stages, a loopback gateway started on demand,
// and a manual clock for the reconnection schedule (unless the test asks for the real one).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <platform/LogText.h>
#include <platform/TimeSource.h>

#include "ConnectionTestSupport.h"
#include "connection/GatewayMessageTransportImpl.h"
#include "support/TestSupport.h"

namespace connectiontest {

// The kit hashes on its executor threads; the crypto library's clean-up at exit must come after
// those threads end, so it is set up on the main thread before any executor exists.
inline const bool cryptoReadyBeforeExecutors = !platform::sha256Hex("").empty();

// The last of the three stages has received the gateway's answer to "INITIALISE".
inline constexpr const char* kRegistered = R"(aed [{"type":"INITIALISATION_SUCCESS","swift-version":1}])";

class TransportFixture : public ::testing::Test {
 protected:
  explicit TransportFixture(bool manualClock = true) {
    if (manualClock) {
      clock = std::make_shared<platform::ManualTimeSource>();
      scopedClock = std::make_unique<platform::ScopedTimeSource>(clock);
    }
  }

  void SetUp() override { makeTransport(); }

  void TearDown() override {
    if (transport) {
      run(transport->close());
      onActor([t = transport] { t->reset(); });
    }
    // A schedule ended by close() may still wait on the manual clock: let it see its end.
    if (clock) {
      while (clock->sleepers() > 0) clock->advanceToNextDeadline();
    }
    transport.reset();
    peer.reset();
  }

  void makeTransport() {
    transport = KorveliOS::GatewayMessageTransportImpl::make();
    stages->setTransport(transport);
    transport->setDelegate(stages);
  }

  void startPeer() { peer = std::make_unique<GatewayPeer>(); }

  // Reports the network reachable, opens the gateway and waits for the registration.
  void connect() {
    if (!peer) startPeer();
    const std::size_t before = registrations();
    run(transport->setNetworkReachable(true));
    run(transport->open(peer->url(), false));
    ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == before + 1; }));
  }

  std::size_t registrations() const { return countEvents(*log, kRegistered); }

  bool waitForEvent(const std::string& event, std::chrono::milliseconds limit = 5s) const {
    return testsupport::waitUntil([&] { return countEvents(*log, event) > 0; }, limit);
  }

  // Ends the wait of `interval` once it is the only one on the clock. The length tells the
  // schedule's waits from a socket's wait for the answer to "INITIALISE", which stays on the clock
  // until the kit has handled that answer.
  void advancePast(platform::TimeSource::duration interval) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->advanceSoleSleep(interval); }))
        << "no sole wait of " << std::chrono::duration<double>(interval).count() << " s; " << clock->sleepers()
        << " waiting";
  }

  bool reconnecting() { return onActor([t = transport] { return t->reconnecting(); }); }

  std::shared_ptr<platform::ManualTimeSource> clock;
  std::unique_ptr<platform::ScopedTimeSource> scopedClock;
  std::shared_ptr<testsupport::EventLog> log = std::make_shared<testsupport::EventLog>();
  std::shared_ptr<RecordingStages> stages = std::make_shared<RecordingStages>(log);
  std::shared_ptr<KorveliOS::GatewayMessageTransportImpl> transport;
  std::unique_ptr<GatewayPeer> peer;
};

}  // namespace connectiontest
