// Call scenarios shared by the call tests: gateway records, a dialled call whose offer is out, an
// established call, an incoming call that has rung, and a phone delegate that records its events.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVClientPhoneDelegate.h>

#include "CallTestSupport.h"

namespace testsupport {

using json = nlohmann::json;
using KorveliOS::ZIVClientCall;
using KorveliOS::ZIVClientPhone;
using KorveliOS::ZIVClientPhoneDelegate;
using KorveliOS::ZIVMediaDirection;
using KorveliOS::ZIVVideoCaptureSetting;
using D = ZIVMediaDirection;
using Form = RecordingCallDelegate::Form;

inline json callRecord(const std::string& type, const std::string& callId) { return {{"type", type}, {"callId", callId}}; }

inline json callConfig(const std::string& callId) {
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
  bool phoneDidReceive(const std::shared_ptr<ZIVClientPhone>&, const std::shared_ptr<ZIVClientCall>& call) override {
    log_->add("phone.didReceive " + call->callId() + " " + std::string(rawValue(call->status())));
    return true;
  }

 private:
  std::shared_ptr<testsupport::EventLog> log_;
};

// A call taken to inCall: answered and established.
inline std::shared_ptr<ZIVClientCall> establish(CallHarness& harness, const OfferedCall& offered) {
  const std::string id = offered.call->callId();
  harness.receiveRecord(
      {{"type", "ANSWER"}, {"callId", id}, {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  harness.receiveRecord(callRecord("ESTABLISHED", id));
  return offered.call;
}

inline json offerRecord(const std::string& callId, const std::string& sdp) {
  return {{"type", "OFFER"}, {"callId", callId}, {"remoteParty", "alice"}, {"sdp", sdp}};
}

inline json connectRecord(const std::string& callId) {
  return {{"type", "CONNECT"}, {"callId", callId}, {"remoteAddress", "alice"}};
}

// An incoming call that has rung: "CONNECT", "CALL_CONFIG" and "OFFER" handled, the phone's
// delegate told, the call's delegate set.
struct RingingCall {
  RingingCall(CallHarness& harness, const std::string& id)
      : phoneDelegate(std::make_shared<RecordingPhoneDelegate>(harness.log)),
        delegate(std::make_shared<RecordingCallDelegate>(harness.log, Form::sync)) {
    harness.phone->setDelegate(phoneDelegate);
    harness.receiveRecord(connectRecord(id));
    harness.receiveRecord(callConfig(id));
    harness.receiveRecord(offerRecord(id, FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
    const auto calls = harness.phone->currentCalls();
    if (calls.size() == 1) call = calls[0];
    if (call) call->setDelegate(delegate);
  }
  // Answers with the given media and hears the gateway's "ESTABLISHED"; what went out so far and
  // the events so far are dropped.
  void answerAndEstablish(CallHarness& harness, ZIVMediaDirection audio, ZIVMediaDirection video) {
    call->answer(audio, video);
    harness.settle();
    harness.receiveRecord(callRecord("ESTABLISHED", call->callId()));
    harness.takeSent();
    harness.log->clear();
  }
  std::shared_ptr<RecordingPhoneDelegate> phoneDelegate;
  std::shared_ptr<RecordingCallDelegate> delegate;
  std::shared_ptr<ZIVClientCall> call;
};

}  // namespace testsupport
