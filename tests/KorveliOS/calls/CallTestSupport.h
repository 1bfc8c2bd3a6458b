// Call tests: a session on the fake transport whose phone makes media handlers with the scripted
// media engine, and a call delegate that writes every event into the shared EventLog.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhone.h>

#include "SessionTestSupport.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "support/FakeMediaEngine.h"

namespace testsupport {

// A call delegate implementing the synchronous forms, the asynchronous ones, or neither. Events:
// "call.status <status>", "call.callFailure <case>", "call.dialFailure <text>",
// "call.permissionFailure <text>", "call.provisional <value> <reason>", "call.interruption <text>",
// "call.willReceiveMediaChange", "call.mediaChange". The asynchronous forms keep their
// completions until complete() (never, unless asked).
class RecordingCallDelegate : public KorveliOS::ZIVClientCallDelegate {
 public:
  enum class Form { sync, async, neither };

  RecordingCallDelegate(std::shared_ptr<EventLog> log, Form form) : log_(std::move(log)), form_(form) {}

  void complete();
  std::size_t pendingCompletions() const;

  using Call = std::shared_ptr<KorveliOS::ZIVClientCall>;
  bool callDidChange(const Call& call, KorveliOS::ZIVClientCallStatus status) override;
  bool callDidChangeAsync(const Call& call, KorveliOS::ZIVClientCallStatus status, platform::Completion c) override;
  bool callDidReceiveCallFailureWithError(const Call& call, const platform::DescribedError& error) override;
  bool callDidReceiveCallFailureWithErrorAsync(const Call& call, const platform::DescribedError& error,
                                               platform::Completion c) override;
  bool callDidReceiveDialFailureWithError(const Call& call, const platform::DescribedError& error) override;
  bool callDidReceiveDialFailureWithErrorAsync(const Call& call, const platform::DescribedError& error,
                                               platform::Completion c) override;
  bool callDidReceiveCallRecordingPermissionFailure(const Call& call, const std::string& message) override;
  bool callDidReceiveCallRecordingPermissionFailureAsync(const Call& call, const std::string& message,
                                                         platform::Completion c) override;
  bool callWithCallDidReceiveWithReason(const Call& call, KorveliOS::ZIVClientCallProvisionalResponse response,
                                        const std::string& reason) override;
  bool callWithCallDidReceiveWithReasonAsync(const Call& call, KorveliOS::ZIVClientCallProvisionalResponse response,
                                             const std::string& reason, platform::Completion c) override;
  bool callDidReceiveSessionInterruption(const Call& call, const std::string& message) override;
  bool callDidReceiveSessionInterruptionAsync(const Call& call, const std::string& message,
                                              platform::Completion c) override;
  bool callWillReceiveMediaChangeRequest(const Call& call) override;
  bool callWillReceiveMediaChangeRequestAsync(const Call& call, platform::Completion c) override;
  bool callDidReceiveMediaChangeRequest(const Call& call) override;
  bool callDidReceiveMediaChangeRequestAsync(const Call& call, platform::Completion c) override;

 private:
  bool record(std::string event, platform::Completion* completion);

  std::shared_ptr<EventLog> log_;
  Form form_;
  mutable std::mutex mutex_;
  std::vector<platform::Completion> completions_;
};

// A session on the fake transport, registered, whose phone uses the scripted media engine (its
// handlers gather `candidates`) and a recording audio device manager.
struct CallHarness : SessionHarness {
  explicit CallHarness(std::vector<KorveliOS::RTCIceCandidate> candidates = {});
  ~CallHarness();

  KorveliOS::ZIVClientPhone::Impl& phoneImpl() const { return KorveliOS::ZIVClientPhone::Impl::of(*phone); }
  // The asynchronous dial, waited for.
  std::shared_ptr<KorveliOS::ZIVClientCall> dial(const std::shared_ptr<KorveliOS::ZIVClientCallDelegate>& delegate,
                                                 KorveliOS::ZIVMediaDirection audio, KorveliOS::ZIVMediaDirection video,
                                                 const std::string& address = "bob");
  // Hands one call record (with "type" and "callId") to the inbound stages, then waits until the
  // actor has run what followed.
  void receiveRecord(nlohmann::json record);
  // Waits until the actor and the call tasks have settled.
  void settle();
  // The records sent since the last call, and forgets them.
  std::vector<nlohmann::json> takeSent();
  std::vector<std::string> takeSentTypes();
  // The log's events starting with `prefix`, in order.
  std::vector<std::string> events(const std::string& prefix) const;

  FakeMediaEngine media;
  std::shared_ptr<FakeAudioDeviceManager> audioDevices;
  std::shared_ptr<KorveliOS::ZIVClientPhone> phone;
};

}  // namespace testsupport
