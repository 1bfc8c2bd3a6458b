/*
 * Checks what an established call does when the application holds, resumes, sends DTMF digits or
 * switches its local media, with the CallHarness feeding gateway records and reading back what was
 * sent, logged and asked of the media. The InCall fixture builds one established outgoing call per
 * test. It drops everything sent or logged while establishing that call and captures the log from
 * then on, so each expectation counts only what the test itself caused. Hold and resume are judged
 * by the SDP directions of the offers sent, the offer type machine and how requests made during an
 * exchange are queued. DTMF is judged by the records on the wire and the buffers scheduled on the
 * shared audio engine.
 */
#include <KorveliOS/ZIVClientCall.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <platform/LogCapture.h>

#include "CallScenarios.h"
#include "CallTestSupport.h"
#include "calls/DTMF.h"
#include "calls/ZIVClientCallImpl.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::CallHarness;
using testsupport::callRecord;
using testsupport::establish;
using testsupport::FakeWebRTCHandler;
using testsupport::OfferedCall;
using testsupport::RingingCall;
using D = ZIVMediaDirection;
using Strings = std::vector<std::string>;

// The gateway's reply to any offer the call sends; it always answers with both media
// sendAndReceive, so the reply never itself asks for a change of direction.
json answerRecord(const std::string& callId) {
  return {{"type", "ANSWER"}, {"callId", callId}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}};
}

// The media directions of an SDP text, in order.
Strings directions(const std::string& sdp) {
  // Results are grouped by direction word, not by position in the text: an SDP with "a=inactive"
  // before "a=sendrecv" still yields {"sendrecv", "inactive"}, and two media lines both inactive
  // yield {"inactive", "inactive"}.
  Strings found;
  for (const char* direction : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    // Each search restarts one character past the last match, so every occurrence of a word is
    // counted once, and repeated lines give repeated entries.
    for (std::size_t at = sdp.find(std::string("a=") + direction); at != std::string::npos;
         at = sdp.find(std::string("a=") + direction, at + 1)) {
      found.push_back(direction);
    }
  }
  return found;
}

// An established outgoing call with nothing sent or logged since.
struct EstablishedCall {
  // When OfferedCall gave no call, `call` stays empty and nothing is established; InCall::SetUp
  // then fails the test rather than dereferencing it.
  explicit EstablishedCall(CallHarness& harness) : offered(harness) {
    if (!offered.call) return;
    call = establish(harness, offered);
    // Discards the records and log events of the setup so a test's first takeSent or events call
    // sees only what it provoked.
    harness.takeSent();
    harness.log->clear();
  }
  // Dereferences `call`, so it is only valid once the constructor established one.
  ZIVClientCall::Impl& impl() const { return ZIVClientCall::Impl::of(*call); }
  OfferedCall offered;
  std::shared_ptr<ZIVClientCall> call;
};

// An established call, with the log captured from then on.
struct InCall : ::testing::Test {
  // The members below are initialised in declaration order before this runs: harness, then the
  // established call built on it, then `call` and `id` read from it, then the log capture, which
  // is why the capture sees nothing of the setup.
  void SetUp() override { ASSERT_TRUE(call); }
  // The directions of the one "OFFER" sent since the last look (none when something else went out).
  Strings sentOfferDirections() {
    // takeSent empties the harness's list, so a second look only sees records sent after this one.
    const auto sent = harness.takeSent();
    // The placeholder makes a wrong number or kind of records show up as a readable mismatch in
    // the EXPECT output instead of an exception from indexing.
    if (sent.size() != 1 || sent[0].at("type") != "OFFER") return {"<not one OFFER>"};
    return directions(sent[0].at("sdp"));
  }
  // The gateway answers the call's offer; what the call sent then.
  std::vector<json> answer() {
    // Replies with both media sendAndReceive and returns whatever the call sent in response,
    // usually an "OK" and, when a request was queued, the next offer.
    harness.receiveRecord(answerRecord(id));
    return harness.takeSent();
  }

  CallHarness harness;
  EstablishedCall established{harness};
  std::shared_ptr<ZIVClientCall> call = established.call;
  // Falls back to an empty identifier so a failed setup does not dereference a null call before
  // SetUp reports it.
  std::string id = call ? call->callId() : "";
  // Constructed last on purpose: log lines written while the call was established are not counted.
  platform::LogCapture capture;
};

using HoldAndResume = InCall;

TEST_F(HoldAndResume, HoldOffersEveryMediumInactiveAndResumeOffersTheDirectionsAgain) {
  // A held call offers "inactive" on both its media lines (audio and video), so the two entries
  // expected below come from the two m-lines of the fake handler's description.
  call->hold();
  harness.settle();
  EXPECT_EQ(sentOfferDirections(), (Strings{"inactive", "inactive"}));
  EXPECT_TRUE(established.impl().holding());
  // The offer type machine moves to hold together with the hold offer.
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::hold);
  EXPECT_EQ(capture.count("Holding call with id: " + id), 1u);
  // Holding changes no status.
  EXPECT_TRUE(harness.events("call.status").empty());
  // The gateway's answer to the hold offer is acknowledged with exactly one "OK" and nothing else
  // is sent.
  EXPECT_EQ(answer(), (std::vector<json>{{{"type", "OK"}, {"callId", id}}}));

  call->resume();
  harness.settle();
  // Resuming restores the directions the call was set up with, here sendrecv on both lines.
  EXPECT_EQ(sentOfferDirections(), (Strings{"sendrecv", "sendrecv"}));
  EXPECT_FALSE(established.impl().holding());
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::resume);
  // Only the "OK" goes out: no request was waiting behind the resume.
  EXPECT_EQ(answer().size(), 1u);
  EXPECT_TRUE(harness.events("call.status").empty());
  // Neither step leaves inCall, matching the empty list of status events.
  EXPECT_EQ(call->status(), ZIVClientCallStatus::inCall);
}

TEST_F(HoldAndResume, ARequestDuringAnExchangeRunsOnceAfterItAndTheLatestWins) {
  // The resume offer awaits its answer; a hold asked for meanwhile waits for it.
  call->resume();
  harness.settle();
  // The resume's offer is still unanswered, so this hold is only queued: no second OFFER appears
  // below and `holding()` stays false.
  call->hold();
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{"OFFER"});
  EXPECT_EQ(capture.count("Attempt to hold whilst in SDP negotiation, so queuing hold operation."), 1u);
  // The offer type already reads hold although the hold offer has not been sent.
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::hold);
  EXPECT_FALSE(established.impl().holding());
  // Answering the resume releases the queued hold: "OK" first, then the hold offer with both lines
  // inactive.
  auto sent = answer();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("type"), "OK");
  EXPECT_EQ(sent[1].at("type"), "OFFER");
  EXPECT_EQ(directions(sent[1].at("sdp")), (Strings{"inactive", "inactive"}));
  EXPECT_TRUE(established.impl().holding());

  // Two requests during the hold's exchange: the latest (resume) runs, once.
  call->hold();
  // Both requests arrive while the hold's offer awaits its answer; only the later one, resume,
  // survives the queue.
  call->resume();
  harness.settle();
  // Nothing is sent while the hold's exchange is still open.
  EXPECT_TRUE(harness.takeSent().empty());
  EXPECT_EQ(capture.count("Attempt to resume whilst in SDP negotiation, so queuing resume operation."), 1u);
  sent = answer();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("type"), "OK");
  EXPECT_EQ(directions(sent[1].at("sdp")), (Strings{"sendrecv", "sendrecv"}));
  // Answering the resume offer yields just one record, the "OK", which shows that the queued hold
  // did not run as well.
  EXPECT_EQ(answer().size(), 1u);
}

TEST(HoldAndResumeRefused, OnlyACallInMediaPendingOrInCallIsHeldOrResumed) {
  CallHarness harness;
  platform::LogCapture capture;
  // An incoming call that rings.
  RingingCall ringing(harness, "CL-ring");
  ASSERT_TRUE(ringing.call);
  harness.takeSent();
  // (The offer moved the offer type on to hold.)
  ASSERT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::hold);
  // A ringing incoming call is below mediaPending, so both requests are refused and only logged.
  ringing.call->hold();
  ringing.call->resume();
  harness.settle();
  // The log line names the status and the current offer type, here hold, for each refused request.
  EXPECT_EQ(capture.count("State is less than mediaPending - State: ZIVClientCallStatusAlerting or holding is not "
                          "true - Holding: hold"),
            1u);
  EXPECT_EQ(capture.count("State is less than mediaPending - State: ZIVClientCallStatusAlerting or resume is not "
                          "true - Holding: hold"),
            1u);
  // No offer was asked of the media for either refused request.
  EXPECT_TRUE(harness.events("media.retrieveSDPOffer").empty());
  ringing.call->end();
  harness.settle();
  harness.takeSent();
  capture.clear();

  // Calls the gateway failed with "BUSY" and "TIMEOUT" after they were established, and an ended call.
  struct Case {
    std::string errorType;
    std::string status;
  };
  for (const Case& each : std::vector<Case>{{"BUSY", "ZIVClientCallStatusBusy"},
                                            {"TIMEOUT", "ZIVClientCallStatusTimedOut"},
                                            {"", "ZIVClientCallsetup"}}) {
    // Each case establishes a new call on the same harness, which relies on the previous case's
    // call no longer being current.
    EstablishedCall established(harness);
    ASSERT_TRUE(established.call);
    if (each.errorType.empty()) {
      established.call->end();
    } else {
      json error = callRecord("ERROR", established.call->callId());
      error["errorType"] = each.errorType;
      error["reasonPhrase"] = "Gone";
      harness.receiveRecord(error);
    }
    harness.settle();
    harness.takeSent();
    harness.log->clear();
    // Recorded before the requests so the check below can show that neither request moved the
    // offer type machine.
    const OfferType offerType = harness.phoneImpl().offerTypeMachine()->state();
    established.call->hold();
    established.call->resume();
    harness.settle();
    EXPECT_TRUE(harness.takeSent().empty()) << each.status;
    EXPECT_TRUE(harness.events("media.retrieveSDPOffer").empty()) << each.status;
    EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), offerType) << each.status;
    const std::string line = "State is less than mediaPending - State: " + each.status;
    // Only the hold's refusal line is counted here; `describe` gives the offer type's text as it
    // appears in that line.
    EXPECT_EQ(capture.count(line + " or holding is not true - Holding: " + std::string(describe(offerType))), 1u);
    capture.clear();
  }
}

// --- DTMF

TEST(DTMFTones, FrequencyPairsAndToneSamples) {
  // Each pair is the DTMF column (high) frequency first and the row (low) frequency second.
  EXPECT_EQ(DTMF::frequencies("5"), (DTMF::Pair{1336, 770}));
  EXPECT_EQ(DTMF::frequencies("D"), (DTMF::Pair{1633, 941}));
  // Lowercase letters, separators, unknown characters, the empty string and strings of more than
  // one character all have no pair.
  for (const char* none : {"a", "d", ",", "x", "", "55"}) EXPECT_EQ(DTMF::frequencies(none), std::nullopt) << none;
  // Characters are user-perceived: "1" with a combining keycap is another character.
  EXPECT_EQ(DTMF::tones("1\xE2\x83\xA3#"), (std::vector<DTMF::Pair>{{1477, 941}}));
  // Characters without a tone are skipped as long as at least one character has a tone.
  EXPECT_EQ(DTMF::tones("1x2"), (std::vector<DTMF::Pair>{{1209, 697}, {1336, 697}}));
  // When no character has a tone, the result is nullopt rather than an empty list.
  EXPECT_EQ(DTMF::tones("abc,"), std::nullopt);

  // With a 250 ms tone, 250 ms of silence and 8000 samples a second, the buffer holds 2000 tone
  // samples followed by 2000 silent ones, 4000 in all.
  const auto samples = DTMF::makeToneBuffer(1336, 770, 250, 250, 8000);
  ASSERT_EQ(samples.size(), 4000u);
  EXPECT_FLOAT_EQ(samples[0], 0.0f);
  EXPECT_NEAR(samples[1], 0.717816f, 1e-5);
  for (std::size_t n : {2u, 100u, 1999u}) {
    // 6.2831855f is 2π as a float, so each term is 0.5·sin(2π·n·f/8000); the two halves keep the
    // sum between -1 and 1.
    const float x = static_cast<float>(n) * 6.2831855f;
    EXPECT_FLOAT_EQ(samples[n], 0.5f * std::sin(x / (8000.0f / 1336)) + 0.5f * std::sin(x / (8000.0f / 770)));
  }
  // Every sample of the second 250 ms is exactly zero.
  for (std::size_t n = 2000; n < 4000; ++n) ASSERT_EQ(samples[n], 0.0f) << n;
}

using DTMFOnACall = InCall;

TEST_F(DTMFOnACall, DigitsGoOnTheWireAndTheirTonesToTheAudioOutput) {
  const auto engine = DTMFSignaling::sharedEngine();
  // The number of buffers the shared engine has scheduled so far; the engine outlives each test,
  // so counts are compared with the value taken before each step.
  const auto played = [&] { return engine->scheduledBuffers().size(); };

  // "5": one "DTMF" record and one buffer of 4000 frames, both channels alike.
  std::size_t before = played();
  // The second argument asks for local playback of the tones.
  call->playDTMFCode("5", true);
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "DTMF"}, {"callId", id}, {"code", "5"}}}));
  ASSERT_EQ(played(), before + 1);
  auto buffer = engine->scheduledBuffers().back();
  // Stereo at 8000 frames a second, the same rate as the tone buffer, so one tone buffer fills
  // exactly 4000 frames.
  EXPECT_EQ(buffer.format, (platform::AudioFormat{8000, 2, false}));
  EXPECT_EQ(buffer.frameLength, 4000u);
  ASSERT_EQ(buffer.channelData.size(), 2u);
  EXPECT_EQ(buffer.channelData[0], buffer.channelData[1]);
  EXPECT_EQ(buffer.channelData[0], DTMF::makeToneBuffer(1336, 770, 250, 250, 8000));
  EXPECT_NEAR(buffer.channelData[0][1], 0.717816f, 1e-5);
  EXPECT_TRUE(engine->isPlaying());

  // "1x2": refused on the wire; "1" and "2" are played, 8000 frames, and cut off the rest of "5".
  call->playDTMFCode("1x2", true);
  harness.settle();
  EXPECT_TRUE(harness.takeSent().empty());
  ASSERT_EQ(played(), before + 2);
  buffer = engine->scheduledBuffers().back();
  EXPECT_EQ(buffer.frameLength, 8000u);
  auto expected = DTMF::makeToneBuffer(1209, 697, 250, 250, 8000);
  const auto two = DTMF::makeToneBuffer(1336, 697, 250, 250, 8000);
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(buffer.channelData[1], expected);
  // After the new buffer is scheduled, only one buffer remains queued; the rest of "5" is not
  // played.
  EXPECT_EQ(engine->queuedBuffers().size(), 1u);

  // "a": sent unchanged, no tone; and without local playback nothing is played.
  call->playDTMFCode("a", true);
  // "a" has no tone, so nothing is played for it, and "7" is not played because local playback was
  // not asked for; both are still sent as records.
  call->playDTMFCode("7", false);
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "DTMF"}, {"callId", id}, {"code", "a"}},
                                                   {{"type", "DTMF"}, {"callId", id}, {"code", "7"}}}));
  EXPECT_EQ(played(), before + 2);
}

TEST(DTMFPlayback, MoreThan1024TonesPlayNothing) {
  platform::LogCapture capture;
  const auto engine = DTMFSignaling::sharedEngine();
  const std::size_t before = engine->scheduledBuffers().size();
  // Characters without a tone do not count.
  DTMFSignaling::play(std::string(1025, '1'));
  // Commas have no tone, so 4000 of them give no tones and play nothing.
  DTMFSignaling::play(std::string(4000, ','));
  EXPECT_EQ(engine->scheduledBuffers().size(), before);
  EXPECT_EQ(capture.count("Not playing DTMF tones locally: 1025 tones, more than 1024"), 1u);
  // The digits themselves are not logged.
  EXPECT_FALSE(capture.contains("1111"));
  // Three tones among 2000 commas stay under the limit: 3 × 4000 frames gives the 12000 expected
  // below.
  DTMFSignaling::play(std::string(3, '1') + std::string(2000, ','));
  ASSERT_EQ(engine->scheduledBuffers().size(), before + 1);
  EXPECT_EQ(engine->scheduledBuffers().back().frameLength, 12000u);
}

// --- Local media switches

TEST(LocalMediaSwitches, BeforeTheMediaHasTransceiversVideoIsKeptForLater) {
  CallHarness harness;
  auto delegate = std::make_shared<testsupport::RecordingCallDelegate>(harness.log, testsupport::Form::sync);
  // Dialled without a configuration, so the call's media has no transceivers yet when the switches
  // are flipped.
  const auto call = harness.dial(delegate, D::sendAndReceive, D::sendAndReceive);
  ASSERT_TRUE(call);
  harness.log->clear();
  call->enableLocalVideo(false);
  call->enableLocalAudio(false);
  harness.settle();
  // Turning audio off asks the media twice, once for the audio as a whole and once for its tracks;
  // video asks once.
  EXPECT_EQ(harness.events("media."), (Strings{"media.setLocalVideoEnabled false", "media.setAudioEnabled false",
                                               "media.setAudioTracksEnabled false"}));
  // The video switch is kept on the call's implementation, where `videoMuted()` reads false, until
  // the media can take it.
  EXPECT_EQ(ZIVClientCall::Impl::of(*call).videoMuted(), false);
  // The kept switch is applied when the call's media is prepared for its offer.
  harness.log->clear();
  // The configuration makes the call prepare its media and retrieve its first offer.
  harness.receiveRecord(testsupport::callConfig(call->callId()));
  const auto events = harness.events("media.");
  const auto applied = std::find(events.begin(), events.end(), "media.setLocalVideoEnabled false");
  const auto offer = std::find(events.begin(), events.end(), "media.retrieveSDPOffer SendAndReceive SendAndReceive");
  // If the kept switch were never applied, `applied` would be `events.end()` and this comparison
  // would fail.
  EXPECT_TRUE(applied < offer);
}

using LocalMediaSwitchesInCall = InCall;

TEST_F(LocalMediaSwitchesInCall, TheTracksAreSwitchedDirectly) {
  call->enableLocalVideo(false);
  harness.settle();
  call->enableLocalVideo(true);
  harness.settle();
  call->enableLocalAudio(true);
  harness.settle();
  // Once the call has media, each switch reaches it at once, in the order the switches were
  // flipped.
  EXPECT_EQ(harness.events("media."),
            (Strings{"media.setLocalVideoEnabled false", "media.setLocalVideoEnabled true", "media.setAudioEnabled true",
                     "media.setAudioTracksEnabled true"}));
  // Nothing is kept on the call's implementation after direct switching.
  EXPECT_EQ(established.impl().videoMuted(), std::nullopt);
}

}  // namespace
}  // namespace KorveliOS
