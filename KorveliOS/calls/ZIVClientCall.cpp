// The call's life cycle: its creation, properties and own task, its end and failure, the
// audio-session interruptions, and the public operations that start the work of the other files.
#include <KorveliOS/ZIVClientCall.h>

#include <utility>

#include <asio/post.hpp>

#include <platform/Application.h>
#include <platform/AudioSession.h>
#include <platform/Task.h>

#include "calls/DTMF.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/Locked.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientCall::Impl;
using S = ZIVClientCallStatus;

// Every task of the call runs on this one transport-actor executor.
auto actorExecutor() { return KorvelTransportActor::shared().executor(); }

// An awaitable that finishes at once, returned by the queued transition.
asio::awaitable<void> ready() { co_return; }

// The status machine as the protocol handler moves it: each step runs in the call's own task.
class QueuedStatusMachine final : public GatewayProtocolHandlerCallStatusMachine {
 public:
  // The call is held weakly, so the machine does not keep the call alive.
  QueuedStatusMachine(std::weak_ptr<ZIVClientCall> call, std::shared_ptr<CallStatusMachine> machine)
      : call_(std::move(call)), machine_(std::move(machine)) {}

  ZIVClientCallStatus state() const override { return machine_->state(); }
  // Not a coroutine: the step is queued and the caller goes on at once.
  asio::awaitable<void> transition(ZIVClientCallStatus to) override {
    const auto call = call_.lock();
    // When the call is gone the step is dropped, and ready() is returned either way.
    if (call) Impl::of(*call).enqueue([machine = machine_, to]() { return machine->transition(to); });
    return ready();
  }

 private:
  std::weak_ptr<ZIVClientCall> call_;
  std::shared_ptr<CallStatusMachine> machine_;
};

// Runs `work(call)` when the call still exists and then calls `completion` with its result once
// (with none when the call is gone); an error of the work is rethrown after the completion.
template <class T>
using CallWork = std::function<asio::awaitable<T>(std::shared_ptr<ZIVClientCall>)>;

template <class T>
asio::awaitable<void> runCallOperation(std::weak_ptr<ZIVClientCall> weak, CallWork<T> work,
                                       std::function<void(T)> completion) {
  // When the call is gone, the completion gets a default value, for example a null view.
  T result{};
  std::exception_ptr failure;
  if (auto call = weak.lock()) {
    try {
      result = co_await work(std::move(call));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The completion runs before the error is rethrown, so the caller hears back even when the work
  // failed.
  if (completion) completion(std::move(result));
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> runCallOperation(std::weak_ptr<ZIVClientCall> weak, CallWork<void> work,
                                       std::function<void()> completion) {
  std::exception_ptr failure;
  if (auto call = weak.lock()) {
    try {
      co_await work(std::move(call));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (completion) completion();
  if (failure) std::rethrow_exception(failure);
}

// Starts the work of one of the call's operations on KorvelTransportActor, in a task of its own
// that holds the call for as long as it runs.
template <class T, class Completion>
void startCallOperation(const std::shared_ptr<ZIVClientCall>& call, const platform::Logger& logger, CallWork<T> work,
                        Completion completion, std::string what) {
  // The task is named by `what`, and the shared call is turned into a weak pointer for
  // runCallOperation.
  platform::startTask(actorExecutor(), runCallOperation(call, std::move(work), std::move(completion)), logger,
                      std::move(what));
}

}  // namespace

// --- Creation

Impl::Impl(ZIVClientCall& owner, std::string callId, std::shared_ptr<WebRTCHandler> sdpHandler,
           std::shared_ptr<OfferTypeMachine> offerTypeMachine)
    : owner_(owner),
      logger_(componentLogger("ZIVClientCall -")),
      callId_(std::move(callId)),
      sdpHandler_(std::move(sdpHandler)),
      callStatusMachine_(std::make_shared<CallStatusMachine>()),
      offerTypeMachine_(std::move(offerTypeMachine)) {}

Impl::~Impl() = default;

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::make(std::string callId, std::weak_ptr<ZIVClientPhone> phone,
                                                           std::shared_ptr<WebRTCHandler> sdpHandler,
                                                           std::shared_ptr<OfferTypeMachine> offerTypeMachine) {
  // The Impl is made after the call because it keeps a reference to its owner.
  std::shared_ptr<ZIVClientCall> call(new ZIVClientCall());
  call->impl_ = std::make_unique<Impl>(*call, std::move(callId), std::move(sdpHandler), std::move(offerTypeMachine));
  Impl& impl = *call->impl_;
  // The machine knows its call before the first transition to setup.
  impl.callStatusMachine_->setCall(call);
  co_await impl.callStatusMachine_->transition(S::setup);
  impl.signallingIsOngoing_ = false;
  const std::weak_ptr<ZIVClientCall> weak = call;
  auto& center = platform::NotificationCenter::defaultCenter();
  // Both observers capture the call weakly. Each one sets the ducked flag and starts a video task
  // that reads the flag when it runs.
  impl.foregroundObservation_ =
      center.addObserver(platform::kApplicationWillEnterForegroundNotification, [weak](const platform::Notification&) {
        if (const auto locked = weak.lock()) {
          Impl::of(*locked).videoDucked_.store(false);
          Impl::of(*locked).startVideoTask();
        }
      });
  impl.backgroundObservation_ =
      center.addObserver(platform::kApplicationDidEnterBackgroundNotification, [weak](const platform::Notification&) {
        if (const auto locked = weak.lock()) {
          Impl::of(*locked).videoDucked_.store(true);
          Impl::of(*locked).startVideoTask();
        }
      });
  // Any application state other than active starts the call with video ducked.
  impl.videoDucked_.store(platform::Application::shared().applicationState() != platform::ApplicationState::active);
  impl.startVideoTask();
  impl.phone_ = phone;
  // The handler gets an aliasing weak pointer to this Impl, which expires with the call.
  if (impl.sdpHandler_) impl.sdpHandler_->setDelegate(impl.asHandlerDelegate());
  const auto locked = phone.lock();
  if (locked) impl.camera_ = ZIVClientPhone::Impl::of(*locked).cameraPosition();
  co_return call;
}

std::shared_ptr<GatewayProtocolHandlerCall> Impl::asProtocolCall(const std::shared_ptr<ZIVClientCall>& call) {
  if (!call) return nullptr;
  // An aliasing pointer: it shares the call's ownership but points at the Impl. A null call gives
  // null.
  return std::shared_ptr<GatewayProtocolHandlerCall>(call, call->impl_.get());
}

std::weak_ptr<WebRTCHandlerDelegate> Impl::asHandlerDelegate() {
  const auto call = owner();
  if (!call) return {};
  // Empty once the owner is gone; otherwise it shares the call's ownership and points at this
  // Impl.
  return std::shared_ptr<WebRTCHandlerDelegate>(call, this);
}

void Impl::startVideoTask() {
  startCallTask(owner_.weak_from_this(), logger_, [](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    Impl& impl = Impl::of(*call);
    // Video is enabled exactly when it is not ducked, as the flag reads when the task runs.
    if (impl.sdpHandler_) co_await impl.sdpHandler_->setLocalVideoEnabled(!impl.videoDucked_.load());
  });
}

// --- Public properties

std::string Impl::callIdValue() const { return lockedRead(mutex_, callId_); }

void Impl::setCallId(std::string callId) { lockedWrite(mutex_, callId_, std::move(callId)); }

std::string Impl::remoteAddress() const { return lockedRead(mutex_, remoteAddress_); }

void Impl::setRemoteAddress(std::string address) { lockedWrite(mutex_, remoteAddress_, std::move(address)); }

std::string Impl::remoteDisplayName() const { return lockedRead(mutex_, remoteDisplayName_); }

void Impl::setRemoteDisplayName(std::string displayName) {
  lockedWrite(mutex_, remoteDisplayName_, std::move(displayName));
}

ZIVClientCallStatus Impl::status() const { return lockedRead(mutex_, status_); }

void Impl::setStatus(ZIVClientCallStatus status) { lockedWrite(mutex_, status_, status); }

bool Impl::hasRemoteAudio() const { return lockedRead(mutex_, hasRemoteAudio_); }

bool Impl::hasRemoteVideo() const { return lockedRead(mutex_, hasRemoteVideo_); }

bool Impl::isBeforeInCall() const noexcept { return isBefore(callStatusMachine_->state(), S::inCall); }

// --- The call's own task

void Impl::enqueue(Job job) {
  const std::weak_ptr<ZIVClientCall> weak = owner_.weak_from_this();
  // Off the actor, the job is posted to the actor and enqueue runs again there, so jobs_ and
  // running_ are only touched on the actor.
  if (!isOnTransportActor()) {
    asio::post(actorExecutor(), [weak, job = std::move(job)]() mutable {
      if (const auto call = weak.lock()) Impl::of(*call).enqueue(std::move(job));
    });
    return;
  }
  const auto call = weak.lock();
  if (!call) return;
  jobs_.push_back(std::move(job));
  // Only one runner drains the list at a time. For example, three jobs queued while one runs are
  // appended and taken by the same runner, in order.
  if (running_) return;
  running_ = true;
  platform::startTask(actorExecutor(), runJobs(call), logger_, "Call task");
}

// `keep` holds the call alive until the list is drained.
asio::awaitable<void> Impl::runJobs([[maybe_unused]] std::shared_ptr<ZIVClientCall> keep) {
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    std::exception_ptr failure;
    try {
      co_await job();
    } catch (...) {
      failure = std::current_exception();
    }
    // A failing job is logged and the next job still runs.
    if (failure) logger_.error("A call record ended with an error: " + platform::describeError(failure));
  }
  // Once the list is empty the runner stops, and the next enqueue starts a new one.
  running_ = false;
}

std::shared_ptr<GatewayProtocolHandlerCallStatusMachine> Impl::callStatusMachine() const {
  // Each call to this makes a new wrapper, but every wrapper shares the one machine.
  return std::make_shared<QueuedStatusMachine>(owner_.weak_from_this(), callStatusMachine_);
}

// --- Ending and failure

void Impl::startEnd(bool failure) {
  // Off the actor, the call hops there through a call task and this method runs again.
  if (!isOnTransportActor()) {
    startCallTask(owner_.weak_from_this(), logger_,
                  [failure](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                    Impl::of(*call).startEnd(failure);
                    co_return;
                  });
    return;
  }
  const auto call = owner();
  // ending_ is never cleared here, so a second request to end does nothing.
  if (!call || ending_) return;
  const S status = callStatusMachine_->state();
  if (status == S::ended) return;
  bool held = false;
  if (const auto phone = this->phone()) {
    // The phone's calls are compared by pointer with this call.
    for (const auto& current : ZIVClientPhone::Impl::of(*phone).calls()) held = held || current == call;
  }
  // A call the phone no longer holds that has returned to setup has ended already.
  if (!failure && !held && isBefore(status, S::alerting)) return;
  ending_ = true;
  cancelPending();
  // The end runs as a job after those already queued, once the pending work has been cancelled.
  enqueue([call]() { return Impl::of(*call).endNow(); });
}

void Impl::drop() {
  // Detaches the machine from the call and forgets the phone.
  callStatusMachine_->setCall(nullptr);
  phone_.reset();
}

asio::awaitable<void> Impl::endNow() {
  auto call = owner();
  // Streaming stops before the phone is told and before the status becomes ended.
  if (sdpHandler_) co_await sdpHandler_->terminateStreaming();
  signallingIsOngoing_ = false;
  // The phone lets go of the call before the application hears "ended", so that it may dial again
  // from there.
  const auto phone = this->phone();
  if (phone) co_await ZIVClientPhone::Impl::of(*phone).endCall(call);
  co_await callStatusMachine_->transition(S::ended);
}

asio::awaitable<void> Impl::failed(ZIVClientCallErrorCode error) {
  auto call = owner();
  const auto korvel = korvelDelegate_.lock();
  // With an internal delegate it only gets the notice and the call goes on; with none, the call
  // ends as a failure.
  if (korvel) {
    co_await korvel->notifyCallFailure(call, error);
  } else {
    startEnd(true);
  }
}

// --- Audio-session interruptions

void Impl::startListeningForInterruptions() {
  const std::weak_ptr<ZIVClientCall> weak = owner_.weak_from_this();
  interruptionObservations_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
      platform::kAudioSessionInterruptionNotification, [weak](const platform::Notification& notification) {
        // The interruption type may come as an integer or a real. Only 0 and 1 are taken, and 1
        // means the interruption began.
        const auto found = notification.userInfo.find(platform::kAudioSessionInterruptionTypeKey);
        if (found == notification.userInfo.end()) return;
        std::optional<double> type;
        if (const auto* integer = std::get_if<std::int64_t>(&found->second)) type = static_cast<double>(*integer);
        if (const auto* real = std::get_if<double>(&found->second)) type = *real;
        if (!type || (*type != 0 && *type != 1)) return;
        const bool began = *type == 1;
        const auto owner = weak.lock();
        if (!owner) return;
        // The notice runs as a job of the call, with the call held weakly until the job runs.
        Impl::of(*owner).enqueue([weak, began]() -> asio::awaitable<void> {
          const auto call = weak.lock();
          if (!call) co_return;
          Impl& impl = Impl::of(*call);
          impl.logger_.info(began ? "AV session was interrupted, notifying delegate" : "AV session interruption ended");
          const auto korvel = impl.korvelDelegate_.lock();
          if (korvel) {
            std::string message = began ? "Session interrupted" : "Session resumed";
            co_await korvel->korvelCallDidReceiveSessionInterruption(call, std::move(message));
          }
          // When an interruption begins, the call fails after the notice. Its end then follows the
          // rules of failed().
          if (began) co_await impl.failed(ZIVClientCallErrorCode::callFailure);
        });
      }));
}

// Drops every stored interruption observation.
void Impl::stopListeningForInterruptions() { interruptionObservations_.clear(); }

// --- ZIVClientCall

ZIVClientCall::ZIVClientCall() = default;
ZIVClientCall::~ZIVClientCall() = default;

std::string ZIVClientCall::callId() const { return impl_->callIdValue(); }
void ZIVClientCall::setCallId(std::string callId) { impl_->setCallId(std::move(callId)); }
std::string ZIVClientCall::remoteAddress() const { return impl_->remoteAddress(); }
std::string ZIVClientCall::remoteDisplayName() const { return impl_->remoteDisplayName(); }
ZIVClientCallStatus ZIVClientCall::status() const { return impl_->status(); }
bool ZIVClientCall::hasRemoteAudio() const { return impl_->hasRemoteAudio(); }
bool ZIVClientCall::hasRemoteVideo() const { return impl_->hasRemoteVideo(); }
std::shared_ptr<ZIVClientCallDelegate> ZIVClientCall::delegate() const { return impl_->delegate(); }
void ZIVClientCall::setDelegate(const std::shared_ptr<ZIVClientCallDelegate>& delegate) {
  impl_->setDelegate(delegate);
}
std::shared_ptr<platform::View> ZIVClientCall::remoteView() const { return impl_->remoteView(); }
// The public setter always hands the view over to the media handler.
void ZIVClientCall::setRemoteView(std::shared_ptr<platform::View> view) { impl_->setRemoteView(std::move(view), true); }

void ZIVClientCall::end() {
  startCallTask(weak_from_this(), impl_->logger(), [](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    Impl::of(*call).startEnd();
    co_return;
  });
}

void ZIVClientCall::answer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  startCallTask(weak_from_this(), impl_->logger(),
                [audio, video](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  Impl& impl = Impl::of(*call);
                  // The status moves in the call task, and the answer itself follows as a separate
                  // job on the call's list.
                  co_await impl.statusMachine()->transition(S::preparingBufferViews);
                  impl.enqueue([call, audio, video]() { return Impl::of(*call).answerCall(audio, video); });
                });
}

void ZIVClientCall::answerAsync(ZIVMediaDirection audio, ZIVMediaDirection video, std::function<void()> done) {
  platform::startTask(
      actorExecutor(),
      [](std::weak_ptr<ZIVClientCall> weak, ZIVMediaDirection audioDirection, ZIVMediaDirection videoDirection,
         std::function<void()> completion) -> asio::awaitable<void> {
        if (const auto call = weak.lock()) {
          Impl& impl = Impl::of(*call);
          co_await impl.statusMachine()->transition(S::preparingBufferViews);
          impl.enqueue([weak, audioDirection, videoDirection]() -> asio::awaitable<void> {
            if (const auto answering = weak.lock())
              co_await Impl::of(*answering).answerCall(audioDirection, videoDirection);
          });
        }
        // The completion runs once the answer is queued, not once it has been made, and it also
        // runs when the call is gone.
        if (completion) completion();
      }(weak_from_this(), audio, video, std::move(done)),
      impl_->logger(), "Answer");
}

void ZIVClientCall::hold() {
  const std::weak_ptr<ZIVClientCall> weak = weak_from_this();
  // Hold and resume join the job list directly, so they run in order with the other queued jobs.
  impl_->enqueue([weak]() -> asio::awaitable<void> {
    if (const auto call = weak.lock()) co_await Impl::of(*call).holdOnActor();
  });
}

void ZIVClientCall::resume() {
  const std::weak_ptr<ZIVClientCall> weak = weak_from_this();
  impl_->enqueue([weak]() -> asio::awaitable<void> {
    if (const auto call = weak.lock()) co_await Impl::of(*call).resumeOnActor();
  });
}

void ZIVClientCall::enableLocalAudio(bool enabled) { impl_->enableLocalAudio(enabled); }
void ZIVClientCall::enableLocalVideo(bool enabled) { impl_->enableLocalVideo(enabled); }

void ZIVClientCall::playDTMFCode(const std::string& code, bool localPlayback) {
  startCallTask(weak_from_this(), impl_->logger(),
                [code, localPlayback](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  Impl& impl = Impl::of(*call);
                  if (const auto phone = impl.phone()) {
                    std::string callId = impl.callIdValue();
                    co_await ZIVClientPhone::Impl::of(*phone).protocolHandler()->sendDTMFCode(code, std::move(callId));
                  }
                  // Local playback follows the send, and happens even when there is no phone.
                  if (localPlayback) DTMFSignaling::play(code);
                });
}

void ZIVClientCall::remoteBufferViewAsync(std::function<void(std::shared_ptr<platform::View>)> completion) {
  startCallOperation<std::shared_ptr<platform::View>>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).remoteBufferView(); },
      std::move(completion), "Remote buffer view");
}

void ZIVClientCall::localBufferViewAsync(std::function<void(std::shared_ptr<platform::View>)> completion) {
  startCallOperation<std::shared_ptr<platform::View>>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).localBufferView(); },
      std::move(completion), "Local buffer view");
}

void ZIVClientCall::removeBufferViewAsync(std::function<void()> completion) {
  startCallOperation<void>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).removeBufferView(); },
      std::move(completion), "Remove buffer view");
}

void ZIVClientCall::removeLocalBufferViewAsync(std::function<void()> completion) {
  startCallOperation<void>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).removeLocalBufferView(); },
      std::move(completion), "Remove local buffer view");
}

void ZIVClientCall::captureSessionAsync(std::function<void(std::shared_ptr<platform::CaptureSession>)> completion) {
  startCallOperation<std::shared_ptr<platform::CaptureSession>>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).captureSession(); },
      std::move(completion), "Capture session");
}

void ZIVClientCall::setPipControllerAsync(std::shared_ptr<platform::PictureInPictureController> controller,
                                          std::function<void()> completion) {
  startCallOperation<void>(
      shared_from_this(), impl_->logger(),
      [controller](auto call) { return Impl::of(*call).setPipController(controller); }, std::move(completion),
      "Picture-in-picture controller");
}

void ZIVClientCall::feedBackgroundImageAsync(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode,
                                             std::function<void()> completion) {
  startCallOperation<void>(
      shared_from_this(), impl_->logger(),
      [image, mode](auto call) { return Impl::of(*call).feedBackgroundImage(image, mode); }, std::move(completion),
      "Background image");
}

void ZIVClientCall::removeBackgroundImageAsync(std::function<void()> completion) {
  startCallOperation<void>(
      shared_from_this(), impl_->logger(), [](auto call) { return Impl::of(*call).removeBackgroundImage(); },
      std::move(completion), "Remove background image");
}

void ZIVClientCall::endAsync(std::function<void()> done) {
  // The completion is called once in any case, also when the call is gone by the time the task runs.
  platform::startTask(
      actorExecutor(),
      [](std::weak_ptr<ZIVClientCall> weak, std::function<void()> completion) -> asio::awaitable<void> {
        const auto call = weak.lock();
        if (call) Impl::of(*call).startEnd();
        if (completion) completion();
        co_return;
      }(weak_from_this(), std::move(done)),
      impl_->logger(), "End");
}

}  // namespace KorveliOS
