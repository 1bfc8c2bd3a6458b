/*
 * Implements the call-test support. The call delegate turns each callback into a text event in a
 * shared log. In async form it holds the callbacks' completions until the test releases them. The
 * harness wires the phone to fake media and audio devices, dials calls and feeds gateway records.
 * After each step it drains both actors so that every effect has landed before the test checks it.
 */
#include "CallTestSupport.h"

#include <future>
#include <thread>

#include <asio/post.hpp>

#include <KorveliOS/ZIVUC.h>
#include <platform/MainActor.h>

namespace testsupport {

using KorveliOS::ZIVClientCall;

// --- RecordingCallDelegate

void RecordingCallDelegate::complete() {
  // Completions are swapped out under the lock but run after it is released, so a completion that
  // reaches back into this delegate can take the mutex again. Completions added while these run
  // wait for the next complete().
  std::vector<platform::Completion> completions;
  {
    std::lock_guard lock(mutex_);
    completions.swap(completions_);
  }
  for (const auto& completion : completions) completion();
}

std::size_t RecordingCallDelegate::pendingCompletions() const {
  std::lock_guard lock(mutex_);
  return completions_.size();
}

bool RecordingCallDelegate::record(std::string event, platform::Completion* completion) {
  // Form::neither turns down every callback. Sync form takes only the variants without a
  // completion, and async form only those with one. For example, a sync delegate given
  // callDidChangeAsync sees (false) != (true) and returns false without logging anything.
  if (form_ == Form::neither || (form_ == Form::async) != (completion != nullptr)) return false;
  log_->add(std::move(event));
  if (completion) {
    std::lock_guard lock(mutex_);
    // The completion is copied so that it outlives the caller's argument until complete() runs it.
    completions_.push_back(*completion);
  }
  return true;
}

bool RecordingCallDelegate::callDidChange(const Call&, KorveliOS::ZIVClientCallStatus status) {
  return record("call.status " + std::string(describe(status)), nullptr);
}
bool RecordingCallDelegate::callDidChangeAsync(const Call&, KorveliOS::ZIVClientCallStatus status,
                                               platform::Completion c) {
  return record("call.status " + std::string(describe(status)), &c);
}
bool RecordingCallDelegate::callDidReceiveCallFailureWithError(const Call&, const platform::DescribedError& error) {
  return record("call.callFailure " + error.description(), nullptr);
}
bool RecordingCallDelegate::callDidReceiveCallFailureWithErrorAsync(const Call&, const platform::DescribedError& error,
                                                                    platform::Completion c) {
  return record("call.callFailure " + error.description(), &c);
}
bool RecordingCallDelegate::callDidReceiveDialFailureWithError(const Call&, const platform::DescribedError& error) {
  // Dial failures are logged with what(), while call failures use description(), so the expected
  // event text differs between the two.
  return record("call.dialFailure " + std::string(error.what()), nullptr);
}
bool RecordingCallDelegate::callDidReceiveDialFailureWithErrorAsync(const Call&, const platform::DescribedError& error,
                                                                    platform::Completion c) {
  return record("call.dialFailure " + std::string(error.what()), &c);
}
bool RecordingCallDelegate::callDidReceiveCallRecordingPermissionFailure(const Call&, const std::string& message) {
  return record("call.permissionFailure " + message, nullptr);
}
bool RecordingCallDelegate::callDidReceiveCallRecordingPermissionFailureAsync(const Call&, const std::string& message,
                                                                              platform::Completion c) {
  return record("call.permissionFailure " + message, &c);
}
bool RecordingCallDelegate::callWithCallDidReceiveWithReason(const Call&,
                                                             KorveliOS::ZIVClientCallProvisionalResponse response,
                                                             const std::string& reason) {
  // The provisional response is logged as its raw numeric value, not as a name.
  return record("call.provisional " + std::to_string(rawValue(response)) + " " + reason, nullptr);
}
bool RecordingCallDelegate::callWithCallDidReceiveWithReasonAsync(const Call&,
                                                                  KorveliOS::ZIVClientCallProvisionalResponse response,
                                                                  const std::string& reason, platform::Completion c) {
  return record("call.provisional " + std::to_string(rawValue(response)) + " " + reason, &c);
}
bool RecordingCallDelegate::callDidReceiveSessionInterruption(const Call&, const std::string& message) {
  return record("call.interruption " + message, nullptr);
}
bool RecordingCallDelegate::callDidReceiveSessionInterruptionAsync(const Call&, const std::string& message,
                                                                   platform::Completion c) {
  return record("call.interruption " + message, &c);
}
bool RecordingCallDelegate::callWillReceiveMediaChangeRequest(const Call&) {
  return record("call.willReceiveMediaChange", nullptr);
}
bool RecordingCallDelegate::callWillReceiveMediaChangeRequestAsync(const Call&, platform::Completion c) {
  return record("call.willReceiveMediaChange", &c);
}
bool RecordingCallDelegate::callDidReceiveMediaChangeRequest(const Call&) {
  return record("call.mediaChange", nullptr);
}
bool RecordingCallDelegate::callDidReceiveMediaChangeRequestAsync(const Call&, platform::Completion c) {
  return record("call.mediaChange", &c);
}

// --- CallHarness

void drainMainActor() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Returns once this posted task has run, so work queued on the main actor ahead of it has had
  // its turn.
  asio::post(platform::MainActor::shared().executor(), [done] { done->set_value(); });
  future.wait();
}

CallHarness::CallHarness(std::vector<KorveliOS::RTCIceCandidate> candidates)
    : media(log, std::move(candidates)), audioDevices(std::make_shared<FakeAudioDeviceManager>(log)) {
  phone = uc->phone();
  // The media factory and audio manager are set before settling. The sends and events of that
  // setup are then cleared, so each test sees only its own traffic.
  phoneImpl().setMediaHandlerFactory(media.factory());
  phone->setAudioDeviceManager(audioDevices);
  settle();
  transport->clearSent();
  log->clear();
}

CallHarness::~CallHarness() {
  // Ends what the test left, so that no call outlives its test.
  for (const auto& call : phone->currentCalls()) call->end();
  // Settling after end() lets the end sends and status changes finish before the harness members
  // are destroyed.
  settle();
}

std::shared_ptr<ZIVClientCall> CallHarness::dial(const std::shared_ptr<KorveliOS::ZIVClientCallDelegate>& delegate,
                                                 KorveliOS::ZIVMediaDirection audio, KorveliOS::ZIVMediaDirection video,
                                                 const std::string& address) {
  std::shared_ptr<ZIVClientCall> call;
  // await returns only after done() has run, so capturing call by reference stays valid. The call
  // is empty if the phone hands back none, which OfferedCall checks for.
  await([&](std::function<void()> done) {
    phone->createCallAsync(address, audio, video, delegate, [&call, done](std::shared_ptr<ZIVClientCall> made) {
      call = std::move(made);
      done();
    });
  });
  settle();
  return call;
}

void CallHarness::receiveRecord(nlohmann::json record) {
  // The single record is delivered as a one-element array in text form, then settled so its
  // handling is complete on return.
  receive(nlohmann::json::array({std::move(record)}).dump());
  settle();
}

void CallHarness::settle() {
  // The call tasks and their sends hop through the actor a few times; each round drains it.
  // View work hops to the main actor and back.
  for (int round = 0; round < 20; ++round) {
    drainActor();
    drainMainActor();
  }
}

std::vector<nlohmann::json> CallHarness::takeSent() {
  auto sent = transport->sent();
  // Clearing after reading means each takeSent() returns only what went out since the previous
  // one.
  transport->clearSent();
  return sent;
}

std::vector<std::string> CallHarness::takeSentTypes() {
  std::vector<std::string> types;
  for (const auto& record : takeSent()) types.push_back(record.value("type", "<none>"));
  return types;
}

std::vector<std::string> CallHarness::events(const std::string& prefix) const {
  std::vector<std::string> selected;
  for (const auto& event : log->events()) {
    // This is a prefix match: "call.status" selects "call.status inCall" but not "phone.didReceive
    // …".
    if (event.starts_with(prefix)) selected.push_back(event);
  }
  return selected;
}

}  // namespace testsupport
