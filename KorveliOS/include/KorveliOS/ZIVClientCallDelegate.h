// The application's delegate of a call: what happens to the call.
//
// Every method is optional: it returns false when the application does not implement it (the
// default) and true when it does. Each event has a synchronous method and an ...Async method with
// a trailing completion; the kit calls the synchronous one when it is implemented, otherwise the
// asynchronous one and waits until the completion is called (once, from any thread), otherwise
// nothing. The records of one call are worked in order, so an asynchronous method whose completion
// is never called holds up that call's later events (until the call ends), never other calls or
// the session. Methods are called on the kit's transport thread, never on the main thread; they
// must not block waiting for other work of the kit. The call holds its delegate weakly.
//
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <KorveliOS/ZIVClientCallProvisionalResponse.h>
#include <KorveliOS/ZIVClientCallStatus.h>
#include <platform/Completion.h>
#include <platform/Error.h>

namespace KorveliOS {

class ZIVClientCall;

class ZIVClientCallDelegate {
 public:
  virtual ~ZIVClientCallDelegate() = default;

  // The remote party's media changed what this side sends, once the new description is applied.
  virtual bool callDidReceiveMediaChangeRequest(const std::shared_ptr<ZIVClientCall>& /*call*/) { return false; }
  virtual bool callDidReceiveMediaChangeRequestAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                     platform::Completion /*completion*/) {
    return false;
  }

  // The call's status changed.
  virtual bool callDidChange(const std::shared_ptr<ZIVClientCall>& /*call*/, ZIVClientCallStatus /*status*/) {
    return false;
  }
  virtual bool callDidChangeAsync(const std::shared_ptr<ZIVClientCall>& /*call*/, ZIVClientCallStatus /*status*/,
                                  platform::Completion /*completion*/) {
    return false;
  }

  // The call failed (ZIVClientCallError: callFailure, sessionDescriptionCreationError, dialFailure); the call then
  // ends.
  virtual bool callDidReceiveCallFailureWithError(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                  const platform::DescribedError& /*error*/) {
    return false;
  }
  virtual bool callDidReceiveCallFailureWithErrorAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                       const platform::DescribedError& /*error*/,
                                                       platform::Completion /*completion*/) {
    return false;
  }

  // The dial failed: the gateway refused the call (ZIVClientCallErrorWithString with the gateway's text).
  virtual bool callDidReceiveDialFailureWithError(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                  const platform::DescribedError& /*error*/) {
    return false;
  }
  virtual bool callDidReceiveDialFailureWithErrorAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                       const platform::DescribedError& /*error*/,
                                                       platform::Completion /*completion*/) {
    return false;
  }

  // The audio session was interrupted ("Session interrupted") or resumed ("Session resumed").
  virtual bool callDidReceiveSessionInterruption(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                 const std::string& /*message*/) {
    return false;
  }
  virtual bool callDidReceiveSessionInterruptionAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                      const std::string& /*message*/,
                                                      platform::Completion /*completion*/) {
    return false;
  }

  // The camera or microphone permission does not allow the call.
  virtual bool callDidReceiveCallRecordingPermissionFailure(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                            const std::string& /*message*/) {
    return false;
  }
  virtual bool callDidReceiveCallRecordingPermissionFailureAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                                 const std::string& /*message*/,
                                                                 platform::Completion /*completion*/) {
    return false;
  }

  // The remote party's display name changed.
  virtual bool callDidChangeRemoteDisplayName(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                              const std::string& /*name*/) {
    return false;
  }
  virtual bool callDidChangeRemoteDisplayNameAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                   const std::string& /*name*/, platform::Completion /*completion*/) {
    return false;
  }

  // The local media stream was added.
  virtual bool callDidAddLocalMediaStream(const std::shared_ptr<ZIVClientCall>& /*call*/) { return false; }
  virtual bool callDidAddLocalMediaStreamAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                               platform::Completion /*completion*/) {
    return false;
  }

  // The remote media stream was added.
  virtual bool callDidAddRemoteMediaStream(const std::shared_ptr<ZIVClientCall>& /*call*/) { return false; }
  virtual bool callDidAddRemoteMediaStreamAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                platform::Completion /*completion*/) {
    return false;
  }

  // A remote description that may change the media is about to be applied.
  virtual bool callWillReceiveMediaChangeRequest(const std::shared_ptr<ZIVClientCall>& /*call*/) { return false; }
  virtual bool callWillReceiveMediaChangeRequestAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                      platform::Completion /*completion*/) {
    return false;
  }

  // The inbound quality score changed.
  virtual bool callDidReportInboundQualityChange(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                 std::int64_t /*quality*/) {
    return false;
  }
  virtual bool callDidReportInboundQualityChangeAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                      std::int64_t /*quality*/, platform::Completion /*completion*/) {
    return false;
  }

  // The SSRCs of the remote audio and video.
  virtual bool callDidReceiveSSRCsForAudioAndVideo(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                   const std::vector<std::string>& /*audio*/,
                                                   const std::vector<std::string>& /*video*/) {
    return false;
  }
  virtual bool callDidReceiveSSRCsForAudioAndVideoAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                        const std::vector<std::string>& /*audio*/,
                                                        const std::vector<std::string>& /*video*/,
                                                        platform::Completion /*completion*/) {
    return false;
  }

  // A provisional response (180 to 183) with its reason.
  virtual bool callWithCallDidReceiveWithReason(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                ZIVClientCallProvisionalResponse /*response*/,
                                                const std::string& /*reason*/) {
    return false;
  }
  virtual bool callWithCallDidReceiveWithReasonAsync(const std::shared_ptr<ZIVClientCall>& /*call*/,
                                                     ZIVClientCallProvisionalResponse /*response*/,
                                                     const std::string& /*reason*/,
                                                     platform::Completion /*completion*/) {
    return false;
  }
};

}  // namespace KorveliOS
