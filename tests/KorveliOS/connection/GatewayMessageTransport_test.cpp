#include "connection/GatewayMessageTransportImpl.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <platform/Device.h>
#include <platform/LogCapture.h>
#include <platform/NotificationCenter.h>

#include "TransportFixture.h"
#include "connection/GraphemeClusters.h"
#include "runtime/Labels.h"
#include "runtime/ZIVClientErrors.h"

namespace connectiontest {
namespace {

using KorveliOS::Communication;
using KorveliOS::Gateway;
using KorveliOS::ZIVClientError;
using KorveliOS::ZIVClientErrors;
using nlohmann::json;

using TransportTest = TransportFixture;

// The error a send throws, as its case name ("none" when it succeeds).
std::string sendFailure(const std::shared_ptr<KorveliOS::GatewayMessageTransportImpl>& transport) {
  Gateway record;
  record.type = "PONG";
  try {
    run(transport->sendMessage(std::move(record)));
  } catch (const ZIVClientError& error) {
    return std::string(describe(error.code()));
  }
  return "none";
}

// An "OFFER" record whose JSON text is exactly `characters` characters long, most of them of
// several code points (and so of several bytes).
Communication offerOfCharacters(std::size_t characters) {
  const std::vector<std::string> cycle{"e\u0301", "\U0001F44D\U0001F3FD", "\U0001F1EB\U0001F1F7",
                                       "\U0001F468\u200D\U0001F469\u200D\U0001F467", "a"};
  Communication record{.type = "OFFER", .callId = "c1", .sdp = ""};
  const std::size_t overhead = KorveliOS::graphemes::count(record.encode());
  std::string sdp;
  for (std::size_t i = 0; i + overhead < characters; ++i) sdp += cycle[i % cycle.size()];
  record.sdp = sdp;
  return record;
}

std::string partFrame(std::int64_t number, std::int64_t finalPart, std::string_view content) {
  return json::array({json{{"type", "MULTIPART"}, {"multipartID", number}, {"finalMultipartID", finalPart},
                           {"content", content}}})
      .dump();
}

TEST_F(TransportTest, OpensOnlyOnceTheNetworkIsReachableAndRegistersOnEveryOpen) {
  startPeer();
  platform::Device::current().setMachineIdentifier("iPhone");
  platform::Device::current().setSystemVersion("16.2");
  platform::LogCapture capture;

  run(transport->open(peer->url(), false));
  EXPECT_TRUE(capture.contains("Created URLRequest: " + peer->url() + " with timeout of: 7.0"));
  EXPECT_EQ(onActor([t = transport] { return t->requestURL(); }), peer->url());
  EXPECT_EQ(onActor([t = transport] { return t->websocket(); }), nullptr);
  EXPECT_EQ(peer->accepted(), 0);

  run(transport->setNetworkReachable(true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 1; }));
  EXPECT_EQ(peer->accepted(), 1);
  EXPECT_EQ(peer->recordTypes(), std::vector<std::string>{"INITIALISE"});
  EXPECT_EQ(peer->status().at("clients").at(0).at("userAgent"), "iPhone with iOS 16.2");
  const auto headers = onActor([t = transport] { return t->headers(); });
  ASSERT_EQ(headers.size(), 1U);
  EXPECT_EQ(headers[0].first, "User-Agent");

  run(transport->setNetworkReachable(true));
  EXPECT_EQ(capture.count("ignoring setNetworkReachable: true because reachability is already true"), 1U);
  EXPECT_EQ(peer->accepted(), 1);
  EXPECT_EQ(countEvents(*log, "initialise"), 1U);
  platform::Device::current().reset();
}

TEST_F(TransportTest, ReachabilityFalseThenTrueReplacesTheSocketWithoutDuplicates) {
  connect();
  run(transport->setNetworkReachable(false));
  EXPECT_EQ(peer->openClients(), 1);  // a report of no network leaves the socket alone

  run(transport->setNetworkReachable(true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  EXPECT_EQ(peer->accepted(), 2);
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->openClients() == 1; }));
  EXPECT_EQ(peer->status().at("clients").at(0).at("closeCode"), 1000);

  peer->send(R"({"type":"PROBE"})");
  ASSERT_TRUE(waitForEvent(R"(aed [{"type":"PROBE"}])"));
  EXPECT_EQ(countEvents(*log, R"(gateway [{"type":"PROBE"}])"), 1U);
  EXPECT_EQ(countEvents(*log, "initialise"), 2U);
}

TEST_F(TransportTest, FramesEveryReceivedTextAndRunsTheThreeStagesInOrder) {
  connect();
  log->clear();
  const std::vector<std::pair<std::string, std::string>> frames{
      {R"({"a":1})", R"([{"a":1}])"},
      {"", "[]"},
      {R"([{"a":2}])", R"([{"a":2}])"},
      {R"([{"a":3})", R"([{"a":3})"},
      {R"( {"a":4} )", R"([ {"a":4} ])"},
      {"[\u0301{}", "[[\u0301{}]"},
  };
  std::vector<std::string> expected;
  for (const auto& [received, framed] : frames) {
    peer->send(received);
    for (const char* stage : {"gateway ", "communication ", "aed "}) expected.push_back(stage + framed);
  }
  peer->send("END");
  ASSERT_TRUE(waitForEvent("aed [END]"));
  auto events = log->events();
  events.resize(events.size() - 3);
  EXPECT_EQ(events, expected);
}

TEST_F(TransportTest, SendsLongRecordsAsPartsOfFiveHundredCharacters) {
  connect();
  const Communication longRecord = offerOfCharacters(1001);
  const std::string longText = longRecord.encode();
  ASSERT_EQ(KorveliOS::graphemes::count(longText), 1001U);
  run(transport->sendMessage(longRecord));
  // INITIALISE, three parts, and the record that the gateway joined from them.
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->records().size() == 5; }));
  const auto records = peer->records();
  std::string joined;
  const std::vector<std::size_t> sizes{500, 500, 1};
  for (std::int64_t i = 0; i < 3; ++i) {
    const json& part = records[static_cast<std::size_t>(i + 1)];
    EXPECT_EQ(part.at("type"), "MULTIPART");
    EXPECT_EQ(part.at("multipartID"), i + 1);
    EXPECT_EQ(part.at("finalMultipartID"), 3);
    const auto content = part.at("content").get<std::string>();
    EXPECT_EQ(KorveliOS::graphemes::count(content), sizes[static_cast<std::size_t>(i)]);
    joined += content;
  }
  EXPECT_EQ(joined, longText);
  EXPECT_EQ(records[4].at("sdp"), *longRecord.sdp);

  const Communication record700 = offerOfCharacters(700);
  ASSERT_EQ(KorveliOS::graphemes::count(record700.encode()), 700U);
  ASSERT_GT(record700.encode().size(), 700U);
  run(transport->sendMessage(record700));
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->records().size() == 6; }));
  EXPECT_EQ(peer->records().back().at("sdp"), *record700.sdp);
}

TEST_F(TransportTest, ReassemblesReceivedPartsInAnyOrderOnce) {
  connect();
  const std::vector<std::vector<int>> orders{{1, 2, 3}, {2, 1, 3}, {3, 1, 2}};
  for (std::size_t index = 0; index < orders.size(); ++index) {
    const std::string message = R"([{"type":"TOPIC_MESSAGE","message":"order )" + std::to_string(index) +
                                " \u00e9\u00e9\u00e9 " + std::string(40, 'x') + R"("}])";
    const auto pieces = KorveliOS::graphemes::split(message, (KorveliOS::graphemes::count(message) + 2) / 3);
    ASSERT_EQ(pieces.size(), 3U);
    if (index == 2) peer->send(partFrame(2, 2, "stale"));  // a part whose message never completes
    for (const int number : orders[index]) peer->send(partFrame(number, 3, pieces[static_cast<std::size_t>(number - 1)]));
    ASSERT_TRUE(waitForEvent("aed " + message)) << index;
  }
  peer->send("END");
  ASSERT_TRUE(waitForEvent("aed [END]"));
  for (std::size_t index = 0; index < orders.size(); ++index) {
    EXPECT_EQ(eventsStartingWith(*log, R"(communication [{"type":"TOPIC_MESSAGE","message":"order )" +
                                           std::to_string(index))
                  .size(),
              1U);
  }
  EXPECT_EQ(onActor([t = transport] { return t->bufferedParts(); }), 0U);
}

TEST_F(TransportTest, ACloseWithNormalClosureByTheGatewayIsATransportFailure) {
  connect();
  peer->closeWith(1000);
  ASSERT_TRUE(waitForEvent("transportFailed"));
  EXPECT_FALSE(reconnecting());
  EXPECT_EQ(onActor([t = transport] { return t->websocket()->qorts(); }), nullptr);
  EXPECT_TRUE(eventsStartingWith(*log, "session.willRetryConnection").empty());
  EXPECT_EQ(sendFailure(transport), "notConnectedToSocket");
}

TEST_F(TransportTest, AnyOtherCloseStartsTheReconnectionSchedule) {
  connect();
  peer->closeWith(1001);
  ASSERT_TRUE(waitForEvent("session.willRetryConnection 1 0.500000"));
  EXPECT_TRUE(reconnecting());
  advancePast(500ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  ASSERT_TRUE(waitForEvent("session.didReestablishConnection"));
  EXPECT_EQ(countEvents(*log, "transportFailed"), 0U);
}

TEST_F(TransportTest, ItsOwnCloseEndsTheConnectionQuietly) {
  connect();
  platform::LogCapture capture;
  run(transport->close());
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** CLOSE"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return peer->openClients() == 0; }));
  EXPECT_EQ(peer->status().at("clients").at(0).at("closeCode"), 1000);
  EXPECT_FALSE(reconnecting());
  EXPECT_EQ(countEvents(*log, "transportFailed"), 0U);
  EXPECT_EQ(sendFailure(transport), "notConnectedToSocket");
  onActor([t = transport] { t->reset(); });
  EXPECT_EQ(sendFailure(transport), "nilWebSocket");
}

TEST_F(TransportTest, PostsTheConnectionStatusOfEveryReportedEvent) {
  std::mutex mutex;
  std::vector<bool> statuses;
  auto observation = platform::NotificationCenter::defaultCenter().addObserver(
      "isWebSocketActive", [&](const platform::Notification& notification) {
        std::lock_guard lock(mutex);
        statuses.push_back(notification.boolValue("connectionStatus").value_or(false));
      });
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return statuses;
  };
  connect();
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen().size() == 1; }));
  peer->drop();
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen().size() == 2; }));
  advancePast(500ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));
}

TEST_F(TransportTest, SendsOnlyThroughAConnectedSocket) {
  EXPECT_EQ(sendFailure(transport), "nilWebSocket");
  connect();
  EXPECT_EQ(sendFailure(transport), "none");
  peer->drop();
  ASSERT_TRUE(testsupport::waitUntil([&] { return reconnecting(); }));
  EXPECT_EQ(sendFailure(transport), "notConnectedToSocket");
}

TEST_F(TransportTest, RefusesTextsThatAreNotGatewayURLs) {
  platform::LogCapture capture;
  EXPECT_THROW(
      {
        try {
          run(transport->open("not a url", false));
        } catch (const ZIVClientError& error) {
          EXPECT_EQ(error.code(), ZIVClientErrors::nilTransportURL);
          throw;
        }
      },
      ZIVClientError);
  EXPECT_EQ(onActor([t = transport] { return t->requestURL(); }), std::nullopt);
  EXPECT_FALSE(capture.contains("Created URLRequest"));
  // The session's start failed: it hears of it and may start again.
  EXPECT_EQ(countEvents(*log, "transportFailed"), 1U);

  run(transport->setNetworkReachable(true));
  run(transport->open("FTP://127.0.0.1/x", false));  // a URL, but not one the connection can use
  EXPECT_EQ(countEvents(*log, "transportFailed"), 2U);
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** CLOSE"));
  const auto errors = capture.entries(" - GatewayMessageTransport");
  const auto failure = std::find_if(errors.begin(), errors.end(), [](const platform::LogEntry& entry) {
    return entry.level == platform::LogLevel::error;
  });
  ASSERT_NE(failure, errors.end());
  EXPECT_EQ(failure->message, KorveliOS::componentLabel("GatewayMessageTransport") + " - 1111");
  EXPECT_EQ(failure->metadata.at("localizedDescriptionKey"), "Invalid websocket URL: FTP://127.0.0.1/x");
  EXPECT_EQ(onActor([t = transport] { return t->websocket(); }), nullptr);
}

TEST_F(TransportTest, AFailedFirstConnectIsAFailedStartAndALaterOneRetries) {
  startPeer();
  peer->refuse(1);
  run(transport->setNetworkReachable(true));
  EXPECT_ANY_THROW(run(transport->open(peer->url(), false)));
  EXPECT_EQ(countEvents(*log, "transportFailed"), 1U);

  // The same when the opening waited for the network.
  peer->refuse(1);
  platform::LogCapture capture;
  run(transport->setNetworkReachable(false));
  run(transport->open(peer->url(), false));
  run(transport->setNetworkReachable(true));
  EXPECT_EQ(countEvents(*log, "transportFailed"), 2U);
  EXPECT_TRUE(capture.contains("The WebSocket could not be opened: upgradeRefused"));

  // Once a socket has opened, a failed reopening retries on the schedule instead.
  connect();
  run(transport->setNetworkReachable(false));
  peer->refuse(1);
  run(transport->setNetworkReachable(true));
  ASSERT_TRUE(waitForEvent("session.willRetryConnection 1 0.500000"));
  advancePast(500ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  EXPECT_EQ(countEvents(*log, "transportFailed"), 2U);
}

TEST_F(TransportTest, LogsRecordTypesAndLengthsAtInfoAndWholeTextsOnlyAtTrace) {
  const Communication dtmf{.type = "DTMF", .callId = "c1", .code = "1234"};
  {
    platform::LogCapture capture;
    connect();
    run(transport->sendMessage(dtmf));
    const auto lines = capture.messages(" - GatewayMessageTransport");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "***WEBSOCKET*** SEND: DTMF (" + std::to_string(dtmf.encode().size()) + " bytes)"),
              lines.end());
    EXPECT_TRUE(capture.contains("***WEBSOCKET*** RECEIVED: INITIALISATION_SUCCESS (53 bytes)"));
    EXPECT_FALSE(capture.contains("1234"));
    EXPECT_FALSE(capture.contains("swift-version"));
  }
  TearDown();
  KorveliOS::setComponentLogLevel(platform::LogLevel::trace);
  makeTransport();
  KorveliOS::setComponentLogLevel(platform::LogLevel::info);
  platform::LogCapture capture;
  connect();
  run(transport->sendMessage(dtmf));
  EXPECT_TRUE(capture.contains(R"(***WEBSOCKET*** SEND: {"type":"DTMF")"));
  EXPECT_TRUE(capture.contains(R"(***WEBSOCKET*** RECEIVED: [{"type":"INITIALISATION_SUCCESS")"));
  EXPECT_FALSE(capture.contains("1234"));
}

TEST_F(TransportTest, AcceptAnyCertificateAppliesFromTheNextSocketOn) {
  using QORTransportServices::CertificateVerification;
  connect();
  platform::LogCapture capture;
  transport->acceptAnyCertificate(true);
  EXPECT_TRUE(capture.contains("***WEBSOCKET*** NTWK acceptAnyCertificate: true"));
  auto verification = [&] {
    return onActor([t = transport] { return t->websocket()->config()->certificateVerification; });
  };
  EXPECT_EQ(verification(), CertificateVerification::fullVerification);
  run(transport->setNetworkReachable(false));
  run(transport->setNetworkReachable(true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return registrations() == 2; }));
  EXPECT_EQ(verification(), CertificateVerification::none);
}

}  // namespace
}  // namespace connectiontest
