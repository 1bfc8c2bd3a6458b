// The reconnection schedule against the loopback gateway: with the manual clock, so that its
// waits pass at once, and once on the real clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/Task.h>

#include <asio/ip/tcp.hpp>

#include "TransportFixture.h"
#include "protocol/OfferTypeMachine.h"
#include "protocol/GatewayProtocolHandler.h"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;
using AnswerState = KorveliOS::GatewayMessageTransport::InboundAnswerState;

using ReconnectionTest = TransportFixture;

// The schedule's waits before its seven attempts.
constexpr std::array<platform::TimeSource::duration, 7> scheduleWaits{500ms, 1s, 2s, 4s, 4s, 4s, 4s};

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
  for (const auto wait : scheduleWaits) advancePast(wait);
  ASSERT_TRUE(waitForEvent("transportFailed"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 7));
  const auto events = log->events();
  EXPECT_EQ(events.back(), "transportFailed");
  EXPECT_EQ(peer->status().at("refused"), 7);
  EXPECT_EQ(peer->accepted(), 1);
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** CLOSE"));
  // The first socket's wait for the answer to "INITIALISE" (the connection time-out), then the
  // schedule's waits.
  const std::vector<platform::TimeSource::duration> waits{7s, 500ms, 1s, 2s, 4s, 4s, 4s, 4s};
  EXPECT_EQ(clock->sleepsRequested(), waits);
  EXPECT_FALSE(reconnecting());
}

TEST_F(ReconnectionTest, APeerBackByTheFifthAttemptIsReestablishedAfterRegistering) {
  connect();
  peer->refuse(4);
  peer->drop();
  for (const auto wait : std::span(scheduleWaits).first(5)) advancePast(wait);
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
  // The application hears of the socket once "INITIALISE" went out; the attempt succeeds once the
  // gateway's answer is handled. A drop before that would end the fifth attempt, not the schedule.
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));

  // The next drop starts again at the first attempt.
  log->clear();
  peer->drop();
  advancePast(500ms);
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
  advancePast(500ms);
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

  advancePast(500ms);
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
  const auto before = testsupport::heldNow();
  connect();
  constexpr int drops = 100;
  for (int cycle = 0; cycle < drops; ++cycle) {
    peer->drop();
    advancePast(500ms);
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
  EXPECT_TRUE(testsupport::nothingHeldSince(before));
}

// Gateways that accept the socket but not the session: each such socket is a failed attempt of
// the schedule.
class UnregisteredReconnectionTest : public TransportFixture {
 protected:
  // The next `count` "INITIALISE" records are answered with `reply` ("DROP" or "SILENCE").
  void answerInitialiseWith(const std::string& reply, int count) {
    peer->command({{"cmd", "next_init"}, {"reply", reply}, {"count", count}});
  }
};

TEST_F(UnregisteredReconnectionTest, SocketsDroppedBeforeTheRegistrationExhaustTheSchedule) {
  connect();
  answerInitialiseWith("DROP", 7);
  peer->drop();
  for (const auto wait : scheduleWaits) advancePast(wait);
  ASSERT_TRUE(waitForEvent("transportFailed"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 7));
  EXPECT_EQ(peer->accepted(), 8);
  EXPECT_EQ(registrations(), 1U);
  // Nothing more: no new schedule after the give-up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock->sleepers(), 0U);
  EXPECT_FALSE(reconnecting());
  EXPECT_EQ(countEvents(*log, "transportFailed"), 1U);
}

TEST_F(UnregisteredReconnectionTest, AGatewaySilentAfterInitialiseIsAFailedAttemptAfterTheTimeOut) {
  connect();
  answerInitialiseWith("SILENCE", 1);
  platform::LogCapture capture;
  peer->drop();
  advancePast(500ms);
  // The wait of 7 s starts with the opening; it ends only once "INITIALISE" has reached the
  // silent gateway on the first attempt's socket, else the second attempt's would meet the silence.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return peer->accepted() == 2 && peer->recordTypes() == std::vector<std::string>{"INITIALISE"};
  }));
  advancePast(7s);  // no answer to "INITIALISE" on the first attempt's socket
  advancePast(1s);
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** The gateway did not answer INITIALISE within 7.0 seconds"));
  EXPECT_EQ(announcements(*log), expectedAnnouncements(1, 2));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !reconnecting(); }));
  EXPECT_EQ(countEvents(*log, "transportFailed"), 0U);
  EXPECT_EQ(peer->accepted(), 3);
}

// A listening socket that never answers the upgrade: an opening to it stays under way.
class SilentListener {
 public:
  SilentListener() : acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/gateway"; }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(ReconnectionTest, CloseOrResetDuringAnOpeningSupersedeIt) {
  for (const bool useReset : {false, true}) {
    SCOPED_TRACE(useReset ? "reset" : "close");
    log->clear();
    SilentListener listener;
    run(transport->setNetworkReachable(true));
    auto finished = std::make_shared<std::atomic<bool>>(false);
    platform::startTask(KorveliOS::KorvelTransportActor::shared().executor(),
                        [](std::shared_ptr<KorveliOS::GatewayMessageTransportImpl> t, std::string url,
                           std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                          try {
                            co_await t->open(std::move(url), false);
                          } catch (...) {
                          }
                          done->store(true);
                        }(transport, listener.url(), finished),
                        platform::Logger("test"));
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return onActor([t = transport] {
        return t->websocket() && t->websocket()->clientState() == KorveliOS::WebSocketWrapper::ClientState::connecting;
      });
    }));
    if (useReset) {
      onActor([t = transport] { t->reset(); });
    } else {
      run(transport->close());
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished->load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countEvents(*log, "transportFailed"), 0U) << testing::PrintToString(log->events());
    EXPECT_TRUE(announcements(*log).empty());
    EXPECT_FALSE(reconnecting());
    EXPECT_EQ(clock->sleepers(), 0U);
    // The next round starts from a transport with nothing kept.
    onActor([t = transport] { t->reset(); });
    run(transport->setNetworkReachable(false));
  }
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
