/*
 * Forwards each internal call event to the delegate the application set on the call. Every notify
 * method builds two closures: one calls the delegate's synchronous method and the other its
 * asynchronous variant with a completion. It hands both, with an event name, to
 * deliverToApplication. That function moves onto the transport actor, finds the application's
 * delegate and passes everything to deliverEvent with the call's logger and pending(). Only
 * notifyCallFailure acts after delivery, by ending the call.
 */
#include "calls/KorvelClientCallDelegate.h"

#include <utility>

#include <KorveliOS/ZIVClientCall.h>
#include <platform/Logger.h>

#include "calls/ZIVClientCallImpl.h"
#include "runtime/DeliverEvent.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {
namespace {

// Delivers one event of `call` to the application's delegate, on KorvelTransportActor. `sync` and
// `async` are given the delegate (and the completion). Callers pass closures that capture by
// reference only: g++ 12 may destroy a closure temporary of a co_await operand twice.
template <class Sync, class Async>
asio::awaitable<void> deliverToApplication(std::shared_ptr<ZIVClientCall> call, std::string_view event, Sync sync,
                                           Async async) {
  // A null call drops the event before any hop.
  if (!call) co_return;
  // Re-enters itself on the actor, where this check passes and delivery continues; the closures
  // are moved into the new frame.
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(
        deliverToApplication(std::move(call), event, std::move(sync), std::move(async)));
  }
  // Impl::of gives the call's internal part, whose delegate, logger and pending() feed
  // deliverEvent.
  ZIVClientCall::Impl& impl = ZIVClientCall::Impl::of(*call);
  // Fetched on each delivery; with no delegate set, the event is dropped and neither closure runs.
  const std::shared_ptr<ZIVClientCallDelegate> delegate = impl.delegate();
  if (!delegate) co_return;
  // The wrappers capture the delegate and the closures by reference; all of them live in this
  // frame until deliverEvent finishes.
  co_await deliverEvent(
      impl.logger(), event, [&] { return sync(*delegate); },
      [&](platform::Completion completion) { return async(*delegate, std::move(completion)); }, &impl.pending());
}

}  // namespace

asio::awaitable<void> KorvelClientCallDelegate::notifyMediaChangeRequest(std::shared_ptr<ZIVClientCall> call) {
  // The lambdas capture call by reference: it lives in this coroutine's frame, which stays
  // suspended until delivery ends.
  co_await deliverToApplication(
      call, "callDidReceiveMediaChangeRequest",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveMediaChangeRequest(call); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveMediaChangeRequestAsync(call, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyStatusChange(std::shared_ptr<ZIVClientCall> call,
                                                                   ZIVClientCallStatus status) {
  // CallStatusMachine::step awaits this through the call's korvelDelegate, so a status step waits
  // for the application's handling of this event.
  co_await deliverToApplication(
      call, "callDidChange", [&](ZIVClientCallDelegate& d) { return d.callDidChange(call, status); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidChangeAsync(call, status, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyCallFailure(std::shared_ptr<ZIVClientCall> call,
                                                                  ZIVClientCallErrorCode error) {
  // Built before delivery, so both closures refer to one error object living in this frame.
  const ZIVClientCallError failure(error);
  co_await deliverToApplication(
      call, "callDidReceiveCallFailureWithError",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveCallFailureWithError(call, failure); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveCallFailureWithErrorAsync(call, failure, std::move(c));
      });
  // Runs after delivery whatever the delegate did, so the call ends even when no application
  // delegate is set; a null call is skipped.
  if (call) ZIVClientCall::Impl::of(*call).startEnd(true);
}

asio::awaitable<void> KorvelClientCallDelegate::korvelCallDidReceiveDialFailureWithError(
    std::shared_ptr<ZIVClientCall> call, std::string phrase) {
  platform::Logger("").info("through didReceiveCallFailureWithError and ending call");
  // The phrase is moved into the error object, which the closures then read by reference.
  const ZIVClientCallErrorWithString failure = ZIVClientCallErrorWithString::errorPhrase(std::move(phrase));
  co_await deliverToApplication(
      call, "callDidReceiveDialFailureWithError",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveDialFailureWithError(call, failure); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveDialFailureWithErrorAsync(call, failure, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::korvelCallDidReceiveSessionInterruption(
    std::shared_ptr<ZIVClientCall> call, std::string message) {
  platform::Logger("").info("through didReceiveSessionInterruption and taking no other action");
  // message stays in this frame and reaches the delegate unchanged.
  co_await deliverToApplication(
      call, "callDidReceiveSessionInterruption",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveSessionInterruption(call, message); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveSessionInterruptionAsync(call, message, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyRecordingPermissionFailure(std::shared_ptr<ZIVClientCall> call,
                                                                                 std::string message) {
  // Each event name handed to deliverEvent matches the application delegate method it reaches, as
  // here.
  co_await deliverToApplication(
      call, "callDidReceiveCallRecordingPermissionFailure",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveCallRecordingPermissionFailure(call, message); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveCallRecordingPermissionFailureAsync(call, message, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyRemoteDisplayNameChange(std::shared_ptr<ZIVClientCall> call,
                                                                              std::string name) {
  // name reaches the delegate as this frame holds it.
  co_await deliverToApplication(
      call, "callDidChangeRemoteDisplayName",
      [&](ZIVClientCallDelegate& d) { return d.callDidChangeRemoteDisplayName(call, name); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidChangeRemoteDisplayNameAsync(call, name, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyDidAddLocalMediaStream(std::shared_ptr<ZIVClientCall> call) {
  // Carries only the call; the local and remote stream events differ only in event name and
  // delegate method.
  co_await deliverToApplication(
      call, "callDidAddLocalMediaStream", [&](ZIVClientCallDelegate& d) { return d.callDidAddLocalMediaStream(call); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidAddLocalMediaStreamAsync(call, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyDidAddRemoteMediaStream(std::shared_ptr<ZIVClientCall> call) {
  co_await deliverToApplication(
      call, "callDidAddRemoteMediaStream",
      [&](ZIVClientCallDelegate& d) { return d.callDidAddRemoteMediaStream(call); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidAddRemoteMediaStreamAsync(call, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyWillReceiveMediaChangeRequest(
    std::shared_ptr<ZIVClientCall> call) {
  // Distinct from notifyMediaChangeRequest only in its event name and delegate method; the payload
  // is again just the call.
  co_await deliverToApplication(
      call, "callWillReceiveMediaChangeRequest",
      [&](ZIVClientCallDelegate& d) { return d.callWillReceiveMediaChangeRequest(call); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callWillReceiveMediaChangeRequestAsync(call, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyInboundQualityChange(std::shared_ptr<ZIVClientCall> call,
                                                                           std::int64_t quality) {
  // quality reaches the delegate as the same 64-bit value, with no range check.
  co_await deliverToApplication(
      call, "callDidReportInboundQualityChange",
      [&](ZIVClientCallDelegate& d) { return d.callDidReportInboundQualityChange(call, quality); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReportInboundQualityChangeAsync(call, quality, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyDidReceiveSSRCs(std::shared_ptr<ZIVClientCall> call,
                                                                      std::vector<std::string> audio,
                                                                      std::vector<std::string> video) {
  // The audio and video lists are owned by this frame for the whole delivery.
  co_await deliverToApplication(
      call, "callDidReceiveSSRCsForAudioAndVideo",
      [&](ZIVClientCallDelegate& d) { return d.callDidReceiveSSRCsForAudioAndVideo(call, audio, video); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callDidReceiveSSRCsForAudioAndVideoAsync(call, audio, video, std::move(c));
      });
}

asio::awaitable<void> KorvelClientCallDelegate::notifyProvisionalResponse(std::shared_ptr<ZIVClientCall> call,
                                                                          ZIVClientCallProvisionalResponse status,
                                                                          std::string reason) {
  // The provisional status and reason are passed together; neither is checked here.
  co_await deliverToApplication(
      call, "callWithCallDidReceiveWithReason",
      [&](ZIVClientCallDelegate& d) { return d.callWithCallDidReceiveWithReason(call, status, reason); },
      [&](ZIVClientCallDelegate& d, platform::Completion c) {
        return d.callWithCallDidReceiveWithReasonAsync(call, status, reason, std::move(c));
      });
}

}  // namespace KorveliOS
