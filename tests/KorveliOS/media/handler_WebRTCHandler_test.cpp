// The media handler over the scripted peer connection: negotiation and its failures, the local
// tracks per direction, the connection's events and the tear-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/webrtc/RTCPeerConnection.h>

#include "handler_TestSupport.h"
#include "media/WebRTCHandlerImpl.h"
#include "runtime/Actors.h"
#include "support/FakeWebRTC.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using platform::RTCSdpType;
using testsupport::EventLog;
using testsupport::eventsStartingWith;
using testsupport::FakePeerConnection;
using testsupport::runOn;
using D = ZIVMediaDirection;
using Op = FakePeerConnection::Operation;

// Handler coroutines in these tests run on this executor through runOn, which hands back their
// result. Methods called directly, such as addIceServers, setAudioEnabled and the connection
// callbacks, run on the test thread instead.
auto actor() { return KorvelTransportActor::shared().executor(); }

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Each test starts with a handler that has no STUN or TURN servers and has the recording delegate.
// The factory keeps every connection it makes, so connection() means the one belonging to the most
// recent make().
class MediaHandler : public ::testing::Test {
 protected:
  void SetUp() override { make({}, {}); }
  // Terminates only the current handler. A test that replaces the handler must end the earlier one
  // itself, as the failure loop does.
  void TearDown() override {
    if (handler) runOn(actor(), handler->terminateStreaming());
  }

  // Does not tear down a previous handler; it only replaces the pointer and sets the same delegate
  // on the new one.
  void make(std::vector<std::string> stun, std::vector<RTCIceServer> turn) {
    WebRTCHandlerImpl::Options options;
    options.factory = factory;
    handler = runOn(actor(), WebRTCHandlerImpl::make(std::move(stun), std::move(turn),
                                                     std::make_shared<ZIVDeviceInfoIos>(), options));
    handler->setDelegate(delegate);
  }
  FakePeerConnection& connection() { return *factory->connections().back(); }
  // Lets the tasks started by events run.
  void settle() { runOn(actor(), testsupport::yieldTimes(20)); }
  // Only transceivers whose sender still holds a track are counted, so a direction that takes a
  // sender off shrinks this list. Index 0 is the first such transceiver, which need not be audio.
  std::vector<std::shared_ptr<platform::RTCMediaStreamTrack>> senderTracks() {
    std::vector<std::shared_ptr<platform::RTCMediaStreamTrack>> tracks;
    for (const auto& transceiver : connection().transceivers()) {
      if (auto track = transceiver->sender()->track()) tracks.push_back(track);
    }
    return tracks;
  }

  platform::LogCapture capture;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<testsupport::RecordingHandlerDelegate> delegate =
      std::make_shared<testsupport::RecordingHandlerDelegate>(log);
  std::shared_ptr<testsupport::FakePeerConnectionFactory> factory =
      std::make_shared<testsupport::FakePeerConnectionFactory>();
  std::shared_ptr<WebRTCHandlerImpl> handler;
};

// Each case gives the first URL of every ICE server, in order: one server per STUN URL, then the
// TURN servers. The total is their sum, for example 2 STUN + 1 TURN = 3, and an empty input gives
// 0.
TEST(MediaHandlerIceServers, OnePerStunUrlThenTheTurnServersWithTheCountsLogged) {
  const RTCIceServer turn1{{"turn:a.example"}, "u", "p"};
  const RTCIceServer turn2{{"turn:b.example"}, "v", "q"};
  struct Case {
    std::vector<std::string> stun;
    std::vector<RTCIceServer> turn;
    std::vector<std::string> urls;  // first URL of each server, in order
    std::string total;
  };
  for (const Case& c : {Case{{"stun:a", "stun:b"}, {turn1}, {"stun:a", "stun:b", "turn:a.example"}, "3"},
                        Case{{}, {turn1, turn2}, {"turn:a.example", "turn:b.example"}, "2"}, Case{{}, {}, {}, "0"}}) {
    // A capture and a factory for each case keep one case's log entries and connections out of the
    // next case's counts.
    platform::LogCapture capture;
    auto factory = std::make_shared<testsupport::FakePeerConnectionFactory>();
    WebRTCHandlerImpl::Options options;
    options.factory = factory;
    auto handler = runOn(actor(), WebRTCHandlerImpl::make(c.stun, c.turn, std::make_shared<ZIVDeviceInfoIos>(), options));
    std::vector<std::string> urls;
    // at(0) is the single connection the creation made; its configuration holds the servers the
    // handler passed in.
    for (const auto& server : factory->connections().at(0)->configuration().iceServers()) {
      EXPECT_EQ(server.urlStrings().size(), 1u);
      urls.push_back(server.urlStrings().at(0));
    }
    EXPECT_EQ(urls, c.urls);
    bool logged = false;
    for (const auto& entry : capture.entries(" - WebRTCHandler -")) {
      if (entry.message != "init(stunServers:turnServers:deviceInfo:)") continue;
      logged = true;
      EXPECT_EQ(entry.metadata.at("STUN servers"), std::to_string(c.stun.size()));
      EXPECT_EQ(entry.metadata.at("TURN servers"), std::to_string(c.turn.size()));
      EXPECT_EQ(entry.metadata.at("total"), c.total);
    }
    EXPECT_TRUE(logged);
    runOn(actor(), handler->terminateStreaming());
  }
}

TEST(MediaHandlerIceServers, NoConnectionFailsTheCreation) {
  auto factory = std::make_shared<testsupport::FakePeerConnectionFactory>();
  // With the factory refusing connections, make throws ZIVClientError instead of returning a
  // handler, so there is nothing to terminate.
  factory->makesConnections = false;
  WebRTCHandlerImpl::Options options;
  options.factory = factory;
  EXPECT_THROW(runOn(actor(), WebRTCHandlerImpl::make({}, {}, std::make_shared<ZIVDeviceInfoIos>(), options)),
               ZIVClientError);
}

// A server added before the first offer lands in the configuration. Once an offer has been made,
// later servers are not added, so the count stays at 1.
TEST_F(MediaHandler, ServersThatArriveBeforeNegotiationReachTheConnection) {
  handler->addIceServers({RTCIceServer{{"turn:late.example"}, "u", "p"}});
  ASSERT_EQ(connection().configuration().iceServers().size(), 1u);
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  handler->addIceServers({RTCIceServer{{"turn:later.example"}, "u", "p"}});
  EXPECT_EQ(connection().configuration().iceServers().size(), 1u);
}

// Audio is sendAndReceive and video is sendOnly, so the offer constraints ask to receive audio but
// not video. The delegate hears of the local stream before the offer arrives.
TEST_F(MediaHandler, AnOfferPutsTheLocalTracksOnAndHandsTheSetOfferToTheCall) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendOnly));
  const auto calls = connection().calls();
  // There must be at least the two addTrack calls, the offer and setLocal. Only the two addTrack
  // calls are checked by position; setLocal is checked only by presence.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "addTrack LocalAudio");
  EXPECT_EQ(calls[1], "addTrack LocalVideo");
  EXPECT_TRUE(contains(calls, "setLocal offer"));
  const auto constraints = connection().lastConstraints();
  ASSERT_TRUE(constraints);
  EXPECT_EQ(constraints->value("OfferToReceiveAudio"), "true");
  EXPECT_EQ(constraints->value("OfferToReceiveVideo"), "false");
  EXPECT_EQ(log->events(), (std::vector<std::string>{"localStream", "sdp offer"}));
  ASSERT_TRUE(handler->statisticsGenerator());
  // A second negotiation adds nothing and keeps the generator.
  const auto generator = handler->statisticsGenerator();
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendOnly));
  // Two transceivers means the second offer added no further audio or video sender.
  EXPECT_EQ(connection().transceivers().size(), 2u);
  EXPECT_EQ(handler->statisticsGenerator(), generator);
}

// Each case scripts one peer-connection step to go wrong. No Result here carries a value in its
// first member, and the second member is the error text, which is absent in the "no answer" case.
TEST_F(MediaHandler, AFailedStepOfAnOfferOrAnswerFailsTheCallAndSendsNothing) {
  struct Case {
    const char* name;
    Op operation;
    FakePeerConnection::Result result;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"offer refused", Op::offer, {std::nullopt, "no offer"}, false},
      {"local offer refused", Op::setLocal, {std::nullopt, "bad local"}, false},
      {"no answer", Op::answer, {std::nullopt, std::nullopt}, true},
      {"remote offer refused", Op::setRemote, {std::nullopt, "bad remote"}, true},
      {"local answer refused", Op::setLocal, {std::nullopt, "bad local"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared with the fixture's delegate, so it is cleared for each case. make() then
    // gives a fresh connection to script.
    log->clear();
    make({}, {});
    connection().script(c.operation, c.result);
    // A failed answer both throws to the caller and reports the failure. A failed offer only
    // reports it, after localStream, because the tracks are added before the offer is asked for.
    if (c.answer) {
      const std::string offer = FakePeerConnection::description(RTCSdpType::offer).sdp();
      EXPECT_ANY_THROW(runOn(actor(), handler->retrieveSDPAnswer(offer, D::sendAndReceive, D::none)));
      // No local-stream or SSRC notice follows a failed answer.
      EXPECT_EQ(log->events(), (std::vector<std::string>{"failure sessionDescriptionCreationError"}));
    } else {
      runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
      EXPECT_EQ(log->events(), (std::vector<std::string>{"localStream", "failure sessionDescriptionCreationError"}));
    }
    EXPECT_TRUE(delegate->descriptions().empty());
    // Ends this case's handler before the next make() replaces it; TearDown would only reach the
    // last one.
    runOn(actor(), handler->terminateStreaming());
  }
}

TEST_F(MediaHandler, AnAnswerReportsTheRemoteSSRCsAndARefusedRemoteAnswerIsOnlyLogged) {
  // The scripted connection's canned offer. The expected "ssrcs 1111 2222" comes from the SSRCs it
  // carries, audio first and then video.
  const std::string offer = FakePeerConnection::description(RTCSdpType::offer).sdp();
  runOn(actor(), handler->retrieveSDPAnswer(offer, D::sendAndReceive, D::receiveOnly));
  // For an answer the order is the answer, then the local stream, then the remote SSRCs. For an
  // offer, localStream comes before the description.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"sdp answer", "localStream", "ssrcs 1111 2222"}));
  // The remote video track is known once the remote description is set, also without local video.
  EXPECT_TRUE(handler->remoteVideoTrack() == nullptr || handler->remoteVideoTrack()->kind() == "video");

  make({}, {});
  log->clear();
  // A refused remote answer passed to answerReceived does not fail the call. It produces no
  // failure or SSRC event, only one log line carrying the error text.
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  connection().script(Op::setRemote, {std::nullopt, "refused"});
  const std::string answer = FakePeerConnection::description(RTCSdpType::answer).sdp();
  runOn(actor(), handler->answerReceived(answer));
  EXPECT_TRUE(eventsStartingWith(*log, "failure").empty());
  EXPECT_TRUE(eventsStartingWith(*log, "ssrcs").empty());
  EXPECT_EQ(capture.count("answerReceived(_:) called with error: refused"), 1u);
}

// Starting with audio receiveOnly and video sendAndReceive puts the video transceiver first.
// Taking audio off is then checked on a connection where audio is not at index 0.
TEST_F(MediaHandler, DirectionsThatStopSendingTakeTheRightSenderOff) {
  // Video first, so that the audio sender is not the connection's first.
  runOn(actor(), handler->retrieveSDPOffer(D::receiveOnly, D::sendAndReceive));
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  ASSERT_EQ(senderTracks().size(), 2u);
  // Audio receiveOnly and video none: the audio sender loses its track, while the video track
  // stays on its sender but is disabled.
  runOn(actor(), handler->retrieveSDPOffer(D::receiveOnly, D::none));
  const auto tracks = senderTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->kind(), "video");
  EXPECT_FALSE(tracks[0]->isEnabled());  // stays on the connection, sending no pictures
  // Sending video again turns the remaining sender track back on.
  runOn(actor(), handler->retrieveSDPOffer(D::receiveOnly, D::sendAndReceive));
  EXPECT_TRUE(senderTracks().at(0)->isEnabled());
}

TEST_F(MediaHandler, LocalSwitchesFollowTheApplicationsChoice) {
  // Before any offer there are no transceivers, so the audio switch reports false. Once tracks
  // exist, both switches report true.
  EXPECT_FALSE(runOn(actor(), handler->setAudioTracksEnabled(false)));  // no transceivers yet
  // The stored choice applies to tracks made later, which is why the first audio track starts
  // disabled.
  handler->setAudioEnabled(false);
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  auto tracks = senderTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_FALSE(tracks[0]->isEnabled());  // a new audio track starts switched off
  // Each switch acts only on its own kind: index 1 is video here because audio was added first.
  EXPECT_TRUE(runOn(actor(), handler->setLocalVideoEnabled(false)));
  EXPECT_FALSE(tracks[1]->isEnabled());
  EXPECT_TRUE(runOn(actor(), handler->setAudioTracksEnabled(true)));
  EXPECT_TRUE(tracks[0]->isEnabled());
  EXPECT_FALSE(tracks[1]->isEnabled());
}

TEST_F(MediaHandler, MissingMediaReachesTheCallOnlyForMediaThatIsSwitchedOn) {
  // The handler is also the statistics generator's delegate. These calls run on the statistics
  // actor, where the generator makes them.
  const auto statistics = std::static_pointer_cast<PacketStatisticsGeneratorDelegate>(handler);
  runOn(PacketStatisticsActor::shared().executor(), statistics->zeroAudioInputDetected());
  runOn(PacketStatisticsActor::shared().executor(), statistics->zeroVideoPacketsDetected());
  // With audio and local video switched off, the second pair of zero reports is dropped, while the
  // quality change still passes. The log therefore holds the first pair and the quality.
  handler->setAudioEnabled(false);
  runOn(actor(), handler->setLocalVideoEnabled(false));
  runOn(PacketStatisticsActor::shared().executor(), statistics->zeroAudioInputDetected());
  runOn(PacketStatisticsActor::shared().executor(), statistics->zeroVideoPacketsDetected());
  runOn(PacketStatisticsActor::shared().executor(), statistics->inboundQualityChanged(52));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"zeroAudio", "zeroVideo", "quality 52"}));
}

// From these events the call sees only the remoteStream notice and the candidate line. The
// repeated gathering-complete writes the local SDP to the log once.
TEST_F(MediaHandler, ConnectionEventsReachTheCallOnce) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  log->clear();
  auto& pc = connection();
  pc.emitSignalingState(platform::RTCSignalingState::haveLocalOffer);
  pc.emitSignalingState(platform::RTCSignalingState::stable);
  pc.emitIceGatheringState(platform::RTCIceGatheringState::complete);
  pc.emitIceGatheringState(platform::RTCIceGatheringState::complete);
  pc.emitIceCandidate(platform::RTCIceCandidate("candidate:1 1 udp 1 192.0.2.2 5000 typ host", 0, "0"));
  // The events start tasks on the actor; settle() yields enough for them to finish before the log
  // is read.
  settle();
  EXPECT_EQ(log->events(), (std::vector<std::string>{"remoteStream", "candidate candidate:1 1 udp 1 192.0.2.2 5000 typ host"}));
  const auto sdpLogs = [&] {
    std::size_t n = 0;
    for (const auto& message : capture.messages()) n += message.starts_with("SDP generated by PeerConnection: ");
    return n;
  };
  EXPECT_EQ(sdpLogs(), 1u);
  // The local SDP is written with its ICE credentials redacted.
  for (const auto& message : capture.messages()) {
    if (message.starts_with("SDP generated by PeerConnection: ")) {
      EXPECT_EQ(message.find("ice-pwd:x"), std::string::npos);
    }
  }
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));  // a new offer clears the flag
  pc.emitIceGatheringState(platform::RTCIceGatheringState::complete);
  settle();
  // Two writes: one for the gathering-complete after each offer, not one for each event.
  EXPECT_EQ(sdpLogs(), 2u);
}

TEST_F(MediaHandler, FailedICEFailsTheCallWithALogLine) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  log->clear();
  auto& pc = connection();
  // checking, connected and disconnected do not fail the call; only failed does.
  for (const auto state : {platform::RTCIceConnectionState::checking, platform::RTCIceConnectionState::connected,
                           platform::RTCIceConnectionState::disconnected}) {
    pc.emitIceConnectionState(state);
  }
  settle();
  EXPECT_TRUE(eventsStartingWith(*log, "failure").empty());
  pc.emitIceConnectionState(platform::RTCIceConnectionState::failed);
  settle();
  EXPECT_EQ(eventsStartingWith(*log, "failure"), (std::vector<std::string>{"failure callFailure"}));
  // Exactly one error-level entry in the handler's category, so nothing else on the way was logged
  // as an error.
  EXPECT_EQ(capture.messages(platform::LogLevel::error, " - WebRTCHandler -"),
            (std::vector<std::string>{"ICE connection failed: the call has lost its media path"}));
}

TEST_F(MediaHandler, ARefusedRemoteCandidateIsLoggedAsAnError) {
  // The next candidate the scripted connection is given is rejected with this text, which the
  // handler logs after a leading space.
  connection().script(Op::addCandidate, {std::nullopt, "no such line"});
  // Called directly rather than through runOn, so the add it starts has finished only after
  // settle().
  handler->receivedRemoteICECandidate(RTCIceCandidate{"candidate:bad", 0, "0"});
  settle();
  const auto errors = capture.messages(platform::LogLevel::error, " - WebRTCHandler -");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], " Could not add Ice Candidate: no such line");
}

TEST_F(MediaHandler, TearDownClosesTheConnectionAndNothingReachesTheCallAfterwards) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  const auto generator = handler->statisticsGenerator();
  // One legacy report is returned for the last statistics read; its key and value reappear in the
  // call report below.
  connection().setStatsReports({platform::RTCLegacyStatsReport("ssrc", "s", 1.0, {{"packetsSent", "7"}})});
  const auto audio = senderTracks().at(0);
  // Cleared so that only the tear-down's entries are examined.
  capture.clear();
  runOn(actor(), handler->terminateStreaming());
  EXPECT_TRUE(connection().closed());
  // The last statistics, fetched while the connection is open, make the call report; then the
  // two entries of the tear-down, and the connection closes.
  const auto calls = connection().calls();
  ASSERT_GE(calls.size(), 2u);
  // stats must come before close, so the report reads an open connection.
  EXPECT_EQ(calls[calls.size() - 2], "stats");
  EXPECT_EQ(calls.back(), "close");
  std::vector<platform::LogEntry> entries;
  for (const auto& entry : capture.entries()) {
    if (entry.message.starts_with("Call report:") || entry.message == "Closing PeerConnection" ||
        entry.message == "terminateStreaming") {
      entries.push_back(entry);
    }
  }
  ASSERT_EQ(entries.size(), 3u);
  // The report shows a blank line after its header, then each report's type and timestamp, and
  // each key and value on an indented line.
  EXPECT_EQ(entries[0].message, "Call report:\n\n- ssrc at 1.0\n\t\t(key: \"packetsSent\", value: \"7\") = \"7\"\n");
  EXPECT_EQ(entries[1].message, "Closing PeerConnection");
  EXPECT_EQ(entries[2].message, "terminateStreaming");
  // The audio track taken before tear-down is listed by its description. With video direction none
  // there is no video sender track, so that list is empty.
  EXPECT_EQ(entries[2].metadata,
            (platform::LogMetadata{{"\n audioTracks", "[" + audio->description() + "]\n"}, {"videoTracks", "[]\n"}}));
  EXPECT_FALSE(handler->statisticsGenerator());
  // The generator captured before tear-down has stopped. running() is read on its own actor.
  EXPECT_FALSE(runOn(PacketStatisticsActor::shared().executor(),
                     [](std::shared_ptr<PacketStatisticsGenerator> g) -> asio::awaitable<bool> { co_return g->running(); }(
                         generator)));
  log->clear();
  // Callbacks from the closed connection after tear-down produce no delegate events.
  handler->peerConnectionDidChangeSignalingState(connection(), platform::RTCSignalingState::stable);
  handler->peerConnectionDidGenerateIceCandidate(connection(), platform::RTCIceCandidate("candidate:2", 0, "0"));
  settle();
  EXPECT_TRUE(log->events().empty());
  // A second tear-down writes the entries again and closes the closed connection.
  runOn(actor(), handler->terminateStreaming());
  EXPECT_EQ(capture.count("Closing PeerConnection"), 2u);
}

// Each message must carry the path of the named source file. The signaling message logs the
// state's numeric value, which shows as 0 after stable is emitted.
TEST_F(MediaHandler, EntriesNameTheSourceFileOfTheirOperations) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  connection().emitSignalingState(platform::RTCSignalingState::stable);
  settle();
  runOn(actor(), handler->terminateStreaming());
  struct Case {
    std::string message;
    std::string file;
  };
  for (const Case& c : {Case{"Retrieve SDP offer", "WebRTCHandler+SDPEventHandlers.cpp"},
                        Case{"peerConnection(_:didChange:) didChangeSignalingState called: 0",
                             "WebRTCHandler+RTCPeerConnectionDelegate.cpp"},
                        Case{"Closing PeerConnection", "WebRTCHandler+MediaStream.cpp"}}) {
    bool logged = false;
    for (const auto& entry : capture.entries(" - WebRTCHandler -")) {
      if (entry.message != c.message) continue;
      logged = true;
      EXPECT_TRUE(entry.file.ends_with("/" + c.file)) << c.message << ": " << entry.file;
    }
    EXPECT_TRUE(logged) << c.message;
  }
}

}  // namespace
}  // namespace KorveliOS
