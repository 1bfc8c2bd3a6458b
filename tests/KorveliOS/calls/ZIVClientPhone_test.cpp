#include <KorveliOS/ZIVClientPhone.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <platform/CaptureDevice.h>
#include <platform/AudioSession.h>
#include <platform/LogCapture.h>
#include <platform/NotificationCenter.h>
#include <platform/TimeSource.h>

#include "CallTestSupport.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::CallHarness;
using testsupport::FakeWebRTCHandler;
using testsupport::RecordingCallDelegate;
using D = ZIVMediaDirection;
using Form = RecordingCallDelegate::Form;
using Strings = std::vector<std::string>;

RTCIceCandidate localCandidate() { return {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", 0, "0"}; }

json callRecord(const std::string& type, const std::string& callId) { return {{"type", type}, {"callId", callId}}; }

json callConfig(const std::string& callId) {
  json record = callRecord("CALL_CONFIG", callId);
  record["iceServers"] = json::array(
      {{{"urls", json::array({"turn:turn.example:3478"})}, {"username", "user"}, {"credential", "secret"}}});
  return record;
}

// A dialled call whose "CALL_CONFIG" has been handled: its offer is out and awaits the answer.
struct OfferedCall {
  explicit OfferedCall(CallHarness& harness, Form form = Form::sync, D audio = D::sendAndReceive,
                       D video = D::sendAndReceive)
      : delegate(std::make_shared<RecordingCallDelegate>(harness.log, form)) {
    call = harness.dial(delegate, audio, video);
    if (!call) return;
    harness.receiveRecord(callConfig(call->callId()));
  }
  std::shared_ptr<RecordingCallDelegate> delegate;
  std::shared_ptr<ZIVClientCall> call;
};

TEST(ZIVClientPhone, OutgoingCallFromDialToEnd) {
  CallHarness harness({localCandidate()});
  platform::LogCapture capture;
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto call = harness.dial(delegate, D::sendAndReceive, D::none);
  ASSERT_TRUE(call);
  const std::string id = call->callId();
  EXPECT_TRUE(id.starts_with("CL-"));
  EXPECT_EQ(id.size(), 39u);
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "CONNECT"}, {"callId", id}, {"remoteAddress", "bob"}}}));
  EXPECT_EQ(harness.phone->currentCalls(), std::vector<std::shared_ptr<ZIVClientCall>>{call});
  EXPECT_EQ(harness.phoneImpl().offerTypeMachine()->state(), OfferType::outbound);
  EXPECT_EQ(capture.count("createCallToAddress: bob, withAudio: SendAndReceive, video: None"), 1u);
  EXPECT_EQ(capture.count("Added outbound call to bob, with audio: SendAndReceive, video: None, delegate: true, "
                          "status: ZIVClientCallsetup"),
            1u);

  // "CALL_CONFIG": the media handler is prepared and the first offer goes out, rewritten: the
  // video line of a call without video has port 0, and the image attribute is the last line.
  harness.receiveRecord(callConfig(id));
  std::string offer = FakeWebRTCHandler::sdp(D::sendAndReceive, D::none);
  offer.replace(offer.find("m=video 9"), 9, "m=video 0");
  offer += "a=imageattr:* send [x=0,y=0] recv [x=640,y=480]\r\n";
  const auto sent = harness.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "OFFER"}, {"callId", id}, {"sdp", offer}}));
  EXPECT_EQ(sent[1], (json{{"type", "ICE_CANDIDATE"},
                           {"callId", id},
                           {"candidate", localCandidate().sdp},
                           {"sdpMLineIndex", "0"},
                           {"sdpMid", "0"}}));
  EXPECT_EQ(harness.phoneImpl().turnServers().size(), 1u);

  harness.receiveRecord(callRecord("RINGING", id));
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  EXPECT_EQ(harness.media.handlers().at(0)->remoteAnswer(),
            FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive));
  EXPECT_EQ(harness.takeSentTypes(), Strings{"OK"});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  EXPECT_EQ(call->status(), ZIVClientCallStatus::inCall);

  call->end();
  call->end();
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "END"}, {"callId", id}}}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
  EXPECT_EQ(call->status(), ZIVClientCallStatus::setup);
  EXPECT_EQ(harness.events("call."),
            (Strings{"call.status preparingBufferViews", "call.status ringing", "call.willReceiveMediaChange",
                     "call.mediaChange", "call.status inCall", "call.status ended", "call.status setup"}));
  EXPECT_EQ(harness.events("media."),
            (Strings{"media.make stun=0 turn=0", "media.setLocalVideoEnabled true",
                     "media.updateCaptureSettings resolutionAuto 30", "media.retrieveSDPOffer SendAndReceive None",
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
  ASSERT_EQ(harness.phone->currentCalls().size(), 1u);
  EXPECT_EQ(harness.phone->currentCalls()[0]->remoteAddress(), "bob");
  EXPECT_EQ(harness.takeSentTypes(), Strings{"CONNECT"});
  EXPECT_EQ(capture.count("Rejecting attempt to dial, another call is already in progress."), 1u);

  // While a call is current: refused, nothing made or sent, the directions unchanged.
  EXPECT_EQ(harness.dial(delegate, D::receiveOnly, D::receiveOnly), nullptr);
  EXPECT_EQ(harness.takeSentTypes(), Strings{});
  EXPECT_EQ(harness.media.handlers().size(), 1u);
  EXPECT_EQ(harness.phoneImpl().audioDirection(), D::sendAndReceive);
  EXPECT_EQ(capture.count("Rejecting attempt to dial, another call is already in progress."), 2u);
  // The synchronous form returns what the phone recorded as the call in progress when it was made:
  // each synchronous dial records it afresh.
  harness.phone->createCall("dave", D::none, D::none, delegate);
  harness.settle();
  EXPECT_EQ(harness.phone->createCall("erin", D::none, D::none, delegate), harness.phone->currentCalls()[0]);
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{});
}

TEST(ZIVClientPhone, DialRefusedByThePermissions) {
  CallHarness harness;
  platform::LogCapture capture;
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, platform::AuthorizationStatus::denied);
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  const auto call = harness.dial(delegate, D::sendAndReceive, D::sendAndReceive);
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video,
                                                  platform::AuthorizationStatus::authorized);
  EXPECT_EQ(call, nullptr);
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
  harness.phoneImpl().setMediaHandlerFactory(nullptr);
  auto delegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
  EXPECT_EQ(harness.dial(delegate, D::sendAndReceive, D::none), nullptr);
  EXPECT_EQ(harness.events("call."), Strings{"call.callFailure dialFailure"});
  EXPECT_TRUE(harness.transport->sent().empty());
  EXPECT_EQ(capture.count("No media engine to place the call with: the call is not placed"), 1u);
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
    if (record["reasonPhrase"].is_null()) {
      harness.run(harness.phoneImpl().receivedErrorForCall(offered.call->callId(), c.error["errorType"], std::nullopt));
      harness.settle();
    } else {
      harness.receiveRecord(record);
    }
    EXPECT_EQ(harness.events("call."), c.events) << record.dump();
    EXPECT_EQ(harness.events("media.terminateStreaming").size(), 1u) << record.dump();
    EXPECT_TRUE(harness.phone->currentCalls().empty()) << record.dump();
    EXPECT_TRUE(harness.transport->sent().empty()) << record.dump();
    offered.call->end();
    harness.settle();
  }
}

TEST(ZIVClientPhone, CallFailureEndsTheCallWhateverTheDelegateImplements) {
  CallHarness harness;
  OfferedCall offered(harness, Form::neither);
  ASSERT_TRUE(offered.call);
  const std::string id = offered.call->callId();
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  ASSERT_EQ(offered.call->status(), ZIVClientCallStatus::inCall);
  harness.takeSent();
  harness.receiveRecord({{"type", "ERROR"}, {"callId", id}, {"errorType", "FAILED"}, {"reasonPhrase", "Gone"}});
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
  EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::preparingBufferViews);
}

TEST(ZIVClientPhone, ACompletionNeverCalledHoldsUpOnlyItsCall) {
  CallHarness harness;
  OfferedCall offered(harness, Form::async);
  ASSERT_TRUE(offered.call);
  // The status event of the offer waits for the application, which never completes it.
  EXPECT_EQ(harness.events("call."), Strings{"call.status preparingBufferViews"});
  EXPECT_EQ(offered.delegate->pendingCompletions(), 1u);
  harness.takeSent();
  harness.receiveRecord(callRecord("RINGING", offered.call->callId()));
  harness.receiveRecord({{"type", "PING"}});
  EXPECT_EQ(harness.takeSentTypes(), Strings{"PONG"});
  // Ending the call cancels the wait; the delegate still hears the end, without holding it up.
  offered.call->end();
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), (Strings{"OFFER", "END"}));
  EXPECT_EQ(harness.events("call."), (Strings{"call.status preparingBufferViews", "call.status ringing",
                                              "call.status ended", "call.status setup"}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}

// Records the phone's settings event.
class RecordingPhoneDelegate : public ZIVClientPhoneDelegate {
 public:
  explicit RecordingPhoneDelegate(std::shared_ptr<testsupport::EventLog> log) : log_(std::move(log)) {}
  bool phoneDidChangeSettingsForCamera(const std::shared_ptr<ZIVClientPhone>&, const ZIVVideoCaptureSetting& settings,
                                       platform::CaptureDevicePosition camera) override {
    log_->add("phone.settings " + std::string(rawValue(settings.resolution())) + " " +
              std::to_string(settings.frameRate()) + " " + std::to_string(static_cast<int>(camera)));
    return true;
  }

 private:
  std::shared_ptr<testsupport::EventLog> log_;
};

TEST(ZIVClientPhone, PropertiesViewsCameraAndSettings) {
  CallHarness harness;
  const auto& phone = harness.phone;
  EXPECT_TRUE(phone->mirrorFrontFacingCameraPreview());
  EXPECT_EQ(phone->preferredCaptureResolution(), ZIVVideoCapture::resolutionAuto);
  EXPECT_EQ(phone->preferredCaptureFrameRate(), 30);
  EXPECT_EQ(harness.phoneImpl().cameraPosition(), platform::CaptureDevicePosition::front);
  EXPECT_EQ(phone->recommendedCaptureSettings(), std::vector<ZIVVideoCaptureSetting>{});
  // Views set while no call is current reach no call; the preferences reach the next call.
  phone->setPreviewView(platform::View::make("early"));
  phone->setPreferredCaptureResolution(ZIVVideoCapture::resolution640x480);
  phone->setPreferredCaptureFrameRate(15);
  auto phoneDelegate = std::make_shared<RecordingPhoneDelegate>(harness.log);
  phone->setDelegate(phoneDelegate);
  OfferedCall offered(harness, Form::sync, D::sendAndReceive, D::sendOnly);
  ASSERT_TRUE(offered.call);
  EXPECT_EQ(harness.events("media.attachLocalView"), Strings{"media.attachLocalView early"});
  EXPECT_EQ(harness.events("media.updateCaptureSettings"), Strings{"media.updateCaptureSettings resolution640x480 15"});
  // The capture resolution of the media handler decides the image attribute's send size.
  const auto offer = harness.takeSent().at(1);
  EXPECT_TRUE(offer.at("sdp").get<std::string>().ends_with("a=imageattr:* send [x=640,y=480] recv [x=640,y=480]\r\n"));
  harness.log->clear();
  phone->setPreviewView(platform::View::make("preview"));
  phone->setRemoteView(platform::View::make("remote"));
  phone->setCamera(platform::CaptureDevicePosition::back);
  harness.settle();
  EXPECT_EQ(harness.events("media."), (Strings{"media.attachLocalView preview", "media.attachRemoteView remote",
                                               "media.setCamera 1"}));
  EXPECT_EQ(offered.call->remoteView()->name(), "remote");
  // A camera change of a call that sends video reaches the phone's delegate.
  const auto handler = harness.media.handlers().at(0);
  harness.run(handler->delegate().lock()->notifyPhoneOfSettingsChange(
      ZIVVideoCaptureSetting(ZIVVideoCapture::resolution1280x720, 30), platform::CaptureDevicePosition::back));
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
  harness.await([&](std::function<void()> done) { call->endAsync(std::move(done)); });
  call->end();
  harness.settle();
  EXPECT_EQ(harness.takeSent(), (std::vector<json>{{{"type", "END"}, {"callId", call->callId()}}}));
  EXPECT_EQ(harness.events("call."), (Strings{"call.status ended", "call.status setup"}));
  EXPECT_TRUE(harness.phone->currentCalls().empty());
  // Its late configuration waits for a current call with its identifier, up to 5 s, and then
  // prepares nothing; its servers are kept for the next call.
  harness.receiveRecord(callConfig(call->callId()));
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(std::chrono::seconds(5));
  harness.settle();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(harness.phoneImpl().turnServers().size(), 1u);
  EXPECT_TRUE(harness.events("media.retrieveSDPOffer").empty());
  EXPECT_TRUE(harness.transport->sent().empty());
}

// A call taken to inCall: answered and established.
std::shared_ptr<ZIVClientCall> establish(CallHarness& harness, const OfferedCall& offered) {
  const std::string id = offered.call->callId();
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  return offered.call;
}

TEST(CallStatusMachineWithACall, StatusStepsReachTheDelegateAndTheLog) {
  CallHarness harness;
  platform::LogCapture capture;
  OfferedCall offered(harness, Form::async);
  ASSERT_TRUE(offered.call);
  offered.delegate->complete();
  harness.settle();
  // The log line of a step follows the delegate's completion.
  harness.receiveRecord(callRecord("RINGING", offered.call->callId()));
  EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::ringing);
  EXPECT_EQ(capture.count("Call Ringing"), 0u);
  offered.delegate->complete();
  harness.settle();
  EXPECT_EQ(capture.count("Call Ringing"), 1u);
  // A refused step (ringing to ringing, inCall to inCall) changes nothing and reports nothing.
  harness.receiveRecord(callRecord("ESTABLISHED", offered.call->callId()));
  offered.delegate->complete();
  harness.settle();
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
  auto post = [](std::int64_t type) {
    platform::NotificationCenter::defaultCenter().post(
        {platform::kAudioSessionInterruptionNotification, {{platform::kAudioSessionInterruptionTypeKey, type}}});
  };
  post(0);
  post(7);
  harness.settle();
  EXPECT_EQ(harness.events("call."), Strings{"call.interruption Session resumed"});
  post(1);
  harness.settle();
  EXPECT_EQ(harness.events("call."), (Strings{"call.interruption Session resumed", "call.interruption Session interrupted",
                                              "call.callFailure callFailure", "call.status ended", "call.status setup"}));
  EXPECT_EQ(harness.takeSentTypes(), Strings{"END"});
  // The ended call no longer listens.
  post(1);
  harness.settle();
  EXPECT_EQ(harness.events("call.").size(), 5u);
}

}  // namespace
}  // namespace KorveliOS
