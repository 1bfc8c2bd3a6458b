/*
 * Tests the handler's outbound operations, the keeping of an answer and ICE candidates while the
 * socket is down, registration with its capabilities resend, and the lifecycle on unregister and
 * transport failure. A table of outbound operations, each with its expected JSON record and
 * failure log line, drives two loops: one checks the record sent from the transport actor, the
 * other checks the error line under each of three failure modes. The kept-answer tests set the
 * fake transport's socket state and answer mark, then read back callId, callSDP and iceCandidates
 * from the handler. Each test builds its own harness and creates its LogCapture before the action
 * whose lines it counts.
 */
#include "protocol/GatewayProtocolHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/LogText.h>
#include <platform/MainActor.h>

#include "support/ProtocolFakes.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::FakeTransport;
using testsupport::kitError;
using testsupport::ProtocolHarness;
using AnswerState = GatewayMessageTransport::InboundAnswerState;
using Socket = FakeTransport::Socket;

// Suffix that LogCapture filters on, so only lines written under the handler's label are compared.
constexpr std::string_view kLabel = " - GatewayProtocolHandler";

// The kit hashes on its executor threads. The crypto library's clean-up at exit must come after
// those threads have ended, so it is set up here, on the main thread, before any executor exists.
const bool cryptoReadyBeforeExecutors = !platform::sha256Hex("").empty();

// Error level only, so informational lines the handler may write do not disturb the comparisons.
std::vector<std::string> errorLines(const platform::LogCapture& capture) {
  return capture.messages(platform::LogLevel::error, kLabel);
}

// Every level, for tests that expect the handler to write nothing at all or exactly one line.
std::vector<std::string> handlerLines(const platform::LogCapture& capture) { return capture.messages(kLabel); }

std::vector<std::string> sentTypes(const FakeTransport& transport) {
  std::vector<std::string> types;
  for (const auto& record : transport.sent()) types.push_back(record.value("type", "<none>"));
  return types;
}

// Defaults of index 0 and mid "audio" match iceRecord's defaults, so a candidate built with only a
// line compares equal to a record built with only a call and line.
RTCIceCandidate candidate(std::string line, std::int32_t index = 0, std::string mid = "audio") {
  RTCIceCandidate value;
  value.sdp = std::move(line);
  value.sdpMLineIndex = index;
  value.sdpMid = std::move(mid);
  return value;
}

// The index is passed as text because the expected record carries sdpMLineIndex as a string; a
// candidate with index 1 gives "1", as in the ice candidate entry of the table.
json iceRecord(const std::string& callId, const std::string& line, const std::string& index = "0",
               const std::string& mid = "audio") {
  return json{{"type", "ICE_CANDIDATE"}, {"callId", callId}, {"candidate", line}, {"sdpMLineIndex", index}, {"sdpMid", mid}};
}

using testsupport::WithDevice;

// --- Every outbound operation: its record, and its log line when the send fails.

enum class OnFailure { fixedText, silent, deleteTopicText };

// One row of the outbound table: the call to make, the exact record expected on success, and how a
// failed send is expected to be logged.
struct Outbound {
  const char* name;
  std::function<asio::awaitable<void>(GatewayProtocolHandler&)> operation;
  const char* record;
  OnFailure onFailure;
  // Prefix to which the error's description is appended; the DTMF row leaves it empty, so its
  // failure line is the description alone, for example "nilWebSocket".
  const char* fixedText = "";
  bool keptWhenNotConnected = false;  // the answer and the candidate keep themselves instead of logging
};

// Built once on first call and shared by both outbound loops and the without-transport test. The
// createTopic rows show that a zero expiry leaves the timeout field out, while -1 and 30 are sent
// as given. Disconnecting while keeping the topic sends the same UNSUBSCRIBE record as
// unsubscribing, and deleting sends DELETE_TOPIC instead.
const std::vector<Outbound>& outboundOperations() {
  static const std::vector<Outbound> operations = {
      {"connect",
       [](GatewayProtocolHandler& h) -> asio::awaitable<void> { co_await h.connect("call-1", "sip:bob@example.net"); },
       R"({"type":"CONNECT","callId":"call-1","remoteAddress":"sip:bob@example.net"})", OnFailure::fixedText,
       "There was an error sending CONNECT message - Error: "},
      {"connect with an empty address",
       [](GatewayProtocolHandler& h) -> asio::awaitable<void> { co_await h.connect("call-1", ""); },
       R"({"type":"CONNECT","callId":"call-1","remoteAddress":""})", OnFailure::fixedText,
       "There was an error sending CONNECT message - Error: "},
      {"offer", [](GatewayProtocolHandler& h) { return h.offer("call-1", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"); },
       R"({"type":"OFFER","callId":"call-1","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})", OnFailure::fixedText,
       "There was an error sending OFFER message - Error: "},
      {"answer", [](GatewayProtocolHandler& h) { return h.answerCall("call-1", "v=0 answer"); },
       R"({"type":"ANSWER","callId":"call-1","sdp":"v=0 answer"})", OnFailure::fixedText,
       "There was an error sending ANSWER message - Error: ", true},
      {"dtmf", [](GatewayProtocolHandler& h) { return h.sendDTMFCode("12#", "call-1"); },
       R"({"type":"DTMF","callId":"call-1","code":"12#"})", OnFailure::fixedText, ""},
      {"hang up", [](GatewayProtocolHandler& h) { return h.hangUpCall("call-1"); },
       R"({"type":"END","callId":"call-1"})", OnFailure::fixedText, "There was an error sending HANGUP message - Error: "},
      {"ringing", [](GatewayProtocolHandler& h) { return h.sendRingingForCall("call-1"); },
       R"({"type":"RINGING","callId":"call-1"})", OnFailure::fixedText,
       "There was an error sending RINGING message - Error: "},
      {"acknowledge", [](GatewayProtocolHandler& h) { return h.acknowledgeEstablishedCall("call-1"); },
       R"({"type":"OK","callId":"call-1"})", OnFailure::fixedText, "There was an error sending ACK message - Error: "},
      {"error",
       [](GatewayProtocolHandler& h) {
         // The reason phrase goes into reasonPhrase unchanged, colons and spaces included.
         return h.sendErrorForCall("call-1", "NOTFOUND", "Received ANSWER for unknown call with call ID:call-1");
       },
       R"({"type":"ERROR","callId":"call-1","errorType":"NOTFOUND","reasonPhrase":"Received ANSWER for unknown call with call ID:call-1"})",
       OnFailure::fixedText, "There was an error sending ERROR message - Error: "},
      {"ice candidate",
       [](GatewayProtocolHandler& h) {
         // Index 1 and mid "video" make the record show the index turned into the string "1" and
         // the mid copied as is.
         return h.sendICECandidate("call-1", candidate("candidate:1 1 UDP 2122 192.0.2.1 5000 typ host", 1, "video"));
       },
       R"({"type":"ICE_CANDIDATE","callId":"call-1","candidate":"candidate:1 1 UDP 2122 192.0.2.1 5000 typ host","sdpMLineIndex":"1","sdpMid":"video"})",
       OnFailure::fixedText, "There was an error sending ICE Candidate message - Error: ", true},
      {"create topic", [](GatewayProtocolHandler& h) { return h.createTopic("weather", 0); },
       R"({"type":"CREATE_TOPIC","topic":"weather"})", OnFailure::silent},
      {"create topic expiring -1", [](GatewayProtocolHandler& h) { return h.createTopic("weather", -1); },
       R"({"type":"CREATE_TOPIC","topic":"weather","timeout":-1})", OnFailure::silent},
      {"create topic expiring 30", [](GatewayProtocolHandler& h) { return h.createTopic("weather", 30); },
       R"({"type":"CREATE_TOPIC","topic":"weather","timeout":30})", OnFailure::silent},
      {"subscribe", [](GatewayProtocolHandler& h) { return h.subscribeToTopic("weather"); },
       R"({"type":"SUBSCRIBE","topic":"weather"})", OnFailure::fixedText,
       "There was an error sending Subscribe to topic - Error: "},
      {"get all topic data", [](GatewayProtocolHandler& h) { return h.getAllTopicDataFromTopic("weather"); },
       R"({"type":"GET_ALL_TOPIC_DATA","topic":"weather"})", OnFailure::fixedText,
       "There was an error sending get All Topic Data - Error: "},
      {"unsubscribe", [](GatewayProtocolHandler& h) { return h.unsubscribeFromTopic("weather"); },
       R"({"type":"UNSUBSCRIBE","topic":"weather"})", OnFailure::fixedText,
       "There was an error sending Unsubscribe from topic - Error: "},
      {"disconnect keeping the topic", [](GatewayProtocolHandler& h) { return h.disconnectFromTopic("weather", false); },
       R"({"type":"UNSUBSCRIBE","topic":"weather"})", OnFailure::fixedText,
       "There was an error sending Unsubscribe from topic - Error: "},
      {"disconnect deleting the topic", [](GatewayProtocolHandler& h) { return h.disconnectFromTopic("weather", true); },
       R"({"type":"DELETE_TOPIC","topic":"weather"})", OnFailure::deleteTopicText},
      {"publish", [](GatewayProtocolHandler& h) { return h.submitDataToTopic("weather", "wind", "12 kn"); },
       R"({"type":"PUBLISH","topic":"weather","key":"wind","value":"12 kn"})", OnFailure::fixedText,
       "There was an error sending AED DATA - Error: "},
      {"unpublish", [](GatewayProtocolHandler& h) { return h.deleteDataFromTopic("weather", "wind"); },
       R"({"type":"UNPUBLISH","topic":"weather","key":"wind"})", OnFailure::fixedText,
       "There was an error sending AED DATA - Error: "},
      {"send message", [](GatewayProtocolHandler& h) { return h.sendMessageToTopic("weather", ""); },
       R"({"type":"SEND_MESSAGE","topic":"weather","message":""})", OnFailure::silent},
  };
  return operations;
}

// Builds the expected error lines for one operation and failure. For example, the offer under a
// missing socket gives "There was an error sending OFFER message - Error: nilWebSocket", and a
// delete under a socket that is not connected gives serializationErrorcaughtError("We are not
// connected to the WebSocket").
std::vector<std::string> expectedFailureLines(const Outbound& operation, const std::string& description,
                                              const std::string& readableText) {
  switch (operation.onFailure) {
    case OnFailure::fixedText: return {operation.fixedText + description};
    case OnFailure::silent: return {};
    case OnFailure::deleteTopicText: return {"serializationErrorcaughtError(\"" + readableText + "\")"};
  }
  // Reached only if onFailure holds a value outside the three enumerators.
  return {};
}

// Run from the main actor: each operation moves onto the transport actor by itself.
TEST(GatewayProtocolHandlerOutbound, EachOperationSendsExactlyItsRecordFromTheTransportActor) {
  // A fresh capture and harness per operation, so records and lines of one row never reach the
  // next.
  for (const auto& operation : outboundOperations()) {
    SCOPED_TRACE(operation.name);
    platform::LogCapture capture;
    ProtocolHarness harness;
    // Started from the main actor; calledOffActor staying false expects every operation to reach
    // the transport only from the transport actor.
    testsupport::runOn(platform::MainActor::shared().executor(), operation.operation(*harness.handler));
    EXPECT_EQ(harness.transport->sent(), std::vector<json>{json::parse(operation.record)});
    EXPECT_FALSE(harness.transport->calledOffActor());
    EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
  }
}

TEST(GatewayProtocolHandlerOutbound, AFailedSendWritesOneLineWithTheErrorsDescription) {
  struct Failure {
    Socket socket;
    std::exception_ptr error;  // when set, the send fails with it whatever the socket
    std::string description;
    std::string readableText;
  };
  // Three ways a send fails: no socket, a socket that is not connected, and a connected socket
  // whose send throws. The description is what a log line appends, and readableText is used only
  // by the delete-topic line.
  const std::vector<Failure> failures = {
      {Socket::none, nullptr, "nilWebSocket", "WebSocket is nil"},
      {Socket::notConnected, nullptr, "notConnectedToSocket", "We are not connected to the WebSocket"},
      {Socket::connected, std::make_exception_ptr(std::runtime_error("encoder failed")), "encoder failed",
       "encoder failed"},
  };
  for (const auto& operation : outboundOperations()) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(std::string(operation.name) + " / " + failure.description);
      platform::LogCapture capture;
      ProtocolHarness harness;
      harness.transport->setSocket(failure.socket);
      harness.transport->setSendError(failure.error);
      harness.run(operation.operation(*harness.handler));
      EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
      // The answer and the ICE candidate meeting a socket that is not connected are kept for a
      // later resend, so nothing is logged for them in that case alone.
      const bool kept = operation.keptWhenNotConnected && failure.socket == Socket::notConnected;
      EXPECT_EQ(errorLines(capture), kept ? std::vector<std::string>{}
                                          : expectedFailureLines(operation, failure.description, failure.readableText));
    }
  }
}

// After a transport failure that followed registration the handler has no transport for good.
TEST(GatewayProtocolHandlerOutbound, WithoutATransportNothingIsSentOrLogged) {
  ProtocolHarness harness;
  harness.registerHandler();
  harness.run(harness.handler->transportFailed());
  ASSERT_EQ(harness.handler->transport(), nullptr);
  platform::LogCapture capture;
  // Every table operation runs with no transport and is expected to send and log nothing.
  for (const auto& operation : outboundOperations()) harness.run(operation.operation(*harness.handler));
  // An invalid tone string is still rejected and logged with no transport, so the DTMF check is
  // expected to come before the transport is looked at.
  harness.run(harness.handler->sendDTMFCode("x", "call-1"));
  EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
  EXPECT_EQ(handlerLines(capture), std::vector<std::string>{"ERROR: DTMF is not Valid. Not sending Message"});
}

TEST(GatewayProtocolHandlerOutbound, DTMFTonesAreCheckedAfterTrimmingAndSentUnchanged) {
  // Tones are valid when, after trimming white space from both ends, only digits, '*', '#', ','
  // and A to D in either case remain; empty and all-white-space strings pass. Unicode white space
  // such as no-break space, em space, the line and paragraph separators and next line counts for
  // trimming, while inner white space, other letters, full-width digits, bytes that are not UTF-8
  // and an embedded NUL fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {" 12#* ", true},
      {"0123456789*#,ABCDabcd", true},
      {"abcd", true},
      {",", true},
      {"", true},
      {"   ", true},
      {"\t\r\n5\n", true},
      {"\u00a05\u2003", true},            // no-break space and em space are white space
      {"\u20285\u2029\u0085", true},       // line and paragraph separators, next line
      {"1 2", false},                      // inner white space
      {"12E", false},
      {"x", false},
      {"1-2", false},
      {"\xef\xbc\x91", false},             // a full-width digit one
      {"5\xff", false},                    // not UTF-8
      {std::string("5\0", 2), false},
  };
  for (const auto& [tones, valid] : cases) {
    // PrintToString shows control and non-ASCII bytes escaped, so a failing case can be told apart
    // in the trace.
    SCOPED_TRACE(::testing::PrintToString(tones));
    platform::LogCapture capture;
    ProtocolHarness harness;
    harness.run(harness.handler->sendDTMFCode(tones, "call-7"));
    if (valid) {
      // The record carries the tones exactly as given, untrimmed; " 12#* " is sent with its
      // spaces.
      EXPECT_EQ(harness.transport->sent(), std::vector<json>{json({{"type", "DTMF"}, {"callId", "call-7"}, {"code", tones}})});
      EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
    } else {
      EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
      EXPECT_EQ(errorLines(capture), std::vector<std::string>{"ERROR: DTMF is not Valid. Not sending Message"});
    }
  }
}

// Hanging up moves the mark from isAnswering to isEnding even though the END record itself fails
// to go out.
TEST(GatewayProtocolHandlerOutbound, HangUpMarksTheTransportEndingEvenWhenTheSendFails) {
  ProtocolHarness harness;
  harness.transport->setInboundAnswerState(AnswerState::isAnswering);
  harness.transport->setSocket(Socket::notConnected);
  harness.run(harness.handler->hangUpCall("call-1"));
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isEnding);
}

// --- The kept answer.

class KeptAnswer : public ::testing::Test {
 protected:
  // A socket that is not connected makes answerCall keep its call ID and SDP instead of logging,
  // which the tests below build on.
  void keepAnswer(const std::string& callId, const std::string& sdp) {
    harness.transport->setSocket(Socket::notConnected);
    harness.run(harness.handler->answerCall(callId, sdp));
  }
  void sendCandidate(const std::string& callId, const std::string& line) {
    harness.run(harness.handler->sendICECandidate(callId, candidate(line)));
  }
  // The SDP lines of the kept candidates in their kept order.
  std::vector<std::string> keptLines() const {
    std::vector<std::string> lines;
    for (const auto& kept : harness.handler->iceCandidates()) lines.push_back(kept.sdp);
    return lines;
  }

  platform::LogCapture capture;
  ProtocolHarness harness;
};

// With cookies on, the single reopen is expected to carry the handler's URL and true, and the mark
// goes from none to isAnswering.
TEST_F(KeptAnswer, AnAnswerThatMeetsASocketNotConnectedIsKeptAndTheTransportReopened) {
  harness.handler->setCookies(true);
  harness.transport->setInboundAnswerState(AnswerState::none);
  keepAnswer("call-1", "v=0 answer");
  EXPECT_EQ(harness.transport->opens(), (std::vector<std::pair<std::string, bool>>{{"wss://gateway.example/ws", true}}));
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isAnswering);
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(harness.handler->callSDP(), "v=0 answer");
  EXPECT_EQ(handlerLines(capture), std::vector<std::string>{});

  // An answer that goes out afterwards clears the mark and everything kept.
  sendCandidate("call-1", "c1");
  // A connected socket lets the same answer go out, which clears the mark, the kept call ID and
  // SDP, and the candidate kept just before.
  harness.transport->setSocket(Socket::connected);
  harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::none);
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.handler->callSDP(), "");
  EXPECT_EQ(keptLines(), std::vector<std::string>{});
}

// The second answer cannot reopen the transport: the kept answer of the first call is emptied, the
// isEnding mark set before is left as it is, and nothing is logged.
TEST_F(KeptAnswer, AFailedReopenEmptiesTheKeptAnswerAndLeavesTheMark) {
  keepAnswer("call-1", "v=0 first");
  harness.transport->setInboundAnswerState(AnswerState::isEnding);
  harness.transport->setOpenError(kitError(ZIVClientErrors::nilTransportURL));
  harness.run(harness.handler->answerCall("call-2", "v=0 second"));
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.handler->callSDP(), "");
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isEnding);
  EXPECT_EQ(handlerLines(capture), std::vector<std::string>{});
}

// A missing socket is not a reason to keep: the failure is logged, no reopen is tried and the mark
// stays none.
TEST_F(KeptAnswer, AnAnswerFailingOtherwiseIsLoggedAndKeepsNothing) {
  harness.transport->setSocket(Socket::none);
  harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.transport->opens().size(), 0U);
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::none);
  EXPECT_EQ(errorLines(capture), std::vector<std::string>{"There was an error sending ANSWER message - Error: nilWebSocket"});
}

// The candidate of call-2 is neither kept nor allowed to replace call-1 as the kept call ID.
TEST_F(KeptAnswer, CandidatesOfTheKeptCallAreKeptInOrderAndNeverRelabelIt) {
  keepAnswer("call-1", "v=0 answer");
  sendCandidate("call-1", "c1");
  sendCandidate("call-2", "other");  // another call's candidate is not kept under call-1
  sendCandidate("call-1", "c2");
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(harness.handler->callSDP(), "v=0 answer");
  EXPECT_EQ(keptLines(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(handlerLines(capture), std::vector<std::string>{});
}

// Without a kept answer, candidates under a socket that is not connected set the kept call ID; a
// candidate of a different call empties the list and starts it again with its own line.
TEST_F(KeptAnswer, WithoutAKeptAnswerCandidatesOfOneCallAreKeptAndANewCallStartsAfresh) {
  harness.transport->setSocket(Socket::notConnected);
  sendCandidate("call-1", "c1");
  sendCandidate("call-1", "c2");
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(keptLines(), (std::vector<std::string>{"c1", "c2"}));
  sendCandidate("call-2", "d1");
  EXPECT_EQ(harness.handler->callId(), "call-2");
  EXPECT_EQ(keptLines(), std::vector<std::string>{"d1"});
  // An answer kept for another call does not take those candidates along.
  keepAnswer("call-3", "v=0 three");
  EXPECT_EQ(harness.handler->callId(), "call-3");
  EXPECT_EQ(keptLines(), std::vector<std::string>{});
}

TEST_F(KeptAnswer, ACandidateThatGoesOutLeavesAKeptAnswerAlone) {
  keepAnswer("call-1", "v=0 answer");
  sendCandidate("call-1", "c1");
  // The candidate of call-2 goes out on the connected socket; the kept answer and candidate of
  // call-1 stay untouched.
  harness.transport->setSocket(Socket::connected);
  sendCandidate("call-2", "other");
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(harness.handler->callSDP(), "v=0 answer");
  EXPECT_EQ(keptLines(), std::vector<std::string>{"c1"});
}

TEST_F(KeptAnswer, ACandidateThatGoesOutWithoutAKeptAnswerEmptiesKeptCandidates) {
  harness.transport->setSocket(Socket::notConnected);
  sendCandidate("call-1", "c1");
  // Once a candidate of the kept call goes out with no kept answer, the candidates kept earlier
  // and the call ID are cleared.
  harness.transport->setSocket(Socket::connected);
  sendCandidate("call-1", "c2");
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(keptLines(), std::vector<std::string>{});
}

// Candidates made before their call's "OFFER" or "ANSWER" go out right after that record, in
// the order they came; once it is out they go at once. Another call's wait for its description
// holds back nothing of this one.
TEST(GatewayProtocolHandlerOutbound, CandidatesMadeBeforeTheirDescriptionFollowItsRecordInOrder) {
  struct Case {
    const char* type;
    std::function<asio::awaitable<void>(GatewayProtocolHandler&)> describe;
  };
  for (const auto& c : {Case{"OFFER", [](GatewayProtocolHandler& h) { return h.offer("call-1", "v=0 offer"); }},
                        Case{"ANSWER", [](GatewayProtocolHandler& h) { return h.answerCall("call-1", "v=0 answer"); }}}) {
    SCOPED_TRACE(c.type);
    platform::LogCapture capture;
    ProtocolHarness harness;
    // With the third argument true and no description yet for call-1, these two candidates send
    // nothing until the offer or answer goes out.
    harness.run(harness.handler->sendICECandidate("call-1", candidate("c1", 0, "audio"), true));
    harness.run(harness.handler->sendICECandidate("call-1", candidate("c2", 1, "video"), true));
    EXPECT_TRUE(harness.transport->sent().empty());
    harness.run(c.describe(*harness.handler));
    harness.run(harness.handler->sendICECandidate("call-1", candidate("c3", 0, "audio"), true));
    // Call-2 has no description yet, so its candidate is held back and is not among the five
    // records checked below.
    harness.run(harness.handler->sendICECandidate("call-2", candidate("other", 0, "audio"), true));
    harness.run(harness.handler->sendICECandidate("call-1", candidate("c4", 1, "video"), true));
    const std::vector<json> sent = harness.transport->sent();
    ASSERT_EQ(sentTypes(*harness.transport),
              (std::vector<std::string>{c.type, "ICE_CANDIDATE", "ICE_CANDIDATE", "ICE_CANDIDATE", "ICE_CANDIDATE"}));
    EXPECT_EQ(sent[1], iceRecord("call-1", "c1", "0", "audio"));
    EXPECT_EQ(sent[2], iceRecord("call-1", "c2", "1", "video"));
    EXPECT_EQ(sent[3], iceRecord("call-1", "c3", "0", "audio"));
    EXPECT_EQ(sent[4], iceRecord("call-1", "c4", "1", "video"));
    EXPECT_EQ(errorLines(capture), std::vector<std::string>{});
  }
}

// A missing socket is a failure that is not kept, so the answer and candidate already kept for
// call-1 are dropped and the error is logged.
TEST_F(KeptAnswer, ACandidateFailingOtherwiseEmptiesTheKeptAnswerAndIsLogged) {
  keepAnswer("call-1", "v=0 answer");
  sendCandidate("call-1", "c1");
  harness.transport->setSocket(Socket::none);
  sendCandidate("call-1", "c2");
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.handler->callSDP(), "");
  EXPECT_EQ(keptLines(), std::vector<std::string>{});
  EXPECT_EQ(errorLines(capture),
            std::vector<std::string>{"There was an error sending ICE Candidate message - Error: nilWebSocket"});
}

// --- Registration.

TEST(GatewayProtocolHandlerRegistration, InitialiseSendsTheBareRecord) {
  ProtocolHarness harness;
  // The record has no field but its type, and it is reached from the main actor without calling
  // the transport off its actor.
  testsupport::runOn(platform::MainActor::shared().executor(), harness.handler->initialise());
  EXPECT_EQ(harness.transport->sent(), std::vector<json>{json::parse(R"({"type":"INITIALISE"})")});
  EXPECT_FALSE(harness.transport->calledOffActor());
}

TEST(GatewayProtocolHandlerRegistration, AFailedInitialiseThrowsTheSendErrorAfterOneLogLine) {
  platform::LogCapture capture;
  ProtocolHarness harness;
  harness.transport->setSocket(Socket::notConnected);
  // Only a ZIVClientError is caught; any other exception leaves the test with an error, and no
  // exception at all is reported by ADD_FAILURE.
  try {
    harness.run(harness.handler->initialise());
    ADD_FAILURE() << "initialise() did not throw";
  } catch (const ZIVClientError& error) {
    EXPECT_EQ(error.code(), ZIVClientErrors::notConnectedToSocket);
  }
  EXPECT_EQ(errorLines(capture),
            std::vector<std::string>{"There was an error sending INITIALISE message - Error: notConnectedToSocket"});
}

using GatewayProtocolHandlerCapabilities = WithDevice;

TEST_F(GatewayProtocolHandlerCapabilities, AFailedCapabilitiesSendIsLoggedAndNothingFollows) {
  platform::LogCapture capture;
  ProtocolHarness harness;
  harness.transport->setSocket(Socket::notConnected);
  // The answer is kept and the mark set to isAnswering; the failed capabilities send below must
  // leave both as they are and send no ANSWER.
  harness.run(harness.handler->answerCall("call-1", "v=0"));
  harness.run(harness.handler->sendCapabilities());
  EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
  EXPECT_EQ(errorLines(capture), std::vector<std::string>{"Error sendingCapabilities notConnectedToSocket"});
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isAnswering);
}

// Only a transport marked answering with a whole kept answer resends it.
TEST_F(GatewayProtocolHandlerCapabilities, ResendsOnlyAWholeKeptAnswerOfATransportMarkedAnswering) {
  // One case per mark, with or without a kept answer; only isAnswering together with a kept answer
  // may add the ANSWER record.
  struct Case {
    const char* name;
    AnswerState mark;
    bool keepAnswer;
    std::vector<std::string> expectedTypes;
  };
  const std::vector<Case> cases = {
      {"answering with an answer", AnswerState::isAnswering, true, {"CAPABILITIES", "ANSWER"}},
      {"answering without an answer", AnswerState::isAnswering, false, {"CAPABILITIES"}},
      {"ending with an answer", AnswerState::isEnding, true, {"CAPABILITIES"}},
      {"none with an answer", AnswerState::none, true, {"CAPABILITIES"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolHarness harness;
    // The answer is kept under a socket that is not connected, then the socket is brought back so
    // the resend can succeed.
    if (c.keepAnswer) {
      harness.transport->setSocket(Socket::notConnected);
      harness.run(harness.handler->answerCall("call-1", "v=0"));
      harness.transport->setSocket(Socket::connected);
    }
    // Set after keeping, so it overrides the isAnswering mark the kept answer left behind.
    harness.transport->setInboundAnswerState(c.mark);
    harness.run(harness.handler->sendCapabilities());
    EXPECT_EQ(sentTypes(*harness.transport), c.expectedTypes);
    ASSERT_FALSE(harness.transport->sent().empty());
    // The first record is always CAPABILITIES, and its user-agent is expected to join the platform
    // name with the fixed system version and machine identifier.
    EXPECT_EQ(harness.transport->sent().front()["user-agent"], "iOS 16.2 iPhone14,2");
  }
}

// The resumed inbound call: the answer meets a socket that is not connected, the socket is
// reopened, and after the next registration the answer and every kept candidate of its call go out.
TEST_F(GatewayProtocolHandlerCapabilities, AResumedAnswerGoesOutAfterTheNextRegistration) {
  platform::LogCapture capture;
  ProtocolHarness harness;
  harness.phone->addCall(std::make_shared<testsupport::FakeCall>("call-1", harness.log, ZIVClientCallStatus::setup));
  // The inbound offer on the state machine is what marks the transport isAnswering, without any
  // answer having gone out yet.
  harness.offerTypeMachine->transition(OfferType::inbound);
  harness.receive(R"([{"type":"OFFER","callId":"call-1","sdp":"v=0 offer","remoteParty":"alice"}])");
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isAnswering);

  harness.transport->setSocket(Socket::notConnected);
  harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
  harness.run(harness.handler->sendICECandidate("call-1", candidate("c1", 0, "audio")));
  // A stray candidate of call-9 is not kept under call-1 and must not appear in the records that
  // go out after registration.
  harness.run(harness.handler->sendICECandidate("call-9", candidate("stray", 0, "audio")));
  harness.run(harness.handler->sendICECandidate("call-1", candidate("c2", 1, "video")));
  // One reopen from the kept answer, with cookies off, so the flag is false.
  EXPECT_EQ(harness.transport->opens(), (std::vector<std::pair<std::string, bool>>{{"wss://gateway.example/ws", false}}));

  // The reopened socket opens: the transport awaits initialise(), the gateway accepts.
  harness.transport->setSocket(Socket::connected);
  // Cleared so that only records sent after the socket came back are counted.
  harness.transport->clearSent();
  harness.run(harness.handler->initialise());
  // Registration triggers CAPABILITIES, then the kept ANSWER and the kept candidates of call-1 in
  // the order they were made, and clears the mark and everything kept.
  harness.receive(R"([{"type":"INITIALISATION_SUCCESS","swift-version":7}])");

  const std::vector<json> sent = harness.transport->sent();
  ASSERT_EQ(sentTypes(*harness.transport),
            (std::vector<std::string>{"INITIALISE", "CAPABILITIES", "ANSWER", "ICE_CANDIDATE", "ICE_CANDIDATE"}));
  EXPECT_EQ(sent[2], json::parse(R"({"type":"ANSWER","callId":"call-1","sdp":"v=0 answer"})"));
  EXPECT_EQ(sent[3], iceRecord("call-1", "c1", "0", "audio"));
  EXPECT_EQ(sent[4], iceRecord("call-1", "c2", "1", "video"));
  EXPECT_TRUE(harness.handler->receivedRegisterSuccess());
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::none);
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.handler->callSDP(), "");
  EXPECT_TRUE(harness.handler->iceCandidates().empty());
  EXPECT_EQ(errorLines(capture), std::vector<std::string>{});

  // A later registration sends nothing again.
  harness.transport->clearSent();
  // Nothing is left kept, so the second registration sends only CAPABILITIES.
  harness.receive(R"([{"type":"INITIALISATION_SUCCESS","swift-version":7}])");
  EXPECT_EQ(sentTypes(*harness.transport), std::vector<std::string>{"CAPABILITIES"});
}

TEST_F(GatewayProtocolHandlerCapabilities, AResentAnswerThatMeetsTheSocketDownAgainKeepsItsCandidates) {
  ProtocolHarness harness;
  harness.transport->setSocket(Socket::notConnected);
  harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
  harness.run(harness.handler->sendICECandidate("call-1", candidate("c1")));
  harness.transport->setSocket(Socket::connected);
  // Only ANSWER records fail, so CAPABILITIES goes out while the resent answer meets the socket
  // down again.
  harness.transport->setSendErrorFor("ANSWER", kitError(ZIVClientErrors::notConnectedToSocket));
  harness.run(harness.handler->sendCapabilities());
  EXPECT_EQ(sentTypes(*harness.transport), std::vector<std::string>{"CAPABILITIES"});
  // The first reopen came from the original answer and the second from the failed resend; the call
  // ID and the one candidate stay kept.
  EXPECT_EQ(harness.transport->opens().size(), 2U);
  EXPECT_EQ(harness.handler->callId(), "call-1");
  EXPECT_EQ(harness.handler->iceCandidates().size(), 1U);

  harness.transport->setSendErrorFor("ANSWER", nullptr);
  harness.transport->clearSent();
  // With ANSWER records going out again, the next capabilities send delivers the answer and its
  // candidate and empties the kept list.
  harness.run(harness.handler->sendCapabilities());
  EXPECT_EQ(sentTypes(*harness.transport), (std::vector<std::string>{"CAPABILITIES", "ANSWER", "ICE_CANDIDATE"}));
  EXPECT_TRUE(harness.handler->iceCandidates().empty());
}

// A kept answer follows its call: once the call is hung up or ended by the gateway, a later
// inbound call's registration does not send it.
TEST_F(GatewayProtocolHandlerCapabilities, AKeptAnswerGoesWithItsCall) {
  for (const bool hungUp : {true, false}) {
    SCOPED_TRACE(hungUp ? "hung up" : "ended by the gateway");
    ProtocolHarness harness;
    harness.transport->setSocket(Socket::notConnected);
    harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
    harness.run(harness.handler->sendICECandidate("call-1", candidate("c1")));
    if (hungUp) {
      // Hanging up the kept call clears the kept answer and its candidates.
      harness.run(harness.handler->hangUpCall("call-1"));
    } else {
      // An END from the gateway for the kept call is expected to clear them in the same way.
      harness.receive(R"([{"type":"END","callId":"call-1"}])");
    }
    EXPECT_EQ(harness.handler->callId(), "");
    EXPECT_TRUE(harness.handler->iceCandidates().empty());
    // A later inbound call is being answered when the socket comes back.
    harness.phone->addCall(std::make_shared<testsupport::FakeCall>("call-2", harness.log, ZIVClientCallStatus::setup));
    harness.offerTypeMachine->transition(OfferType::inbound);
    harness.receive(R"([{"type":"OFFER","callId":"call-2","sdp":"v=0 offer","remoteParty":"alice"}])");
    EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isAnswering);
    harness.transport->setSocket(Socket::connected);
    harness.transport->clearSent();
    harness.run(harness.handler->sendCapabilities());
    // Although the new inbound call marks the transport isAnswering, nothing is kept, so no ANSWER
    // follows CAPABILITIES.
    EXPECT_EQ(sentTypes(*harness.transport), std::vector<std::string>{"CAPABILITIES"});
  }
}

TEST_F(GatewayProtocolHandlerCapabilities, CandidatesAndTheKeptAnswerOfOtherCalls) {
  ProtocolHarness harness;
  // Another call's candidate that fails for another reason leaves call-1's kept answer.
  harness.transport->setSocket(Socket::notConnected);
  harness.run(harness.handler->answerCall("call-1", "v=0 answer"));
  harness.transport->setSocket(Socket::connected);
  harness.transport->setSendErrorFor("ICE_CANDIDATE", kitError(ZIVClientErrors::nilWebSocket));
  // The call-2 candidate fails with a missing socket, which for another call leaves the kept
  // answer of call-1 in place.
  harness.run(harness.handler->sendICECandidate("call-2", candidate("other")));
  EXPECT_EQ(harness.handler->callId(), "call-1");
  harness.transport->setSendErrorFor("ICE_CANDIDATE", nullptr);
  harness.transport->setInboundAnswerState(AnswerState::isAnswering);
  harness.transport->clearSent();
  harness.run(harness.handler->sendCapabilities());
  // The kept answer of call-1 survived, so the resend adds exactly its ANSWER record.
  EXPECT_EQ(sentTypes(*harness.transport), (std::vector<std::string>{"CAPABILITIES", "ANSWER"}));

  // A candidate kept before its call's answer went out follows that answer.
  harness.transport->setSocket(Socket::notConnected);
  // A candidate of call-3 is kept under a socket that is not connected before call-3 has any
  // answer.
  harness.run(harness.handler->sendICECandidate("call-3", candidate("early")));
  harness.transport->setSocket(Socket::connected);
  harness.transport->clearSent();
  harness.run(harness.handler->answerCall("call-3", "v=0 answer 3"));
  const auto sent = harness.transport->sent();
  // The answer for call-3 goes out first, then the early candidate follows it, and the kept list
  // is empty afterwards.
  ASSERT_EQ(sentTypes(*harness.transport), (std::vector<std::string>{"ANSWER", "ICE_CANDIDATE"}));
  EXPECT_EQ(sent[1], iceRecord("call-3", "early"));
  EXPECT_TRUE(harness.handler->iceCandidates().empty());
}

// --- Ending the session and a failed transport.

TEST(GatewayProtocolHandlerLifecycle, ANewHandlerIsTheDelegateOfItsTransportAndKeepsNothing) {
  ProtocolHarness harness;
  // A new handler is its transport's delegate, holds that transport and the session, has the URL
  // it was made with, and starts with cookies off, no registration and empty call IDs.
  EXPECT_EQ(harness.transport->delegate().lock(), harness.handler);
  EXPECT_EQ(harness.handler->transport(), harness.transport);
  EXPECT_FALSE(harness.handler->receivedRegisterSuccess());
  EXPECT_EQ(harness.handler->urlString(), "wss://gateway.example/ws");
  EXPECT_FALSE(harness.handler->cookies());
  EXPECT_EQ(harness.handler->callId(), "");
  EXPECT_EQ(harness.handler->inboundCallID(), "");
  EXPECT_EQ(harness.handler->sessionDelegate().lock(), harness.session);
  // Creating a handler with a null transport is rejected with std::invalid_argument.
  EXPECT_THROW(GatewayProtocolHandler::create("wss://x", nullptr, {}), std::invalid_argument);
}

TEST(GatewayProtocolHandlerLifecycle, UnregisterTerminatesTheSessionThenClosesAndResetsTheTransport) {
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    ProtocolHarness harness;
    if (registered) harness.registerHandler();
    // Whether or not the handler was registered, the session is terminated first, then the
    // transport closed and reset; the transport object stays and nothing is sent.
    testsupport::runOn(platform::MainActor::shared().executor(), harness.handler->unregister());
    EXPECT_EQ(harness.log->events(),
              (std::vector<std::string>{"session.sessionTerminated", "transport.close", "transport.reset"}));
    EXPECT_FALSE(harness.handler->receivedRegisterSuccess());
    EXPECT_EQ(harness.handler->transport(), harness.transport);
    EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
    EXPECT_FALSE(harness.transport->calledOffActor());
  }
}

TEST(GatewayProtocolHandlerLifecycle, UnregisterWithoutASessionStillClosesAndResets) {
  ProtocolHarness harness;
  harness.registerHandler();
  harness.handler->setSessionDelegate({});
  harness.run(harness.handler->unregister());
  // With no session the termination step is skipped, but the transport is still closed and reset
  // and the flag cleared.
  EXPECT_EQ(harness.log->events(), (std::vector<std::string>{"transport.close", "transport.reset"}));
  EXPECT_FALSE(harness.handler->receivedRegisterSuccess());
}

TEST(GatewayProtocolHandlerLifecycle, UnregisterStopsWhenTheSessionFailsToTerminate) {
  platform::LogCapture capture;
  ProtocolHarness harness;
  harness.registerHandler();
  harness.session->setTerminateError(kitError(ZIVClientErrors::nilCall));
  // A failed termination stops unregister: the transport is neither closed nor reset, the flag
  // stays set and the error is logged once.
  harness.run(harness.handler->unregister());
  EXPECT_EQ(harness.log->events(), std::vector<std::string>{"session.sessionTerminated"});
  EXPECT_TRUE(harness.handler->receivedRegisterSuccess());
  EXPECT_EQ(errorLines(capture), std::vector<std::string>{"There was an error unregistering - Error: nilCall"});
}

TEST(GatewayProtocolHandlerLifecycle, TransportFailureBeforeRegistrationKeepsTheTransport) {
  ProtocolHarness harness;
  // Before registration the session is told the session failed to start, and the handler keeps its
  // transport.
  testsupport::runOn(platform::MainActor::shared().executor(), harness.handler->transportFailed());
  EXPECT_EQ(harness.log->events(), std::vector<std::string>{"session.sessionFailedToStart"});
  EXPECT_EQ(harness.handler->transport(), harness.transport);
  EXPECT_FALSE(harness.handler->receivedRegisterSuccess());

  harness.log->clear();
  // Without a session the same failure records no event and still keeps the transport.
  harness.handler->setSessionDelegate({});
  harness.run(harness.handler->transportFailed());
  EXPECT_EQ(harness.log->events(), std::vector<std::string>{});
  EXPECT_EQ(harness.handler->transport(), harness.transport);
}

TEST(GatewayProtocolHandlerLifecycle, TransportFailureAfterRegistrationLosesTheConnectionAndTheTransport) {
  for (const bool terminateFails : {false, true}) {
    SCOPED_TRACE(terminateFails ? "termination fails" : "termination succeeds");
    platform::LogCapture capture;
    ProtocolHarness harness;
    harness.registerHandler();
    if (terminateFails) harness.session->setTerminateError(kitError(ZIVClientErrors::nilCall));
    // After registration the session hears of the lost connection and is then terminated; even a
    // failed termination is not logged, and the transport is dropped.
    harness.run(harness.handler->transportFailed());
    EXPECT_EQ(harness.log->events(),
              (std::vector<std::string>{"session.sessionLostConnection", "session.sessionTerminated"}));
    EXPECT_FALSE(harness.handler->receivedRegisterSuccess());
    EXPECT_EQ(harness.handler->transport(), nullptr);
    EXPECT_EQ(handlerLines(capture), std::vector<std::string>{});

    // Without transport, unregister only clears the registration flag.
    harness.log->clear();
    harness.session->setTerminateError(nullptr);
    // With no transport left, unregister only terminates the session, with no close or reset
    // recorded.
    harness.run(harness.handler->unregister());
    EXPECT_EQ(harness.log->events(), std::vector<std::string>{"session.sessionTerminated"});
  }
}

}  // namespace
}  // namespace KorveliOS
