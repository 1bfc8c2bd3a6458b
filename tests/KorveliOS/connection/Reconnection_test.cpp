// The reconnection schedule against the loopback gateway: with the manual clock, so that its
// waits pass at once, and once on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/MainActor.h>

#include "TransportFixture.h"
#include "protocol/OfferTypeMachine.h"
#include "protocol/GatewayProtocolHandler.h"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;
using AnswerState = KorveliOS::GatewayMessageTransport::InboundAnswerState;

using ReconnectionTest = TransportFixture;

std::vector<std::string> announcements(const testsupport::EventLog& log) {
  return eventsStartingWith(log, "session.willRetryConnection");
}

std::vector<std::string> expectedAnnouncements(int from, int to) {
  const std::vector<std::string> delays{"0.500000", "1.000000", "2.000000", "4.000000",
                                        "4.000000", "4.000000", "4.000000"};
  std::vector<std::string> expected;
  for (int number = from; number <= to; ++number) {
    expected.push_back("session.willRetryConnection " + std::to_string(number) + " " +
                       delays[static_cast<std::size_t>(number - 1)]);
  }
  return expected;
}

TEST_F(ReconnectionTest, ADropRetriesSevenTimesAndThenReportsTheTransportFailure) {
  connect();
  peer->refuse(7);
  platform::LogCapture capture;
  peer->drop();
  for (int attempt = 1; attempt <= 7; ++attempt) advanceSchedule();
  ASSERT_TRUE(waitForEvent("transportFailed"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 7));
  const auto events = log->events();
  EXPECT_EQ(events.back(), "transportFailed");
  EXPECT_EQ(peer->status().at("refused"), 7);
  EXPECT_EQ(peer->accepted(), 1);
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** CLOSE"));
  const std::vector<platform::TimeSource::duration> waits{500ms, 1s, 2s, 4s, 4s, 4s, 4s};
  EXPECT_EQ(clock->sleepsRequested(), waits);
  EXPECT_FALSE(reconnecting());
}

TEST_F(ReconnectionTest, APeerBackByTheFifthAttemptIsReestablishedAfterRegistering) {
  connect();
  peer->refuse(4);
  peer->drop();
  for (int attempt = 1; attempt <= 5; ++attempt) advanceSchedule();
  ASSERT_TRUE(waitForEvent("session.didReestablishConnection"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 5));
  // "INITIALISE" went out on the new socket before the application heard of it.
  const auto events = log->events();
  const auto reestablished = std::find(events.begin(), events.end(), "session.didReestablishConnection");
  EXPECT_EQ(std::count(events.begin(), reestablished, "initialise"), 2);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !peer->recordTypes().empty(); }));
  EXPECT_EQ(peer->recordTypes().front(), "INITIALISE");
  EXPECT_EQ(onActor([t = transport] { return t->reconnectAttempt(); }), 0);
  EXPECT_EQ(countEvents(*log, "transportFailed"), 0U);

  // The next drop starts again at the first attempt.
  log->clear();
  peer->drop();
  advanceSchedule();
  ASSERT_TRUE(waitForEvent("session.didReestablishConnection"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 1));
}

TEST_F(ReconnectionTest, NoDuplicateConnectionOrDispatchAfterAReconnection) {
  connect();
  peer->drop();
  // A second report of the same failure does not start a second schedule.
  auto wrapper = onActor([t = transport] { return t->websocket(); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  run(transport->webSocketClosedWithError(wrapper, QORTransportServices::WebSocketErrorCode::abnormalClosure, "again",
                                          false));
  EXPECT_EQ(clock->sleepers(), 1U);
  advanceSchedule();
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  EXPECT_EQ(announcements(*log).size(), 1U);
  EXPECT_EQ(peer->accepted(), 2);
  EXPECT_EQ(peer->openClients(), 1);
  peer->send(R"({"type":"PROBE"})");
  ASSERT_TRUE(waitForEvent(R"(aed [{"type":"PROBE"}])"));
  EXPECT_EQ(countEvents(*log, R"(gateway [{"type":"PROBE"}])"), 1U);
  EXPECT_FALSE(reconnecting());
  EXPECT_EQ(clock->sleepers(), 0U);
}

TEST_F(ReconnectionTest, AnAnswerKeptDuringADropGoesOutAfterTheReregistration) {
  // The protocol handler with the kit's transport, a session and a phone.
  startPeer();
  auto handler = KorveliOS::GatewayProtocolHandler::create(peer->url(), std::make_shared<KorveliOS::OfferTypeMachine>());
  auto session = std::make_shared<testsupport::FakeSession>(log);
  auto phone = std::make_shared<testsupport::FakePhone>(log);
  session->setHandler(handler);
  handler->setSessionDelegate(session);
  handler->setCommunicationDelegate(phone);
  auto kitTransport = handler->transport();
  ASSERT_NE(std::dynamic_pointer_cast<KorveliOS::GatewayMessageTransportImpl>(kitTransport), nullptr);
  run(kitTransport->setNetworkReachable(true));
  run(kitTransport->open(peer->url(), false));
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->recordTypes().size() == 2; }));  // INITIALISE, CAPABILITIES

  peer->drop();
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  run(handler->answerCall("c1", "v=0 answer"));
  run(handler->sendICECandidate("c1", KorveliOS::RTCIceCandidate{"candidate:1", 0, "0"}));
  run(handler->sendICECandidate("c1", KorveliOS::RTCIceCandidate{"candidate:2", 0, "0"}));
  EXPECT_EQ(onActor([=] { return kitTransport->inboundAnswerState(); }), AnswerState::isAnswering);
  EXPECT_EQ(onActor([=] { return handler->iceCandidates().size(); }), 2U);

  advanceSchedule();
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->recordTypes().size() == 5; }));
  const auto records = peer->records();
  std::vector<std::string> types;
  for (const auto& record : records) types.push_back(record.at("type"));
  EXPECT_EQ(types, (std::vector<std::string>{"INITIALISE", "CAPABILITIES", "ANSWER", "ICE_CANDIDATE", "ICE_CANDIDATE"}));
  EXPECT_EQ(records[2].at("sdp"), "v=0 answer");
  EXPECT_EQ(records[3].at("candidate"), "candidate:1");
  EXPECT_EQ(records[4].at("candidate"), "candidate:2");
  EXPECT_EQ(onActor([=] { return kitTransport->inboundAnswerState(); }), AnswerState::none);
  run(kitTransport->close());
}

TEST_F(ReconnectionTest, HundredDropsGiveHundredRegistrationsAndLeaveNothingBehind) {
  (void)KorveliOS::KorvelTransportActor::shared();
  (void)platform::MainActor::shared();
  startPeer();
  const std::size_t threads = threadCount();
  const std::size_t descriptors = openDescriptors();
  connect();
  constexpr int drops = 100;
  for (int cycle = 0; cycle < drops; ++cycle) {
    peer->drop();
    advanceSchedule();
    ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == static_cast<std::size_t>(cycle) + 2; }))
        << "cycle " << cycle;
    peer->send(R"({"cycle":)" + std::to_string(cycle) + "}");
  }
  peer->send("END");
  ASSERT_TRUE(waitForEvent("aed [END]"));
  for (int cycle = 0; cycle < drops; ++cycle) {
    EXPECT_EQ(countEvents(*log, R"(gateway [{"cycle":)" + std::to_string(cycle) + "}]"), 1U) << cycle;
  }
  EXPECT_EQ(registrations(), static_cast<std::size_t>(drops) + 1);
  EXPECT_EQ(countEvents(*log, "session.didReestablishConnection"), static_cast<std::size_t>(drops));
  EXPECT_EQ(announcements(*log).size(), static_cast<std::size_t>(drops));
  EXPECT_EQ(peer->accepted(), drops + 1);

  run(transport->close());
  onActor([t = transport] { t->reset(); });
  transport.reset();
  EXPECT_TRUE(testsupport::waitUntil([&] { return threadCount() == threads && openDescriptors() == descriptors; }))
      << "threads " << threadCount() << " (were " << threads << "), descriptors " << openDescriptors() << " (were "
      << descriptors << ")";
}

class RealClockReconnectionTest : public TransportFixture {
 protected:
  RealClockReconnectionTest() : TransportFixture(false) {}
};

TEST_F(RealClockReconnectionTest, ReconnectsAfterHalfASecond) {
  connect();
  const auto dropped = std::chrono::steady_clock::now();
  peer->drop();
  ASSERT_TRUE(waitForEvent("session.didReestablishConnection", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 500ms);
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 1));
  EXPECT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
}

}  // namespace
}  // namespace connectiontest
