// The call's delegates: the application's delegate and the internal one made for it, and the
// media handler's notices passed on to them.
#include "calls/ZIVClientCallImpl.h"

#include <utility>

#include "calls/ZIVClientPhoneImpl.h"
#include "media/SDPHelper.h"
#include "runtime/Locked.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientCall::Impl;

}  // namespace

// Reads the stored delegate under the mutex and locks it, so the result is null once the
// application has let go of its delegate.
std::shared_ptr<ZIVClientCallDelegate> Impl::delegate() const { return lockedRead(mutex_, delegate_).lock(); }

void Impl::setDelegate(const std::shared_ptr<ZIVClientCallDelegate>& delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  // The internal delegate is made after the lock is released, either at once on the actor or in a
  // call task.
  startDelegateTask();
}

void Impl::startDelegateTask() {
  // On the actor (the kit setting the dialler's delegate) the internal delegate is made at once:
  // nothing of the application runs for it.
  if (isOnTransportActor()) {
    if (const auto call = owner(); call && korvelDelegate_.expired()) {
      // The aliasing constructor gives a pointer that shares the call's ownership but points at
      // this Impl, so the weak korvelDelegate_ expires together with the call and not with the
      // Impl alone.
      korvelDelegate_ = std::shared_ptr<KorvelClientCallDelegate>(call, this);
    }
    return;
  }
  // Off the actor the creation runs in a call task that holds the call, and the expired check is
  // repeated there because another task may have made the delegate in the meantime.
  startCallTask(owner_.weak_from_this(), logger_, [](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    Impl& impl = Impl::of(*call);
    if (impl.korvelDelegate_.expired()) impl.korvelDelegate_ = std::shared_ptr<KorvelClientCallDelegate>(call, &impl);
    co_return;
  });
}

void Impl::onZeroAudioInput() { logger_.info("Audio was requested but zero audio input has been reported"); }

void Impl::onZeroVideoPacketsSent() { logger_.info("Video was requested but zero video packets have been sent"); }

asio::awaitable<void> Impl::notifyCallFailure(ZIVClientCallErrorCode error) { co_await failed(error); }

asio::awaitable<void> Impl::notifyDidAddLocalMediaStream() {
  auto call = owner();
  const auto korvel = korvelDelegate_.lock();
  if (korvel && call) co_await korvel->notifyDidAddLocalMediaStream(call);
}

asio::awaitable<void> Impl::notifyDidAddRemoteMediaStream() {
  auto call = owner();
  const auto korvel = korvelDelegate_.lock();
  if (korvel && call) co_await korvel->notifyDidAddRemoteMediaStream(call);
}

asio::awaitable<void> Impl::notifyDidReceiveSSRCs(std::vector<std::string> audio, std::vector<std::string> video) {
  auto call = owner();
  const auto korvel = korvelDelegate_.lock();
  if (korvel && call) co_await korvel->notifyDidReceiveSSRCs(call, std::move(audio), std::move(video));
}

asio::awaitable<void> Impl::inboundQualityChanged(std::int64_t quality) {
  auto call = owner();
  // Only a changed score is passed on. For example, scores 3, 3, 4 give notices for 3 and 4. The
  // score is recorded even when there is no internal delegate.
  if (!call || quality == lastInboundStreamQualityScore_) co_return;
  const auto korvel = korvelDelegate_.lock();
  if (korvel) co_await korvel->notifyInboundQualityChange(call, quality);
  lastInboundStreamQualityScore_ = quality;
}

asio::awaitable<void> Impl::notifyPhoneOfSettingsChange(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                        platform::CaptureDevicePosition camera) {
  auto call = owner();
  // Settings reach the phone only while this side sends video.
  if (!sends(currentVideoDir_)) co_return;
  const auto phone = this->phone();
  if (!phone) co_return;
  co_await ZIVClientPhone::Impl::of(*phone).notifyPhoneDelegateOfSettings(std::move(settings), camera);
}

asio::awaitable<void> Impl::notifyRemoteDisplayNameChange(std::string displayName) {
  const auto korvel = korvelDelegate_.lock();
  const auto call = owner();
  if (!korvel || !call) co_return;
  // The notice is queued on the call's job list instead of awaited here, so it runs after the jobs
  // already queued. The lambda holds the delegate and the call until then.
  enqueue([korvel, call, displayName = std::move(displayName)]() {
    return korvel->notifyRemoteDisplayNameChange(call, displayName);
  });
}

}  // namespace KorveliOS
