// Two sessions calling each other through the loopback gateway (examples/gateway/gateway.py) over
// real sockets on 127.0.0.1, each phone with the scripted media engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>

#include "CallTestSupport.h"
#include "support/LoopbackGateway.h"
#include "support/IncomingCalls.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using testsupport::IncomingCalls;

using namespace std::chrono_literals;
using testsupport::EventLog;
using testsupport::FakeMediaEngine;
using testsupport::LoopbackGateway;
using testsupport::RecordingCallDelegate;
using testsupport::RecordingSessionDelegate;
using testsupport::waitUntil;
using D = ZIVMediaDirection;

// One application at `name` on the gateway, registered, its phone on the scripted media engine.
struct Caller {
  Caller(LoopbackGateway& gateway, const std::string& name)
      : log(std::make_shared<EventLog>()),
        media(log),
        incoming(std::make_shared<IncomingCalls>()),
        callDelegate(std::make_shared<RecordingCallDelegate>(log, RecordingCallDelegate::Form::sync)),
        sessionDelegate(std::make_shared<RecordingSessionDelegate>(log, RecordingSessionDelegate::Form::sync)),
        uc(ZIVUC::uc(gateway.url(name), sessionDelegate)) {
    phone = uc->phone();
    ZIVClientPhone::Impl::of(*phone).setMediaHandlerFactory(media.factory());
    phone->setDelegate(incoming);
    uc->setNetworkReachable(true);
    uc->startSession();
  }
  ~Caller() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    uc->stopSessionAsync([done] { done->set_value(); });
    future.wait_for(5s);
  }
  // Dials `address` with audio both ways and no video; the call the dial gave, or none.
  std::shared_ptr<ZIVClientCall> dial(const std::string& address) {
    std::promise<std::shared_ptr<ZIVClientCall>> dialled;
    phone->createCallAsync(address, D::sendAndReceive, D::none, callDelegate,
                           [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
    return dialled.get_future().get();
  }
  // The call delegate's events so far, in order.
  std::vector<std::string> callEvents() const {
    std::vector<std::string> events;
    for (const auto& each : log->events()) {
      if (each.starts_with("call.")) events.push_back(each);
    }
    return events;
  }
  // Whether an event starting with `event` has been logged (waiting up to 5 s for one).
  bool saw(const std::string& event) const {
    return waitUntil([&] {
      for (const auto& each : log->events()) {
        if (each.starts_with(event)) return true;
      }
      return false;
    });
  }

  std::shared_ptr<EventLog> log;
  FakeMediaEngine media;
  std::shared_ptr<IncomingCalls> incoming;
  std::shared_ptr<RecordingCallDelegate> callDelegate;
  // The session holds its delegate weakly.
  std::shared_ptr<RecordingSessionDelegate> sessionDelegate;
  std::shared_ptr<ZIVUC> uc;
  std::shared_ptr<ZIVClientPhone> phone;
};

TEST(CallsEndToEnd, TwoSessionsCallEachOtherByAddressAndBothSeeTheEnd) {
  LoopbackGateway gateway({"--call-server", "turn:turn.example:3478,user,secret"});
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession"));
  ASSERT_TRUE(bob.saw("uc.ucDidStartSession"));

  const auto outgoing = alice.dial("bob");
  ASSERT_TRUE(outgoing);
  ASSERT_TRUE(waitUntil([&] { return bob.incoming->call() != nullptr; }));
  const auto incoming = bob.incoming->call();
  EXPECT_EQ(incoming->callId(), outgoing->callId());
  EXPECT_EQ(incoming->remoteAddress(), "alice");
  incoming->setDelegate(bob.callDelegate);
  incoming->answer(D::sendAndReceive, D::none);

  ASSERT_TRUE(alice.saw("call.status inCall"));
  ASSERT_TRUE(bob.saw("call.status inCall"));
  EXPECT_NE(alice.media.handlers().at(0)->remoteAnswer().find("m=audio"), std::string::npos);
  // Each side's media handler was made before the call's servers came; the next call's has them.
  EXPECT_EQ(ZIVClientPhone::Impl::of(*alice.phone).turnServers().size(), 1u);

  outgoing->end();
  ASSERT_TRUE(alice.saw("call.status ended"));
  ASSERT_TRUE(bob.saw("call.status ended"));
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
}

// The gateway's "not found" is the call's own status, heard by its delegate without a failure event.
TEST(CallsEndToEnd, CallingAnAddressNobodyRegisteredEndsNotFound) {
  LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession"));
  ASSERT_TRUE(alice.dial("nobody"));
  ASSERT_TRUE(alice.saw("call.status notFound"));
  EXPECT_EQ(alice.callEvents(), std::vector<std::string>{"call.status notFound"});
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty(); }));
}

// A stopped session cannot connect again: a dial on it, also one made at once after stopSession()
// returns (while the stop is still under way), fails at once and leaves no call behind; its socket
// reads closed; and a new session of the same process calls as before.
TEST(CallsEndToEnd, ADialAfterStopSessionLeavesNoCallAndANewSessionCalls) {
  for (const bool waitForTheStop : {false, true}) {
    SCOPED_TRACE(waitForTheStop ? "dialled once the stop has run" : "dialled as stopSession() returns");
    LoopbackGateway gateway;
    Caller bob(gateway, "bob");
    auto alice = std::make_unique<Caller>(gateway, "alice");
    ASSERT_TRUE(bob.saw("uc.ucDidStartSession"));
    ASSERT_TRUE(alice->saw("uc.ucDidStartSession"));
    EXPECT_TRUE(alice->uc->connection());
    if (waitForTheStop) {
      std::promise<void> stopped;
      alice->uc->stopSessionAsync([&] { stopped.set_value(); });
      ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
      // Every session hears every socket's state: read before another session opens one.
      EXPECT_FALSE(alice->uc->connection());
    } else {
      alice->uc->stopSession();
    }
    EXPECT_EQ(alice->dial("bob"), nullptr);
    ASSERT_TRUE(alice->saw("call.status setup"));
    EXPECT_EQ(alice->callEvents(),
              (std::vector<std::string>{"call.callFailure dialFailure", "call.status ended", "call.status setup"}));
    EXPECT_TRUE(alice->phone->currentCalls().empty());
    EXPECT_TRUE(waitUntil([&] { return !alice->uc->connection(); }, 30s));
    const auto sent = gateway.recordTypes("/alice");
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "CONNECT"), sent.end());
    EXPECT_FALSE(bob.incoming->call());

    alice.reset();
    Caller again(gateway, "alice");
    ASSERT_TRUE(again.saw("uc.ucDidStartSession"));
    const auto call = again.dial("bob");
    ASSERT_TRUE(call);
    ASSERT_TRUE(waitUntil([&] { return bob.incoming->call() != nullptr; }));
    EXPECT_EQ(bob.incoming->call()->callId(), call->callId());
    EXPECT_EQ(again.phone->currentCalls(), std::vector<std::shared_ptr<ZIVClientCall>>{call});
  }
}

}  // namespace
}  // namespace KorveliOS
