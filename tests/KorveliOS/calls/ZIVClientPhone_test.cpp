/*
 * Drives a ZIVClientPhone through whole call scenarios. The CallHarness feeds gateway records into
 * the phone, collects the records it sends, and logs every delegate, media and transport event as
 * text that tests filter by prefix. The tests cover outgoing and incoming calls from start to end,
 * the one-call rule, refusals for permission, missing media or an unsent CONNECT, gateway errors,
 * provisional responses, status steps and interruptions. They also cover configurations that
 * arrive late or for unknown calls, the bound on ICE servers, glare, and the release of media
 * handlers and observers once a call is abandoned. Time-dependent waits run against a
 * ManualTimeSource so the tests can advance the clock themselves.
 */
#include <KorveliOS/ZIVClientPhone.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <platform/CaptureDevice.h>
#include <platform/Application.h>
#include <platform/AudioSession.h>
#include <platform/LogCapture.h>
#include <platform/NotificationCenter.h>
#include <platform/TimeSource.h>

#include "CallScenarios.h"
#include "CallTestSupport.h"
#include "calls/ZIVClientCallImpl.h"
#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::CallHarness;
using testsupport::callConfig;
using testsupport::callRecord;
using testsupport::connectRecord;
using testsupport::establish;
using testsupport::FakeTransport;
using testsupport::OfferedCall;
using testsupport::offerRecord;
using testsupport::RecordingPhoneDelegate;
using testsupport::RingingCall;
using testsupport::FakeWebRTCHandler;
using testsupport::RecordingCallDelegate;
using CallImpl = ZIVClientCall::Impl;
using D = ZIVMediaDirection;
using Form = RecordingCallDelegate::Form;
using Strings = std::vector<std::string>;

// A host candidate the fake media reports as local; it comes back out in the "ICE_CANDIDATE"
// record, with its line index sent as the string "0".
RTCIceCandidate localCandidate() { return {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", 0, "0"}; }


TEST(ZIVClientPhone, OutgoingCallFromDialToEnd) {
  CallHarness harness({localCandidate()});
  platform::LogCapture capture;
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto call = harness.dial(delegate, D::sendAndReceive, D::none);
  ASSERT_TRUE(call);
  const std::string id = call->callId();
  // The phone makes the call's identifier; the test pins only its "CL-" prefix and its total
  // length of 39 characters.
  EXPECT_TRUE(id.starts_with("CL-"));
  EXPECT_EQ(id.size(), 39u);
  // Dialling sends one "CONNECT" naming the remote address and nothing else until the
  // configuration arrives.
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "CONNECT"}, {"callId", id}, {"remoteAddress", "bob"}}}));
  EXPECT_EQ(harness.phone->currentCalls(), std::vector<std::shared_ptr<ZIVClientCall>>{call});
  // A dial puts the offer type machine in its outbound state.
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::outbound);
  EXPECT_EQ(capture.count("createCallToAddress: bob, withAudio: SendAndReceive, video: None"), 1u);
  EXPECT_EQ(capture.count("Added outbound call to bob, with audio: SendAndReceive, video: None, delegate: true, "
                          "status: ZIVClientCallsetup"),
            1u);

  // "CALL_CONFIG": the media handler is prepared and the first offer goes out, rewritten: the
  // video line of a call without video has port 0, and the image attribute is the last line.
  harness.receiveRecord(callConfig(id));
  std::string offer = FakeWebRTCHandler::sdp(D::sendAndReceive, D::none);
  // The video line is 9 characters from "m=video" through its port, so the replace swaps exactly
  // "m=video 9" for "m=video 0".
  offer.replace(offer.find("m=video 9"), 9, "m=video 0");
  // The preferred automatic resolution at 30 frames a second is the device's first preset.
  offer += "a=imageattr:* send [x=352,y=288] recv [x=640,y=480]\r\n";
  const auto sent = harness.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "OFFER"}, {"callId", id}, {"sdp", offer}}));
  // The local candidate follows the offer, never the other way round, because the offer is sent
  // first.
  EXPECT_EQ(sent[1], (json{{"type", "ICE_CANDIDATE"},
                           {"callId", id},
                           {"candidate", localCandidate().sdp},
                           {"sdpMLineIndex", "0"},
                           {"sdpMid", "0"}}));
  // The configuration's servers are kept on the phone as well as given to the call's media.
  EXPECT_EQ(harness.phoneImpl().turnServers().size(), 1u);

  harness.receiveRecord(callRecord("RINGING", id));
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  // The answer's SDP reaches the media handler unchanged.
  EXPECT_EQ(harness.media.handlers().at(0)->remoteAnswer(),
            FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive));
  // Each answer is acknowledged with one "OK".
  EXPECT_EQ(harness.takeSentTypes(), Strings{"OK"});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  EXPECT_EQ(call->status(), ZIVClientCallStatus::inCall);

  call->end();
  // A second end sends nothing more: only one "END" appears below.
  call->end();
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "END"}, {"callId", id}}}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
  // Once ended, the status goes on to setup, as the last two status events show.
  EXPECT_EQ(call->status(), ZIVClientCallStatus::setup);
  EXPECT_EQ(harness.events("call."),
            (Strings{"call.status preparingBufferViews", "call.status ringing", "call.willReceiveMediaChange",
                     "call.mediaChange", "call.status inCall", "call.status ended", "call.status setup"}));
  // The handler is made with no STUN or TURN servers; the configuration's single server is added
  // afterwards, the capture settings are applied before the offer is retrieved, and the local
  // video is switched off at the end, before streaming stops.
  EXPECT_EQ(harness.events("media."),
            (Strings{"media.make stun=0 turn=0", "media.setLocalVideoEnabled true", "media.addIceServers 1",
                     "media.updateCaptureSettings resolution352x288 20", "media.retrieveSDPOffer SendAndReceive None",
                     "media.answerReceived", "media.setLocalVideoEnabled false", "media.terminateStreaming"}));
}

TEST(ZIVClientPhone, OneCallAtATime) {
  CallHarness harness;
  platform::LogCapture capture;
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  // Two dials issued back to back give one call.
  EXPECT_EQ(harness.phone->createCall("bob", D::sendAndReceive, D::none, delegate), nullptr);
  // (What this one returns depends on whether the first dial's tasks have run yet.)
  harness.phone->createCall("carol", D::sendOnly, D::sendOnly, delegate);
  harness.settle();
  // Only the first dial made a call; the second was refused and logged once.
  ASSERT_EQ(harness.phone->currentCalls().size(), 1u);
  EXPECT_EQ(harness.phone->currentCalls()[0]->remoteAddress(), "bob");
  EXPECT_EQ(harness.takeSentTypes(), Strings{"CONNECT"});
  EXPECT_EQ(capture.count("Rejecting attempt to dial, another call is already in progress."), 1u);

  // While a call is current: refused, nothing made or sent, the directions unchanged.
  EXPECT_EQ(harness.dial(delegate, D::receiveOnly, D::receiveOnly), nullptr);
  EXPECT_EQ(harness.takeSentTypes(), Strings{});
  EXPECT_EQ(harness.media.handlers().size(), 1u);
  // The refused dial did not change the phone's directions to the ones it asked for.
  EXPECT_EQ(harness.phoneImpl().audioDirection(), D::sendAndReceive);
  // The count is cumulative over both refused dials in this test.
  EXPECT_EQ(capture.count("Rejecting attempt to dial, another call is already in progress."), 2u);
  // The synchronous form returns what the phone recorded as the call in progress when it was made:
  // each synchronous dial records it afresh.
  harness.phone->createCall("dave", D::none, D::none, delegate);
  harness.settle();
  // The return value is the current call, bob's, not a new call for erin.
  EXPECT_EQ(harness.phone->createCall("erin", D::none, D::none, delegate), harness.phone->currentCalls()[0]);
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{});
}

TEST(ZIVClientPhone, DialRefusedByThePermissions) {
  CallHarness harness;
  platform::LogCapture capture;
  // The authorization status is global, so it is put back right after the dial to keep the later
  // tests unaffected.
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, platform::AuthorizationStatus::denied);
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto call = harness.dial(delegate, D::sendAndReceive, D::sendAndReceive);
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video,
                                                  platform::AuthorizationStatus::authorized);
  EXPECT_EQ(call, nullptr);
  // The delegate hears a permission failure, and nothing reaches the gateway or the list of
  // current calls.
  EXPECT_EQ(harness.events("call."),
            Strings{"call.permissionFailure Permission failure when creating call - check microphone and camera "
                    "privacy settings for your application"});
  EXPECT_TRUE(harness.transport->sent().empty());
  EXPECT_TRUE(harness.phone->currentCalls().empty());
  EXPECT_EQ(capture.count("Microphone and/or camera not available - check privacy settings for your application"), 1u);
}

TEST(ZIVClientPhone, DialWithoutAMediaEngineFailsClearly) {
  CallHarness harness;
  platform::LogCapture capture;
  // With no factory, no media handler can be made, so the dial fails before any record is sent.
  harness.phoneImpl().setMediaHandlerFactory(nullptr);
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  EXPECT_EQ(harness.dial(delegate, D::sendAndReceive, D::none), nullptr);
  EXPECT_EQ(harness.events("call."), Strings{"call.callFailure dialFailure"});
  EXPECT_TRUE(harness.transport->sent().empty());
  EXPECT_EQ(capture.count("No media engine to place the call with: the call is not placed"), 1u);
}

// A "CONNECT" that does not reach the gateway leaves nothing to continue the call: it fails at once
// and ends, and the phone keeps no call that would refuse the next dial.
TEST(ZIVClientPhone, ADialWhoseConnectDoesNotGoOutFailsAtOnce) {
  // Both a socket that is not connected and no socket at all make the "CONNECT" fail to go out.
  for (const auto socket : {FakeTransport::Socket::notConnected, FakeTransport::Socket::none}) {
    CallHarness harness;
    platform::LogCapture capture;
    harness.transport->setSocket(socket);
    auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
    EXPECT_EQ(harness.dial(delegate, D::sendAndReceive, D::none), nullptr);
    harness.settle();
    EXPECT_EQ(harness.events("call."),
              (Strings{"call.callFailure dialFailure", "call.status ended", "call.status setup"}));
    EXPECT_TRUE(harness.phone->currentCalls().empty());
    EXPECT_EQ(capture.count("The call's CONNECT did not reach the gateway: the call is not placed"), 1u);
    // No "END" is sent for a call the gateway never had.
    EXPECT_TRUE(harness.transport->sent().empty());  // no "END" for a call the gateway never had

    // With a connected socket the next dial succeeds, which shows the failed call left nothing
    // behind to refuse it.
    harness.transport->setSocket(FakeTransport::Socket::connected);
    ASSERT_NE(harness.dial(delegate, D::sendAndReceive, D::none), nullptr);
    EXPECT_EQ(harness.takeSentTypes(), Strings{"CONNECT"});
    EXPECT_EQ(harness.phone->currentCalls().size(), 1u);
  }
}

TEST(ZIVClientPhone, GatewayErrorsOfADial) {
  const std::string lead = "Something went wrong during this call. The call may end.";
  struct Case {
    json error;  // "type" and "callId" added
    Strings events;
  };
  // An "ERROR" record without "reasonPhrase" never leaves the protocol handler: the phone is given
  // one directly (null: no reason).
  const Case cases[] = {
      {{{"errorType", "BUSY"}, {"reasonPhrase", "Busy Here"}}, {"call.status busy"}},
      {{{"errorType", "DECLINED"}, {"reasonPhrase", nullptr}},
       {"call.dialFailure " + lead + " An error occurred: DECLINED. Server sent nil reason", "call.status error"}},
      {{{"errorType", "FAILED"}, {"reasonPhrase", "Gone"}},
       {"call.dialFailure " + lead + " Gone", "call.status error"}},
  };
  for (const Case& c : cases) {
    CallHarness harness;
    OfferedCall offered(harness);
    ASSERT_TRUE(offered.call);
    harness.log->clear();
    harness.takeSent();
    json record = c.error;
    record["type"] = "ERROR";
    record["callId"] = offered.call->callId();
    // Only the case whose reasonPhrase is null goes straight to the phone; the others travel as
    // records through the protocol handler.
    if (record["reasonPhrase"].is_null()) {
      harness.run(harness.phoneImpl().receivedErrorForCall(offered.call->callId(), c.error["errorType"], std::nullopt));
      harness.settle();
    } else {
      harness.receiveRecord(record);
    }
    EXPECT_EQ(harness.events("call."), c.events) << record.dump();
    // Each error stops the call's streaming exactly once, and no "END" is sent for a call that was
    // not yet established.
    EXPECT_EQ(harness.events("media.terminateStreaming").size(), 1u) << record.dump();
    EXPECT_TRUE(harness.phone->currentCalls().empty()) << record.dump();
    EXPECT_TRUE(harness.transport->sent().empty()) << record.dump();
    // Ending the failed call afterwards must not disturb the next case, which uses a fresh
    // harness.
    offered.call->end();
    harness.settle();
  }
}

TEST(ZIVClientPhone, CallFailureEndsTheCallWhateverTheDelegateImplements) {
  CallHarness harness;
  // Form::neither is passed as the delegate's form; the failure must end the call all the same.
  OfferedCall offered(harness, Form::neither);
  ASSERT_TRUE(offered.call);
  const std::string id = offered.call->callId();
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  ASSERT_EQ(offered.call->status(), ZIVClientCallStatus::inCall);
  harness.takeSent();
  harness.receiveRecord({{"type", "ERROR"}, {"callId", id}, {"errorType", "FAILED"}, {"reasonPhrase", "Gone"}});
  // Unlike a failure during the dial, an error after the call is established sends an "END".
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "END"}, {"callId", id}}}));
  EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::setup);
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}

TEST(ZIVClientPhone, ProvisionalResponses) {
  CallHarness harness;
  platform::LogCapture capture;
  OfferedCall offered(harness);
  ASSERT_TRUE(offered.call);
  harness.log->clear();
  // Only statuses 180 to 183 are reported, numbered 1 to 4 (status minus 179); 179 and 184 fall
  // outside and are dropped with a log line.
  for (const int status : {179, 180, 181, 182, 183, 184}) {
    harness.receiveRecord({{"type", "PROVISIONAL_RESPONSE"},
                           {"provisionalCallId", offered.call->callId()},
                           {"provisionalStatus", status},
                           {"provisionalReason", "r" + std::to_string(status)}});
  }
  EXPECT_EQ(harness.events("call."), (Strings{"call.provisional 1 r180", "call.provisional 2 r181",
                                              "call.provisional 3 r182", "call.provisional 4 r183"}));
  EXPECT_EQ(capture.count("Dropping Provisional response with status179"), 1u);
  EXPECT_EQ(capture.count("Dropping Provisional response with status184"), 1u);
  // Provisional responses do not change the call's status.
  EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::preparingBufferViews);
}

TEST(ZIVClientPhone, ACompletionNeverCalledHoldsUpOnlyItsCall) {
  CallHarness harness;
  // Form::async makes each status event wait for the delegate to call its completion.
  OfferedCall offered(harness, Form::async);
  ASSERT_TRUE(offered.call);
  // The status event of the offer waits for the application, which never completes it.
  EXPECT_EQ(harness.events("call."), Strings{"call.status preparingBufferViews"});
  EXPECT_EQ(offered.delegate->pendingCompletions(), 1u);
  harness.takeSent();
  harness.receiveRecord(callRecord("RINGING", offered.call->callId()));
  // Records for other purposes are still handled while the completion is pending: the "PING" gets
  // its "PONG".
  harness.receiveRecord({{"type", "PING"}});
  EXPECT_EQ(harness.takeSentTypes(), Strings{"PONG"});
  // Ending the call cancels the wait; the delegate still hears the end, without holding it up.
  offered.call->end();
  harness.settle();
  // The offer, held back behind the pending status event, goes out only once the end cancels the
  // wait, and the "END" follows it.
  EXPECT_EQ(harness.takeSentTypes(), (Strings{"OFFER", "END"}));
  EXPECT_EQ(harness.events("call."), (Strings{"call.status preparingBufferViews", "call.status ringing",
                                              "call.status ended", "call.status setup"}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}


TEST(ZIVClientPhone, PropertiesViewsCameraAndSettings) {
  CallHarness harness;
  const auto& phone = harness.phone;
  // The defaults shown here are mirrored front camera preview, automatic resolution, 30 frames a
  // second and the front camera.
  EXPECT_TRUE(phone->mirrorFrontFacingCameraPreview());
  EXPECT_EQ(phone->preferredCaptureResolution(), ZIVVideoCapture::resolutionAuto);
  EXPECT_EQ(phone->preferredCaptureFrameRate(), 30);
  EXPECT_EQ(harness.phoneImpl().cameraPosition(), platform::CaptureDevicePosition::front);
  // The first call returns what the (not yet run) refresh found: nothing.
  EXPECT_EQ(phone->recommendedCaptureSettings(), ZIVVideoCaptureSettings{});
  harness.settle();
  const auto recommended = phone->recommendedCaptureSettings();
  ASSERT_TRUE(recommended && recommended->size() == 2u);
  EXPECT_EQ(*(*recommended)[0], *ZIVVideoCaptureSettingFactory::make(ZIVVideoCapture::resolution352x288, 20));
  EXPECT_EQ(*(*recommended)[1], *ZIVVideoCaptureSettingFactory::make(ZIVVideoCapture::resolution1280x720, 30));
  // Views set while no call is current reach no call; the preferences reach the next call.
  phone->setPreviewView(platform::View::make("early"));
  phone->setPreferredCaptureResolution(ZIVVideoCapture::resolution1280x720);
  phone->setPreferredCaptureFrameRate(24);
  auto phoneDelegate = std::make_shared<RecordingPhoneDelegate>(harness.log);
  phone->setDelegate(phoneDelegate);
  OfferedCall offered(harness, Form::sync, D::sendAndReceive, D::sendOnly);
  ASSERT_TRUE(offered.call);
  EXPECT_EQ(harness.events("media.attachLocalView"), Strings{"media.attachLocalView early"});
  EXPECT_EQ(harness.events("media.updateCaptureSettings"), Strings{"media.updateCaptureSettings resolution1280x720 24"});
  // The capture resolution of the media handler decides the image attribute's send size.
  const auto offer = harness.takeSent().at(1);
  EXPECT_TRUE(offer.at("sdp").get<std::string>().ends_with("a=imageattr:* send [x=1280,y=720] recv [x=640,y=480]\r\n"));
  harness.log->clear();
  phone->setPreviewView(platform::View::make("preview"));
  harness.settle();
  phone->setRemoteView(platform::View::make("remote"));
  harness.settle();
  phone->setCamera(platform::CaptureDevicePosition::back);
  harness.settle();
  // Each change reaches the current call's media in order; the back camera is passed to the media
  // as 1.
  EXPECT_EQ(harness.events("media."), (Strings{"media.attachLocalView preview", "media.attachRemoteView remote",
                                               "media.setCamera 1"}));
  EXPECT_EQ(offered.call->remoteView()->name(), "remote");
  // A camera change of a call that sends video reaches the phone's delegate.
  const auto handler = harness.media.handlers().at(0);
  // Raised as if by the media handler through its delegate; the phone's delegate receives the
  // resolution, frame rate and camera.
  harness.run(handler->delegate().lock()->notifyPhoneOfSettingsChange(
      ZIVVideoCaptureSettingFactory::make(ZIVVideoCapture::resolution1280x720, 30), platform::CaptureDevicePosition::back));
  EXPECT_EQ(harness.events("phone."), Strings{"phone.settings resolution1280x720 30 1"});
}

TEST(ZIVClientPhone, EndingACallThatAwaitsItsConfiguration) {
  const auto clock = std::make_shared<platform::ManualTimeSource>();
  const platform::ScopedTimeSource useClock(clock);
  CallHarness harness;
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto call = harness.dial(delegate, D::sendAndReceive, D::none);
  ASSERT_TRUE(call);
  harness.takeSent();
  // endAsync completes before the second end call, which then sends nothing more.
  harness.await([&](std::function<void()> done) { call->endAsync(std::move(done)); });
  call->end();
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "END"}, {"callId", call->callId()}}}));
  EXPECT_EQ(harness.events("call."), (Strings{"call.status ended", "call.status setup"}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
  // Its late configuration waits for a current call with its identifier, up to 5 s, and then
  // prepares nothing; its servers serve no other call.
  harness.receiveRecord(callConfig(call->callId()));
  EXPECT_EQ(clock->sleepers(), 1u);
  // After 5 s the task gives up: no sleeper remains, and no servers, offer or records are
  // produced.
  clock->advance(std::chrono::seconds(5));
  harness.settle();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(harness.phoneImpl().turnServers().empty());
  EXPECT_TRUE(harness.events("media.retrieveSDPOffer").empty());
  EXPECT_TRUE(harness.transport->sent().empty());
}

// A "CALL_CONFIG" for `callId` naming `count` TURN servers "turn:<name>-<n>.example".
json serversFor(const std::string& callId, int count, const std::string& name) {
  // Every URL goes into one server entry with a shared username and credential.
  json urls = json::array();
  for (int index = 0; index < count; ++index) urls.push_back("turn:" + name + "-" + std::to_string(index) + ".example");
  json record = callRecord("CALL_CONFIG", callId);
  record["iceServers"] = json::array({{{"urls", urls}, {"username", "user"}, {"credential", "secret"}}});
  return record;
}

Strings urlsOf(const std::vector<RTCIceServer>& servers) {
  Strings urls;
  // Reads the first URL of each server; the expected lists below show one server per URL named in
  // the record.
  for (const auto& server : servers) urls.push_back(server.urls.at(0));
  return urls;
}

// While a dial is under way the gateway names servers for fifty calls that never come; the next
// call's media starts with none of them, and takes its own servers, up to the bound.
TEST(ZIVClientPhone, ServersForCallsThatNeverComeReachNoOtherCall) {
  const auto clock = std::make_shared<platform::ManualTimeSource>();
  const platform::ScopedTimeSource useClock(clock);
  CallHarness harness;
  platform::LogCapture capture;
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto first = harness.dial(delegate, D::sendAndReceive, D::none);
  ASSERT_TRUE(first);
  constexpr int flood = 50;
  // Fifty configurations for identifiers no call has, each naming 40 servers, each starting its
  // own wait for a matching call.
  for (int index = 0; index < flood; ++index) {
    harness.receiveRecord(serversFor("CL-never-" + std::to_string(index), 40, "flood" + std::to_string(index)));
  }
  EXPECT_EQ(clock->sleepers(), static_cast<std::size_t>(flood));
  // All fifty waits end after 5 s, leaving no sleeper.
  clock->advance(std::chrono::seconds(5));
  harness.settle();
  EXPECT_EQ(clock->sleepers(), 0u);
  harness.receiveRecord(callRecord("END", first->callId()));
  // Ending the first call leaves no servers on the phone, including none from the flood.
  EXPECT_TRUE(harness.phoneImpl().turnServers().empty());

  const auto second = harness.dial(delegate, D::sendAndReceive, D::none);
  ASSERT_TRUE(second);
  const json own = serversFor(second->callId(), 40, "own");
  harness.receiveRecord(own);
  const auto made = harness.media.turnServersSeen();
  ASSERT_EQ(made.size(), 2u);
  // The second media handler is made with no servers at all, so nothing from the flood reached it.
  EXPECT_TRUE(made[1].empty()) << made[1].size() << " servers of other calls";
  Strings expected;
  for (int index = 0; index < static_cast<int>(ZIVClientPhone::maximumIceServers); ++index) {
    expected.push_back("turn:own-" + std::to_string(index) + ".example");
  }
  EXPECT_EQ(harness.events("media.addIceServers"),
            Strings{"media.addIceServers " + std::to_string(ZIVClientPhone::maximumIceServers)});
  // Of the 40 URLs the call keeps only the first maximumIceServers; the log line shows that bound
  // is 32, so 40 − 32 = 8 are dropped.
  EXPECT_EQ(urlsOf(CallImpl::of(*second).iceServers()), expected);
  // The next call starts with these.
  EXPECT_EQ(urlsOf(harness.phoneImpl().turnServers()), expected);
  EXPECT_EQ(capture.count("Dropped 8 ICE servers of the configuration of call " + second->callId() +
                          ": a call takes at most 32"),
            1u);
  // Its preparation went on: the offer is out.
  EXPECT_THAT(harness.takeSentTypes(), testing::Contains("OFFER"));
}

TEST(CallStatusMachineWithACall, StatusStepsReachTheDelegateAndTheLog) {
  CallHarness harness;
  platform::LogCapture capture;
  OfferedCall offered(harness, Form::async);
  ASSERT_TRUE(offered.call);
  // Completing the offer's pending status event lets the call go on to the next step.
  offered.delegate->complete();
  harness.settle();
  // The log line of a step follows the delegate's completion.
  harness.receiveRecord(callRecord("RINGING", offered.call->callId()));
  EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::ringing);
  // The status changes at once, but its log line waits for the delegate's completion.
  EXPECT_EQ(capture.count("Call Ringing"), 0u);
  offered.delegate->complete();
  harness.settle();
  EXPECT_EQ(capture.count("Call Ringing"), 1u);
  // A refused step (ringing to ringing, inCall to inCall) changes nothing and reports nothing.
  harness.receiveRecord(callRecord("ESTABLISHED", offered.call->callId()));
  offered.delegate->complete();
  harness.settle();
  // A second "ESTABLISHED" is a refused step: no status event, no completion to wait for, no
  // second log line.
  harness.receiveRecord(callRecord("ESTABLISHED", offered.call->callId()));
  harness.settle();
  EXPECT_EQ(offered.delegate->pendingCompletions(), 0u);
  EXPECT_EQ(capture.count("In Call"), 1u);
  EXPECT_EQ(harness.events("call."), (Strings{"call.status preparingBufferViews", "call.status ringing",
                                              "call.status inCall"}));
}

TEST(CallStatusMachineWithACall, InterruptionsWhileInCall) {
  CallHarness harness;
  OfferedCall offered(harness);
  ASSERT_TRUE(offered.call);
  const auto call = establish(harness, offered);
  ASSERT_EQ(call->status(), ZIVClientCallStatus::inCall);
  harness.log->clear();
  harness.takeSent();
  // Posts an audio session interruption notification of the given type on the global centre, which
  // the call observes.
  auto post = [](std::int64_t type) {
    platform::NotificationCenter::defaultCenter().post(
        {platform::kAudioSessionInterruptionNotification, {{platform::kAudioSessionInterruptionTypeKey, type}}});
  };
  platform::LogCapture capture;
  post(0);
  // Type 0 means the session resumed; type 7 is neither a start nor an end of an interruption and
  // produces no event.
  post(7);
  harness.settle();
  EXPECT_EQ(harness.events("call."), Strings{"call.interruption Session resumed"});
  EXPECT_EQ(capture.count("AV session interruption ended"), 1u);
  EXPECT_EQ(capture.count("AV session was interrupted, notifying delegate"), 0u);
  // Type 1 interrupts the session, which fails the call, ends it and sends "END".
  post(1);
  harness.settle();
  EXPECT_EQ(harness.events("call."), (Strings{"call.interruption Session resumed", "call.interruption Session interrupted",
                                              "call.callFailure callFailure", "call.status ended", "call.status setup"}));
  EXPECT_EQ(capture.count("AV session was interrupted, notifying delegate"), 1u);
  EXPECT_EQ(harness.takeSentTypes(), Strings{"END"});
  // The ended call no longer listens.
  post(1);
  harness.settle();
  // The count stays at 5, so the ended call no longer observes the notification.
  EXPECT_EQ(harness.events("call.").size(), 5u);
}


// --- Incoming calls


// The rewritten local description of a call without video: the video line's port 0, the image
// attribute last.
std::string audioOnlyDescription() {
  // The fake handler's description with video none, rewritten as an outgoing audio-only offer
  // would be: port 0 on the video line and the image attribute as the last line, using the default
  // first preset.
  std::string sdp = FakeWebRTCHandler::sdp(D::sendAndReceive, D::none);
  sdp.replace(sdp.find("m=video 9"), 9, "m=video 0");
  return sdp + "a=imageattr:* send [x=352,y=288] recv [x=640,y=480]\r\n";
}


TEST(ZIVClientPhone, IncomingCallAnsweredAudioOnly) {
  CallHarness harness({localCandidate()});
  platform::LogCapture capture;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  // An offer for a connected call makes the phone send "RINGING" and report the call to its
  // delegate as alerting.
  EXPECT_EQ(harness.takeSent(), std::vector<json>{callRecord("RINGING", "CL-in")});
  EXPECT_EQ(harness.events("phone."), Strings{"phone.didReceive CL-in ZIVClientCallStatusAlerting"});
  EXPECT_EQ(ringing.call->remoteAddress(), "alice");
  // Receiving the offer moves the offer type machine to hold.
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::hold);
  EXPECT_EQ(capture.count("Added inbound call with audio: true, video: true, status: ZIVClientCallsetup, id: CL-in"),
            1u);
  // The call's own servers came with its configuration, after its media handler was made.
  EXPECT_EQ(harness.phoneImpl().turnServers().size(), 1u);

  ringing.call->answer(D::sendAndReceive, D::none);
  harness.settle();
  const auto sent = harness.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  // The answer carries the same rewritten audio-only description as an outgoing offer would, and
  // its candidate follows it.
  EXPECT_EQ(sent[0], (json{{"type", "ANSWER"}, {"callId", "CL-in"}, {"sdp", audioOnlyDescription()}}));
  EXPECT_EQ(sent[1]["type"], "ICE_CANDIDATE");
  harness.receiveRecord(callRecord("ESTABLISHED", "CL-in"));
  EXPECT_EQ(harness.events("call."),
            (Strings{"call.status preparingBufferViews", "call.status mediaPending", "call.status inCall"}));
  // The call's own servers reached its media before the answer was made.
  EXPECT_EQ(harness.events("media.addIceServers"), Strings{"media.addIceServers 1"});
  EXPECT_EQ(harness.events("media.retrieveSDPAnswer"), Strings{"media.retrieveSDPAnswer SendAndReceive None"});
}

TEST(ZIVClientPhone, AnswerAsync) {
  CallHarness harness;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  harness.takeSent();
  harness.await([&](std::function<void()> done) {
    ringing.call->answerAsync(D::sendAndReceive, D::sendAndReceive, std::move(done));
  });
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{"ANSWER"});
}

TEST(ZIVClientPhone, AnswerRefusedForPermissionEndsTheCall) {
  // "END" goes out and no "ANSWER".
  CallHarness refusing;
  RingingCall refused(refusing, "CL-no");
  ASSERT_TRUE(refused.call);
  refusing.takeSent();
  // The global authorization is denied only around the answer and restored afterwards.
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, platform::AuthorizationStatus::denied);
  refused.call->answer(D::sendAndReceive, D::sendAndReceive);
  refusing.settle();
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video,
                                                  platform::AuthorizationStatus::authorized);
  // A refused answer ends the call: "END" goes out and no "ANSWER".
  EXPECT_EQ(refusing.takeSentTypes(), Strings{"END"});
  EXPECT_EQ(refusing.events("call.permissionFailure").size(), 1u);
  EXPECT_TRUE(refusing.phone->currentCalls().empty());
}

TEST(ZIVClientPhone, GlareOnAnOutgoingCallEndsIt) {
  CallHarness harness;
  OfferedCall offered(harness);
  ASSERT_TRUE(offered.call);
  harness.takeSent();
  // An "OFFER" for a call this side is already offering is glare; the call ends and an "END" is
  // sent.
  harness.receiveRecord(offerRecord(offered.call->callId(), FakeWebRTCHandler::sdp(D::sendAndReceive, D::none)));
  EXPECT_EQ(harness.takeSent(), std::vector<json>{callRecord("END", offered.call->callId())});
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}

TEST(ZIVClientPhone, AnOfferWaitsForItsConnectInItsOwnTask) {
  const auto clock = std::make_shared<platform::ManualTimeSource>();
  const platform::ScopedTimeSource useClock(clock);
  CallHarness harness;
  auto phoneDelegate = std::make_shared<RecordingPhoneDelegate>(harness.log);
  harness.phone->setDelegate(phoneDelegate);
  // The offer arrives before its "CONNECT" and waits in its own task rather than blocking the
  // record stream.
  harness.receiveRecord(offerRecord("CL-late", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  // The stream goes on meanwhile: a "PING" is answered at once.
  harness.receive(R"([{"type":"PING"}])");
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{"PONG"});
  // 2 s pass without a "CONNECT", which is still inside the 5 s the offer waits.
  clock->advance(std::chrono::seconds(2));
  harness.settle();
  harness.receiveRecord(connectRecord("CL-late"));
  // The waiting offer notices the new call on its next check, after 100 ms, and the call starts
  // ringing.
  clock->advance(std::chrono::milliseconds(100));
  harness.settle();
  EXPECT_EQ(harness.takeSent(), std::vector<json>{callRecord("RINGING", "CL-late")});
  EXPECT_EQ(harness.events("phone."), Strings{"phone.didReceive CL-late ZIVClientCallStatusAlerting"});

  // An offer for an identifier nobody connects: nothing, once 5 s have passed.
  harness.receiveRecord(offerRecord("CL-never", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  // At most 60 steps of 100 ms, 6 s in all, which is more than the 5 s wait, so the loop stops
  // either when no sleeper remains or at the bound.
  for (int step = 0; step < 60 && clock->sleepers() > 0; ++step) {
    clock->advance(std::chrono::milliseconds(100));
    harness.settle();
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(harness.transport->sent().empty());
  // The unconnected offer made no call; only CL-late is current.
  EXPECT_EQ(harness.phone->currentCalls().size(), 1u);
}

TEST(ZIVClientPhone, AnswerForAnUnknownCall) {
  CallHarness harness;
  harness.receiveRecord({{"type", "ANSWER"}, {"callId", "CL-1"}, {"sdp", "v=0"}});
  // An answer for an unknown identifier is answered with a "NOTFOUND" error naming the identifier.
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "ERROR"},
                                                    {"callId", "CL-1"},
                                                    {"errorType", "NOTFOUND"},
                                                    {"reasonPhrase", "Received ANSWER for unknown call with call ID:CL-1"}}}));
}

TEST(ZIVClientPhone, RemoteCandidatesBeforeInCallWaitForTheRemoteDescription) {
  CallHarness harness;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  const json candidate = {{"type", "ICE_CANDIDATE"}, {"callId", "CL-in"}, {"candidate", "candidate:early"},
                          {"sdpMLineIndex", "0"}, {"sdpMid", "0"}};
  harness.receiveRecord(candidate);
  // A candidate that arrives before the remote description is set is held back, not passed to the
  // media.
  EXPECT_TRUE(harness.events("media.receivedRemoteICECandidate").empty());
  ringing.call->answer(D::sendAndReceive, D::sendAndReceive);
  harness.settle();
  json later = candidate;
  later["candidate"] = "candidate:later";
  harness.receiveRecord(later);
  // The prefix "media.re" matches both the retrieved answer and the received candidates, so the
  // order of all three is checked at once.
  const auto media = harness.events("media.re");
  EXPECT_EQ(media, (Strings{"media.retrieveSDPAnswer SendAndReceive SendAndReceive",
                            "media.receivedRemoteICECandidate candidate:early",
                            "media.receivedRemoteICECandidate candidate:later"}));
  // After the end a candidate is refused.
  ringing.call->end();
  harness.settle();
  harness.receiveRecord(later);
  // After the end, the later candidate is refused and the count stays at two.
  EXPECT_EQ(harness.events("media.receivedRemoteICECandidate").size(), 2u);
}

TEST(ZIVClientPhone, AnInCallOfferIsAnsweredWithTheMediaChangeEvents) {
  CallHarness harness;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  ringing.answerAndEstablish(harness, D::sendAndReceive, D::none);
  // The far side adds video: the offer is answered at once with both media.
  harness.receiveRecord(offerRecord("CL-in", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  // An offer from the far side during an established call is answered straight away, without
  // asking the application.
  EXPECT_EQ(harness.takeSentTypes(), Strings{"ANSWER"});
  EXPECT_EQ(harness.events("call."), (Strings{"call.willReceiveMediaChange", "call.mediaChange"}));
  EXPECT_EQ(harness.events("media.retrieveSDPAnswer"),
            Strings{"media.retrieveSDPAnswer SendAndReceive SendAndReceive"});
  // The phone's delegate hears nothing, because no new call was made.
  EXPECT_EQ(harness.events("phone."), Strings{});
}

TEST(ZIVClientPhone, AnOfferRequestMakesTheAnswerAnOffer) {
  CallHarness harness;
  auto phoneDelegate = std::make_shared<RecordingPhoneDelegate>(harness.log);
  harness.phone->setDelegate(phoneDelegate);
  harness.receiveRecord(connectRecord("CL-req"));
  harness.receiveRecord({{"type", "OFFER_REQUEST"}, {"callId", "CL-req"}, {"remoteParty", "alice"}});
  // Here the application hears of the call before "RINGING" goes out.
  EXPECT_EQ(harness.events("phone.didReceive"), Strings{"phone.didReceive CL-req ZIVClientCallStatusAlerting"});
  EXPECT_EQ(harness.takeSentTypes(), Strings{"RINGING"});
  const auto call = harness.phone->currentCalls().at(0);
  EXPECT_EQ(call->remoteAddress(), "alice");
  call->answer(D::sendAndReceive, D::none);
  harness.settle();
  const auto sent = harness.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Answering the request sends an offer instead of an answer, with the rewritten audio-only
  // description.
  EXPECT_EQ(sent[0], (json{{"type", "OFFER"}, {"callId", "CL-req"}, {"sdp", audioOnlyDescription()}}));
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", "CL-req"}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::none)}});
  EXPECT_EQ(harness.takeSentTypes(), Strings{"OK"});

  // Within the call, a request for a new offer offers both media; the video this side does not
  // send is switched off before the offer goes out.
  harness.receiveRecord(callRecord("ESTABLISHED", "CL-req"));
  harness.log->clear();
  harness.receiveRecord({{"type", "OFFER_REQUEST"}, {"callId", "CL-req"}, {"remoteParty", "alice"}});
  // Within the call, a request for a new offer offers both media with sendAndReceive.
  EXPECT_EQ(harness.events("media.retrieveSDPOffer"),
            Strings{"media.retrieveSDPOffer SendAndReceive SendAndReceive"});
  const auto order = harness.events("");
  const auto muted = std::find(order.begin(), order.end(), "media.setLocalVideoEnabled false");
  const auto offered = std::find(order.begin(), order.end(), "transport.send OFFER");
  // If the offer were never sent, `offered` would be the end and this check would still pass; the
  // next check makes sure the offer was sent.
  EXPECT_LT(muted, offered);
  EXPECT_NE(offered, order.end());
  // An offer request while an offer awaits its answer is glare: the call ends.
  harness.takeSent();
  // The previous offer is still unanswered, so a new request is glare and ends the call.
  harness.receiveRecord({{"type", "OFFER_REQUEST"}, {"callId", "CL-req"}, {"remoteParty", "alice"}});
  EXPECT_EQ(harness.takeSentTypes(), Strings{"END"});
}

TEST(ZIVClientPhone, StoppingTheSessionEndsTheCallBeforeTheSocketCloses) {
  CallHarness harness;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  ringing.answerAndEstablish(harness, D::sendAndReceive, D::sendAndReceive);
  harness.await([&](std::function<void()> done) { harness.uc->stopSessionAsync(std::move(done)); });
  harness.settle();
  const auto order = harness.events("transport.");
  const auto end = std::find(order.begin(), order.end(), "transport.send END");
  const auto close = std::find(order.begin(), order.end(), "transport.close");
  ASSERT_NE(close, order.end());
  // The call's "END" must be sent before the transport closes; otherwise the gateway would never
  // receive it.
  EXPECT_LT(end, close);
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}

TEST(ZIVClientPhone, AnotherErrorDuringACallFailsItThenEndsIt) {
  CallHarness harness;
  RingingCall ringing(harness, "CL-in");
  ASSERT_TRUE(ringing.call);
  ringing.answerAndEstablish(harness, D::sendAndReceive, D::sendAndReceive);
  harness.receiveRecord({{"type", "ERROR"}, {"callId", "CL-in"}, {"errorType", "DECLINED"}, {"reasonPhrase", "No"}});
  const auto events = harness.events("call.");
  // The failure is reported first, then error, ended and setup in that order.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with("call.callFailure"));
  EXPECT_EQ((Strings{events[1], events[2], events[3]}),
            (Strings{"call.status error", "call.status ended", "call.status setup"}));
  // An error during an established call ends it with an "END" to the gateway.
  EXPECT_EQ(harness.takeSent(), std::vector<json>{callRecord("END", "CL-in")});
}

TEST(ZIVClientPhone, AbandonedCallsLetGoOfTheirMediaAndObservers) {
  // Each case leaves one media handler made by the engine and, unless it is null, a call it
  // abandoned; neither may stay held by the kit.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ZIVClientCall>(CallHarness&)> abandon;
  };
  // Sets the global video authorization; each case restores it before returning.
  const auto denyVideo = [](platform::AuthorizationStatus status) {
    platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, status);
  };
  const Case cases[] = {
      {"dial refused for permission",
       [&](CallHarness& harness) {
         denyVideo(platform::AuthorizationStatus::denied);
         const auto call = harness.dial(std::make_shared<RecordingCallDelegate>(harness.log, Form::sync),
                                        D::sendAndReceive, D::sendAndReceive);
         denyVideo(platform::AuthorizationStatus::authorized);
         return call;
       }},
      {"answer refused for permission",
       [&](CallHarness& harness) {
         RingingCall ringing(harness, "CL-no");
         denyVideo(platform::AuthorizationStatus::denied);
         if (ringing.call) ringing.call->answer(D::sendAndReceive, D::sendAndReceive);
         harness.settle();
         denyVideo(platform::AuthorizationStatus::authorized);
         return ringing.call;
       }},
      {"cancelled while waiting for its configuration",
       [&](CallHarness& harness) {
         const auto call = harness.dial(std::make_shared<RecordingCallDelegate>(harness.log, Form::sync),
                                        D::sendAndReceive, D::none);
         if (call) call->end();
         harness.settle();
         return call;
       }},
  };
  const char* foreground = platform::kApplicationWillEnterForegroundNotification;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness harness;
    // Taken before the case runs so that observers left by other tests do not count.
    const std::size_t observersBefore = platform::NotificationCenter::defaultCenter().observerCount(foreground);
    // Only a weak reference is kept, so the call can be destroyed once the phone and harness
    // release it.
    std::weak_ptr<ZIVClientCall> call = c.abandon(harness);
    harness.settle();
    EXPECT_TRUE(harness.phone->currentCalls().empty());
    EXPECT_TRUE(call.expired());
    ASSERT_EQ(harness.media.handlers().size(), 1u);
    const std::weak_ptr<FakeWebRTCHandler> handler = harness.media.handlers()[0];
    // The weak pointer does not count, so a use count of 1 means the engine's list is the only
    // owner left.
    EXPECT_EQ(handler.use_count(), 1) << "only the engine's own list may hold the handler";
    // The abandoned call must have removed its foreground observer.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(foreground), observersBefore);
  }
}

TEST(ZIVClientPhone, ASecondConnectForACurrentCallIsLoggedAndIgnored) {
  CallHarness harness;
  platform::LogCapture capture;
  harness.receiveRecord(connectRecord("CL-in"));
  harness.receiveRecord(connectRecord("CL-in"));
  // The second "CONNECT" for an identifier that is already current is logged and changes nothing.
  EXPECT_EQ(capture.count("Ignoring CONNECT for call CL-in, which is current already"), 1u);
  // No second media handler is made for the duplicate.
  EXPECT_EQ(harness.media.handlers().size(), 1u);
  ASSERT_EQ(harness.phone->currentCalls().size(), 1u);
  // The first call goes on: its offer rings.
  harness.receiveRecord(offerRecord("CL-in", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  // The offer reaches the first call, which rings as usual.
  EXPECT_EQ(harness.takeSentTypes(), Strings{"RINGING"});
}

}  // namespace
}  // namespace KorveliOS
