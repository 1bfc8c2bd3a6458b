// Two sessions calling each other through the loopback gateway (examples/gateway/gateway.py) over
// real sockets on 127.0.0.1, each phone with the scripted media engine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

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

  std::promise<std::shared_ptr<ZIVClientCall>> dialled;
  alice.phone->createCallAsync("bob", D::sendAndReceive, D::none, alice.callDelegate,
                               [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  const auto outgoing = dialled.get_future().get();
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

TEST(CallsEndToEnd, CallingAnAddressNobodyRegisteredFails) {
  LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession"));
  std::promise<std::shared_ptr<ZIVClientCall>> dialled;
  alice.phone->createCallAsync("nobody", D::sendAndReceive, D::none, alice.callDelegate,
                               [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  ASSERT_TRUE(dialled.get_future().get());
  EXPECT_TRUE(alice.saw("call.status error"));
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty(); }));
}

}  // namespace
}  // namespace KorveliOS
