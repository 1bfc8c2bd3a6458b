/*
 * Drives GatewayProtocolHandler::receivedCommunication with JSON arrays of gateway records through
 * ProtocolHarness fakes, then compares the fakes' event log and the captured log lines. Most cases
 * append a complete CONNECT marker after the record under test. Seeing the marker's event last
 * shows that the stage went past that record instead of stopping. Groups cover the required-field
 * rule, decoding, ordering, call progress, offers, ICE candidates and call configuration.
 * Offer-type state is set through the harness before each receive.
 */
#include "protocol/GatewayProtocolHandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/LogText.h>
#include <platform/MainActor.h>

#include "support/ProtocolFakes.h"

namespace KorveliOS {
namespace {

using testsupport::FakeCall;
using testsupport::FakePhone;
using testsupport::kitError;
using testsupport::ProtocolHarness;
using AnswerState = GatewayMessageTransport::InboundAnswerState;
using Events = std::vector<std::string>;

// Suffix that selects this handler's lines in the log capture; errorLines() and infoLines() filter
// by it.
constexpr std::string_view kLabel = " - GatewayProtocolHandler";
// A complete "CONNECT": handled only when the stage has not stopped before it.
constexpr const char* kMarker = R"({"type":"CONNECT","callId":"after","remoteAddress":"sip:x"})";
// Event the fake phone logs when the kMarker CONNECT is handled.
constexpr const char* kMarkerEvent = "phone.createIncomingCall after";

class ReceivedCommunication : public ::testing::Test {
 protected:
  // From the main actor: the stage moves onto the transport actor by itself.
  void receive(const std::string& text) {
    // Blocks until the handler's whole stage has finished, so assertions that follow see every
    // event.
    testsupport::runOn(platform::MainActor::shared().executor(), harness.handler->receivedCommunication(text));
  }
  std::shared_ptr<FakeCall> addCall(const std::string& callId,
                                    ZIVClientCallStatus status = ZIVClientCallStatus::setup, bool hasDelegate = true) {
    auto call = std::make_shared<FakeCall>(callId, harness.log, status);
    call->setHasDelegate(hasDelegate);
    harness.phone->addCall(call);
    return call;
  }
  Events events() const { return harness.log->events(); }
  std::vector<std::string> errorLines() const { return capture.messages(platform::LogLevel::error, kLabel); }
  std::vector<std::string> infoLines() const { return capture.messages(platform::LogLevel::info, kLabel); }

  platform::LogCapture capture;
  ProtocolHarness harness;
};

// A record of a known type without one of its required fields stops the stage; a record without
// type, of another type, or that has nowhere to go is skipped.
TEST_F(ReceivedCommunication, SkipsOrStopsByTheRequiredFieldRule) {
  // stops is true when the record must end the stage, so the marker after it is never handled.
  struct Case {
    const char* record;
    bool stops;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ANSWER","sdp":"s"})", true},
      {R"({"type":"ANSWER","callId":"c1"})", true},
      {R"({"type":"CONNECT","callId":"c1"})", true},
      {R"({"type":"CONNECT","remoteAddress":"a"})", true},
      {R"({"type":"DISPLAYNAME","callId":"c1"})", true},
      {R"({"type":"DISPLAYNAME","displayName":"Bob"})", true},
      {R"({"type":"ERROR","errorType":"BUSY","reasonPhrase":"r"})", true},
      {R"({"type":"ERROR","callId":"c1","reasonPhrase":"r"})", true},
      {R"({"type":"ERROR","callId":"c1","errorType":"BUSY","reasonPhrase":null})", true},
      {R"({"type":"ESTABLISHED"})", true},
      {R"({"type":"OFFER","remoteParty":"p","callId":"c1"})", true},
      {R"({"type":"OFFER","sdp":"s","callId":"c1"})", true},
      {R"({"type":"OFFER","sdp":"s","remoteParty":"p"})", true},
      {R"({"type":"OFFER_REQUEST","remoteParty":"p"})", true},
      {R"({"type":"OFFER_REQUEST","callId":"c1"})", true},
      {R"({"type":"RINGING"})", true},
      {R"({"type":"ICE_CANDIDATE","candidate":"c","sdpMLineIndex":"0","sdpMid":"0"})", true},
      {R"({"type":"ICE_CANDIDATE","callId":"c1","sdpMLineIndex":"0","sdpMid":"0"})", true},
      {R"({"type":"ICE_CANDIDATE","callId":"c1","candidate":"c","sdpMid":"0"})", true},
      {R"({"type":"ICE_CANDIDATE","callId":"c1","candidate":"c","sdpMLineIndex":"0"})", true},
      {R"({"type":"CALL_CONFIG","iceServers":[]})", true},
      {R"({"type":"END"})", true},
      {R"({"type":"PROVISIONAL_RESPONSE","provisionalCallId":"c1","provisionalStatus":180})", true},
      {R"({"type":"PROVISIONAL_RESPONSE","provisionalReason":"r","provisionalStatus":180,"callId":"c1"})", true},
      {R"({"type":"PROVISIONAL_RESPONSE","provisionalReason":"r","provisionalCallId":"c1","provisionalStatus":null})",
       true},
      {R"({})", false},
      {R"({"type":null,"callId":"c1"})", false},
      {R"({"type":"answer","callId":"c1","sdp":"s"})", false},
      {R"({"type":"PING"})", false},
      {R"({"type":"TOPIC_DATA","topic":"t"})", false},
      {R"({"type":"OFFER","sdp":"s","remoteParty":"p","callId":"c1"})", false},  // offer type none
      {R"({"type":"CALL_CONFIG","callId":"c1"})", false},                        // offer type none
      {R"({"type":"ICE_CANDIDATE","callId":"gone","candidate":"c","sdpMLineIndex":"0","sdpMid":"0"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // A fresh harness per case keeps offer type, calls and kept configuration from leaking into
    // the next record.
    ProtocolHarness fresh;
    // Every candidate is answered with unknownCall, so a complete ICE_CANDIDATE, such as the one
    // for "gone", is skipped instead of stopping the stage.
    fresh.phone->setCandidateReply(FakePhone::CandidateReply::unknownCall);
    testsupport::runOn(platform::MainActor::shared().executor(),
                       fresh.handler->receivedCommunication(std::string("[") + c.record + "," + kMarker + "]"));
    const Events seen = fresh.log->events();
    // The marker must be the last event. Example: a CONNECT missing remoteAddress stops the stage,
    // leaves no marker event, and markerHandled becomes false.
    const bool markerHandled = !seen.empty() && seen.back() == kMarkerEvent;
    EXPECT_EQ(markerHandled, !c.stops);
  }
}

TEST_F(ReceivedCommunication, ATextThatDoesNotDecodeDropsEveryRecord) {
  // The first text holds a valid CONNECT but also an END whose callId is a number. The whole array
  // fails, so nothing from it is handled. A bare object, a non-record element, non-JSON, an empty
  // array and empty text are dropped too.
  for (const std::string text :
       {R"([{"type":"CONNECT","callId":"c1","remoteAddress":"a"},{"type":"END","callId":1}])", R"({"type":"END"})",
        R"([1])", "not json", "[]", ""}) {
    receive(text);
  }
  EXPECT_EQ(events(), Events{});
  // Dropping the text writes no line under this handler's label.
  EXPECT_EQ(capture.messages(kLabel), std::vector<std::string>{});
}

// Every type reaches its phone or call operation, in frame order, each awaited before the next.
TEST_F(ReceivedCommunication, EveryTypeReachesItsOperationInFrameOrder) {
  // Starting from outbound sends the OFFER through receivedOffer and processOffer and leaves the
  // offer type at hold.
  harness.offerTypeMachine->transition(OfferType::outbound);
  // An alerting call is needed for RINGING to transition it.
  addCall("c1", ZIVClientCallStatus::alerting);
  receive(R"([
    {"type":"CONNECT","callId":"c2","remoteAddress":"sip:carol"},
    {"type":"ANSWER","callId":"c1","sdp":"v=0 answer"},
    {"type":"DISPLAYNAME","callId":"c1","displayName":"Bob"},
    {"type":"RINGING","callId":"c1"},
    {"type":"ESTABLISHED","callId":"c1"},
    {"type":"ERROR","callId":"c1","errorType":"FAILED","reasonPhrase":""},
    {"type":"OFFER_REQUEST","callId":"c1","remoteParty":"alice"},
    {"type":"CALL_CONFIG","callId":"c1","iceServers":[{"username":"u","credential":"p","urls":["turn:t.example"]}]},
    {"type":"OFFER","callId":"c1","sdp":"v=0 offer","remoteParty":"alice"},
    {"type":"ICE_CANDIDATE","callId":"c1","candidate":"candidate:1","sdpMLineIndex":"2","sdpMid":"0"},
    {"type":"PROVISIONAL_RESPONSE","provisionalCallId":"c1","provisionalStatus":180,"provisionalReason":"Ringing"},
    {"type":"END","callId":"c1"}])");
  EXPECT_EQ(events(), (Events{
                          "phone.createIncomingCall c2",
                          "phone.receivedAnswer v=0 answer c1",
                          "call c1 remoteDisplayName Bob onMain=true",
                          "call c1 notifyRemoteDisplayNameChange Bob",
                          "call c1 transition ringing",
                          "call c1 transition inCall",
                          "phone.receivedErrorForCall c1 FAILED \"\"",
                          "phone.receivedOfferRequestForCall c1 alice",
                          "phone.receivedCallConfigForCall c1 [turn:t.example|u|p]",
                          "phone.receivedOffer v=0 offer c1 alice",
                          "phone.processOffer c1 processed v=0 offer",
                          "phone.receivedIceCandidateForCall c1 candidate:1 2 0",
                          "call c1 receivedRemoteICECandidate candidate:1 accepted 2 0",
                          "phone.receivedProvisionalResponseForCall c1 180 Ringing",
                          "phone.receivedEndForCall c1",
                      }));
  // overlapped() false shows that no phone operation began before the previous one returned.
  EXPECT_FALSE(harness.phone->overlapped());
  EXPECT_EQ(harness.offerTypeMachine->state(), OfferType::hold);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

TEST_F(ReceivedCommunication, WithoutPhoneRecordsAreSkippedAndEndStillForgetsItsKeptCall) {
  // With an inbound offer type, CALL_CONFIG is kept on the handler rather than forwarded, so it
  // produces no event.
  harness.offerTypeMachine->transition(OfferType::inbound);
  addCall("c1");
  receive(R"([{"type":"CALL_CONFIG","callId":"c1","iceServers":[{"urls":["turn:t"]}]}])");
  ASSERT_EQ(harness.handler->inboundCallID(), "c1");
  // Removing the phone makes each record below skip its phone or call operation.
  harness.handler->setCommunicationDelegate({});
  receive(R"([
    {"type":"ANSWER","callId":"c1","sdp":"s"},
    {"type":"CONNECT","callId":"c1","remoteAddress":"a"},
    {"type":"DISPLAYNAME","callId":"c1","displayName":"Bob"},
    {"type":"ERROR","callId":"c1","errorType":"BUSY","reasonPhrase":"r"},
    {"type":"ESTABLISHED","callId":"c1"},
    {"type":"OFFER_REQUEST","callId":"c1","remoteParty":"alice"},
    {"type":"RINGING","callId":"c1"},
    {"type":"ICE_CANDIDATE","callId":"c1","candidate":"c","sdpMLineIndex":"0","sdpMid":"0"},
    {"type":"OFFER","callId":"c1","sdp":"s","remoteParty":"alice"},
    {"type":"END","callId":"c1"},
    {"type":"PROVISIONAL_RESPONSE","provisionalCallId":"c1","provisionalStatus":183,"provisionalReason":"Progress"}])");
  EXPECT_EQ(events(), Events{});
  // END for the kept call still clears the kept call identifier and servers without a phone.
  EXPECT_EQ(harness.handler->inboundCallID(), "");
  EXPECT_TRUE(harness.handler->inboundServers().empty());
  // The inbound OFFER still marks the transport as answering and moves the offer type to hold,
  // though no phone receives it.
  EXPECT_EQ(harness.transport->inboundAnswerState(), AnswerState::isAnswering);
  EXPECT_EQ(harness.offerTypeMachine->state(), OfferType::hold);
  // The provisional response, last in the array, is still logged. This shows that the earlier
  // skipped records did not stop the stage.
  EXPECT_EQ(infoLines().back(), "Received Provisional Response 183 Progress c1");
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

TEST_F(ReceivedCommunication, AnOutgoingCallConfigWithoutPhoneStopsTheStage) {
  harness.offerTypeMachine->transition(OfferType::outbound);
  harness.handler->setCommunicationDelegate({});
  // An outbound CALL_CONFIG with no phone logs "delegate nil" and stops the stage. The provisional
  // response after it is therefore never logged.
  receive(R"([{"type":"CALL_CONFIG","callId":"c1"},
              {"type":"PROVISIONAL_RESPONSE","provisionalCallId":"c1","provisionalStatus":180,"provisionalReason":"r"}])");
  EXPECT_EQ(infoLines(), (std::vector<std::string>{"CALL_CONFIG received.", "CALL_CONFIG delegate nil"}));
}

TEST_F(ReceivedCommunication, ProvisionalResponsesAreLoggedWithOutsideTextEscapedAndForwardedUnchanged) {
  // The call identifier is read from provisionalCallId; callId is ignored.
  receive(R"([{"type":"PROVISIONAL_RESPONSE","provisionalCallId":"c\u001b1","provisionalStatus":100,
               "provisionalReason":"Trying\r\n","callId":"ignored"}])");
  // In the log line, control characters are escaped: CR and LF as \r and \n, and ESC as \x1B.
  EXPECT_EQ(infoLines(), std::vector<std::string>{"Received Provisional Response 100 Trying\\r\\n c\\x1B1"});
  // The phone receives the identifier and reason with their raw control characters.
  EXPECT_EQ(events(), Events{"phone.receivedProvisionalResponseForCall c\x1b" "1 100 Trying\r\n"});
}

// --- Call progress.

TEST_F(ReceivedCommunication, DisplayNameReachesTheFirstCallWithItsIdentifier) {
  // Two calls share "c1": only the first one receives the name.
  auto first = addCall("c1");
  auto second = addCall("c1");
  // A call without a delegate still gets its name set on main but gets no change notification.
  auto quiet = addCall("c2", ZIVClientCallStatus::setup, false);
  receive(R"([{"type":"DISPLAYNAME","callId":"c1","displayName":""},
              {"type":"DISPLAYNAME","callId":"nobody","displayName":"X"},
              {"type":"DISPLAYNAME","callId":"c2","displayName":"Quiet"}])");
  // An empty name is still delivered, and a callId matching no call produces no event.
  EXPECT_EQ(events(), (Events{"call c1 remoteDisplayName  onMain=true", "call c1 notifyRemoteDisplayNameChange ",
                              "call c2 remoteDisplayName Quiet onMain=true"}));
  EXPECT_EQ(quiet->remoteDisplayName(), "Quiet");
  EXPECT_EQ(second->remoteDisplayName(), "");
}

// RINGING transitions only an alerting call. c1 moves once and its second RINGING does nothing; c2
// is already ringing. ESTABLISHED transitions c1 each time. Unknown identifiers are ignored.
TEST_F(ReceivedCommunication, RingingMovesACallOnceAndEstablishedAlways) {
  addCall("c1", ZIVClientCallStatus::alerting);
  addCall("c2", ZIVClientCallStatus::ringing);
  receive(R"([{"type":"RINGING","callId":"c1"},{"type":"RINGING","callId":"c1"},{"type":"RINGING","callId":"c2"},
              {"type":"ESTABLISHED","callId":"c1"},{"type":"ESTABLISHED","callId":"c1"},
              {"type":"RINGING","callId":"nobody"},{"type":"ESTABLISHED","callId":"nobody"}])");
  EXPECT_EQ(events(),
            (Events{"call c1 transition ringing", "call c1 transition inCall", "call c1 transition inCall"}));
}

// --- Offers.

TEST_F(ReceivedCommunication, AnOfferGoesWhereTheOfferTypeSays) {
  struct Case {
    OfferType type;
    Events events;
    OfferType after;
    bool marksAnswering;
  };
  // The events expected when an OFFER goes through the phone, followed by the marker.
  const Events outboundEvents = {"phone.receivedOffer v=0 c1 alice", "phone.processOffer c1 processed v=0",
                                 kMarkerEvent};
  const std::vector<Case> cases = {
      {OfferType::none, {kMarkerEvent}, OfferType::none, false},
      {OfferType::outbound, outboundEvents, OfferType::hold, false},
      {OfferType::hold, outboundEvents, OfferType::resume, false},
      {OfferType::resume, outboundEvents, OfferType::hold, false},
      // No call configuration kept: the record's own call identifier.
      {OfferType::inbound,
       {"phone.receivedCallConfigForCall c1 []", "phone.receivedOffer v=0 c1 alice",
        "phone.processOffer c1 processed v=0", kMarkerEvent},
       OfferType::hold,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(describe(c.type)));
    ProtocolHarness fresh;
    fresh.phone->addCall(std::make_shared<FakeCall>("c1", fresh.log, ZIVClientCallStatus::setup));
    // A fresh harness starts at none, so it is not transitioned for that case.
    if (c.type != OfferType::none) fresh.offerTypeMachine->transition(c.type);
    testsupport::runOn(platform::MainActor::shared().executor(),
                       fresh.handler->receivedCommunication(
                           std::string(R"([{"type":"OFFER","callId":"c1","sdp":"v=0","remoteParty":"alice"},)") +
                           kMarker + "]"));
    EXPECT_EQ(fresh.log->events(), c.events);
    EXPECT_EQ(fresh.offerTypeMachine->state(), c.after);
    EXPECT_EQ(fresh.transport->inboundAnswerState() == AnswerState::isAnswering, c.marksAnswering);
  }
}

// The kept configuration for "A" wins over the OFFER's own callId "B", so the phone sees "A"
// throughout.
TEST_F(ReceivedCommunication, AnInboundOfferGoesUnderTheKeptCallConfiguration) {
  addCall("A");
  harness.offerTypeMachine->transition(OfferType::inbound);
  receive(R"([{"type":"CALL_CONFIG","callId":"A","iceServers":[{"username":"u","credential":"p","urls":["turn:t"]}]},
              {"type":"OFFER","callId":"B","sdp":"v=0","remoteParty":"alice"}])");
  EXPECT_EQ(events(), (Events{"phone.receivedCallConfigForCall A [turn:t|u|p]", "phone.receivedOffer v=0 A alice",
                              "phone.processOffer A processed v=0"}));
  EXPECT_EQ(harness.offerTypeMachine->state(), OfferType::hold);
  // The kept configuration served this offer and is gone.
  EXPECT_EQ(harness.handler->inboundCallID(), "");
}

TEST_F(ReceivedCommunication, AFailedOfferIsLoggedAndTheOfferTypeMovesAllTheSame) {
  // The phone fails every offer, so processOffer is never reached.
  harness.phone->setOfferError(kitError(ZIVClientErrors::nilCall));
  addCall("c1");
  harness.offerTypeMachine->transition(OfferType::hold);
  receive(R"([{"type":"OFFER","callId":"c1","sdp":"v=0","remoteParty":"alice"}])");
  // Even on failure, hold still moves to resume, and inbound below still moves to hold.
  EXPECT_EQ(harness.offerTypeMachine->state(), OfferType::resume);
  harness.offerTypeMachine->transition(OfferType::inbound);
  receive(R"([{"type":"OFFER","callId":"c1","sdp":"v=0","remoteParty":"alice"}])");
  EXPECT_EQ(harness.offerTypeMachine->state(), OfferType::hold);
  // The outbound-side failure logs only the error text. The inbound path logs it with its context
  // line.
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{
                "nilCall", "processInboundAnswer(sdp:remoteParty:callId:servers:) falied receiving offer - Error: nilCall"}));
  for (const auto& event : events()) EXPECT_EQ(event.find("processOffer"), std::string::npos) << event;
}

// The type alternates with each OFFER starting from outbound: hold, then resume, then hold.
TEST_F(ReceivedCommunication, SuccessiveOffersAlternateBetweenHoldAndResume) {
  addCall("c1");
  harness.offerTypeMachine->transition(OfferType::outbound);
  std::vector<OfferType> seen;
  for (int i = 0; i < 3; ++i) {
    receive(R"([{"type":"OFFER","callId":"c1","sdp":"v=0","remoteParty":"alice"}])");
    seen.push_back(harness.offerTypeMachine->state());
  }
  EXPECT_EQ(seen, (std::vector<OfferType>{OfferType::hold, OfferType::resume, OfferType::hold}));
}

// --- ICE candidates.

TEST_F(ReceivedCommunication, TheMediaLineIndexIsASignedDecimalOrZero) {
  // An accepted index is at most one leading sign followed by ASCII digits within int32 range;
  // leading zeros are allowed. Anything else gives 0: empty text, a bare sign, spaces, fractions,
  // hex, exponents, values outside int32, and other bytes. Example: "2147483648" is one past the
  // maximum, so it gives 0.
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"0", 0},   {"1", 1},       {"+2", 2},  {"-1", -1},       {"007", 7},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()}, {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"", 0},    {"+", 0},       {"-", 0},   {" 1", 0},        {"1 ", 0},
      {"1.0", 0}, {"0x1", 0},     {"a", 0},   {"2147483648", 0}, {"-2147483649", 0},
      {"99999999999999999999", 0}, {"+-1", 0}, {"1e2", 0},       {"\xd9\xa1", 0},
  };
  for (const auto& [text, index] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The log is cleared each round so that exactly one phone event is expected.
    harness.log->clear();
    // The record is built with nlohmann so that every text, including odd bytes, is placed as a
    // JSON string value.
    const nlohmann::json record = {{"type", "ICE_CANDIDATE"}, {"callId", "c1"}, {"candidate", "cand"},
                                   {"sdpMLineIndex", text}, {"sdpMid", "0"}};
    receive(nlohmann::json::array({record}).dump());
    // Each case, including a rejected index, still forwards the candidate, with the parsed or zero
    // index.
    EXPECT_EQ(events(), Events{"phone.receivedIceCandidateForCall c1 cand " + std::to_string(index) + " 0"});
  }
}

// The accepted candidate goes only to the first call with id "c1", with the index and sdpMid the
// phone returned.
TEST_F(ReceivedCommunication, AnAcceptedCandidateReachesTheFirstCallAsThePhoneReturnedIt) {
  addCall("c1");
  addCall("c1");
  // An identifier that matches no call still reaches the phone, with its empty sdpMid, but
  // produces no call event.
  receive(R"([{"type":"ICE_CANDIDATE","callId":"c1","candidate":"cand","sdpMLineIndex":"1","sdpMid":"audio"},
              {"type":"ICE_CANDIDATE","callId":"unknown-to-calls","candidate":"cand","sdpMLineIndex":"1","sdpMid":""}])");
  EXPECT_EQ(events(), (Events{"phone.receivedIceCandidateForCall c1 cand 1 audio",
                              "call c1 receivedRemoteICECandidate cand accepted 1 audio",
                              "phone.receivedIceCandidateForCall unknown-to-calls cand 1 "}));
}

TEST_F(ReceivedCommunication, ACandidateForACallNotInCallIsLoggedAndTheStageGoesOn) {
  addCall("c1");
  // The phone answers terminated, so an error line is logged and no call event follows.
  harness.phone->setCandidateReply(FakePhone::CandidateReply::terminated);
  receive(std::string(R"([{"type":"ICE_CANDIDATE","callId":"c1","candidate":"cand","sdpMLineIndex":"0","sdpMid":"0"},)") +
          kMarker + "]");
  // The marker event after the candidate shows the stage carried on.
  EXPECT_EQ(events(), (Events{"phone.receivedIceCandidateForCall c1 cand 0 0", kMarkerEvent}));
  EXPECT_EQ(errorLines(), std::vector<std::string>{"Call has been terminated so no need to set remote ICE candidate."});
}

// --- Call configuration.

TEST_F(ReceivedCommunication, CallConfigLogsEveryServerWithTheCredentialOnlyAsItsDigest) {
  addCall("c1");
  harness.offerTypeMachine->transition(OfferType::outbound);
  // The first entry's first URL contains ";", which splits it into two servers. An entry with no
  // urls adds no server. Empty URL pieces are dropped. The last URL carries a password in its user
  // part.
  receive(R"([{"type":"CALL_CONFIG","callId":"c1","iceServers":[
      {"username":"user","credential":"s3cret","urls":["turn:a.example;turn:b.example","stun:c.example"]},
      {"username":"u\n2"},
      {"urls":["","turn:\"d\";;"]},
      {"username":"eve","credential":"s3cret","urls":["turns:eve:url-pa55@e.example:443?transport=tcp"]}]}])");
  // A credential is logged only as its SHA-256 hex digest, and a missing credential is logged as
  // the digest of empty text.
  const std::string secretDigest = platform::sha256Hex("s3cret");
  const std::string emptyDigest = platform::sha256Hex("");
  const auto entries = capture.entries(kLabel);
  std::vector<std::pair<std::string, platform::LogMetadata>> logged;
  for (const auto& entry : entries) logged.emplace_back(entry.message, entry.metadata);
  const std::vector<std::pair<std::string, platform::LogMetadata>> expected = {
      {"CALL_CONFIG received.", {}},
      {"CALL_CONFIG", {{"username", "user"}, {"credential", "Optional(\"" + secretDigest + "\")"}}},
      {"CALL_CONFIG urls Optional(\"turn:a.example;turn:b.example\"))", {}},
      {"CALL_CONFIG urls Optional(\"stun:c.example\"))", {}},
      {"CALL_CONFIG", {{"username", "u\\n2"}, {"credential", "Optional(\"" + emptyDigest + "\")"}}},
      {"CALL_CONFIG", {{"username", ""}, {"credential", "Optional(\"" + emptyDigest + "\")"}}},
      {"CALL_CONFIG urls Optional(\"\"))", {}},
      {"CALL_CONFIG urls Optional(\"turn:\\\"d\\\";;\"))", {}},
      {"CALL_CONFIG", {{"username", "eve"}, {"credential", "Optional(\"" + secretDigest + "\")"}}},
      {"CALL_CONFIG urls Optional(\"turns:eve:<redacted>@e.example:443?transport=tcp\"))", {}},
      {"CALL_CONFIG delegate Optional(<FakePhone>)", {}},
  };
  EXPECT_EQ(logged, expected);
  // Neither the credential nor a password in a URL reaches any log line.
  for (const auto& entry : capture.entries()) {
    for (const std::string_view secret : {"s3cret", "url-pa55"}) {
      EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
      for (const auto& [key, value] : entry.metadata) EXPECT_EQ(value.find(secret), std::string::npos) << key;
    }
  }
  // One server per URL, empty pieces dropped, each with its entry's user name and credential.
  EXPECT_EQ(events(), Events{"phone.receivedCallConfigForCall c1 [turn:a.example|user|s3cret,"
                             "turn:b.example|user|s3cret,stun:c.example|user|s3cret,turn:\"d\"||,"
                             "turns:eve:url-pa55@e.example:443?transport=tcp|eve|s3cret]"});
}

TEST_F(ReceivedCommunication, AnInboundCallConfigIsKeptUntilItsOwnCallEnds) {
  // With an inbound offer type, each CALL_CONFIG replaces the kept one: "c2" overwrites "c1", and
  // neither reaches the phone.
  harness.offerTypeMachine->transition(OfferType::inbound);
  receive(R"([{"type":"CALL_CONFIG","callId":"c1","iceServers":[{"urls":["turn:one"]}]},
              {"type":"CALL_CONFIG","callId":"c2","iceServers":[{"urls":["turn:two"]}]}])");
  EXPECT_EQ(events(), Events{});
  EXPECT_EQ(harness.handler->inboundCallID(), "c2");
  EXPECT_EQ(testsupport::describeServers(harness.handler->inboundServers()), "[turn:two||]");

  // Offer types other than inbound and outbound drop the servers and keep what was kept.
  for (const OfferType other : {OfferType::hold, OfferType::resume}) {
    harness.offerTypeMachine->transition(other);
    // Under hold or resume the record's servers are discarded, and the kept "c2" configuration
    // stays.
    receive(R"([{"type":"CALL_CONFIG","callId":"c3","iceServers":[{"urls":["turn:three"]}]}])");
    EXPECT_EQ(harness.handler->inboundCallID(), "c2");
  }
  // END for a call other than the kept one leaves the kept configuration and its one server in
  // place.
  receive(R"([{"type":"END","callId":"c1"}])");
  EXPECT_EQ(harness.handler->inboundCallID(), "c2");
  EXPECT_EQ(harness.handler->inboundServers().size(), 1U);
  // END for the kept call clears its identifier and servers. Both ENDs still reach the phone.
  receive(R"([{"type":"END","callId":"c2"}])");
  EXPECT_EQ(harness.handler->inboundCallID(), "");
  EXPECT_TRUE(harness.handler->inboundServers().empty());
  EXPECT_EQ(events(), (Events{"phone.receivedEndForCall c1", "phone.receivedEndForCall c2"}));
}

}  // namespace
}  // namespace KorveliOS
