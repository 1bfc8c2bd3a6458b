/*
 * Builds and runs the phone. Impl::make pairs a ZIVClientPhone with an Impl that holds the gateway
 * protocol handler, the STUN servers, the offer type machine and a media handler factory. Settings
 * and the call list sit behind mutex_ and are read as copies, so the accessors can be called from
 * any thread. Setters that must reach calls start weakly held tasks on KorvelTransportActor, and
 * those tasks walk the current calls. Dialling reserves the one dial slot, makes the call through
 * makeCall, sends CONNECT and only then lists the call in currentCalls_; the public ZIVClientPhone
 * methods forward to impl_.
 */
#include <KorveliOS/ZIVClientPhone.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <asio/post.hpp>

#include <platform/LogText.h>
#include <platform/MainActor.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>

#include "calls/SessionDescriptionRewrite.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "media/SDPHelper.h"
#include "media/WebRTCHandlerImpl.h"
#include "protocol/UUID.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/Locked.h"
#include "runtime/OnTransportActor.h"
#include "runtime/WaitOnClock.h"
#include "runtime/WeakTask.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientPhone::Impl;
using CallImpl = ZIVClientCall::Impl;
using S = ZIVClientCallStatus;

// Gives the executor of the shared KorvelTransportActor, which createCallAsync starts its dial on.
auto actorExecutor() { return KorvelTransportActor::shared().executor(); }

// A function-local static, built on first use, so it exists before any phone reads or replaces the
// default factory.
std::mutex& defaultFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Real media handlers unless a test or an application sets another engine.
WebRTCHandlerFactory& defaultFactory() {
  // Made once on first use. Each phone copies it when constructed, so replacing it affects only
  // phones made afterwards.
  static WebRTCHandlerFactory factory = makeWebRTCHandlerFactory();
  return factory;
}

// Starts `work(phone)` on KorvelTransportActor in a task that holds the phone weakly.
template <class Work>
void startPhoneTask(const std::weak_ptr<ZIVClientPhone>& weak, const platform::Logger& logger, Work work) {
  startWeakTask(weak, logger, std::move(work), "Phone task");
}

// Both createCall entry points log this same line.
std::string dialLine(const std::string& address, ZIVMediaDirection audio, ZIVMediaDirection video) {
  return "createCallToAddress: " + platform::loggable(address) + ", withAudio: " + std::string(rawValue(audio)) +
         ", video: " + std::string(rawValue(video));
}


}  // namespace

// --- Making the phone

std::string Impl::describe(const RTCIceCandidate& candidate) {
  // A missing sdpMid becomes an empty string, so no mid with index 0 gives " 0 " followed by the
  // candidate text.
  return platform::loggable(candidate.sdpMid.value_or("") + " " + std::to_string(candidate.sdpMLineIndex) + " " +
                            candidate.sdp);
}

// Returns a copy taken under the default factory's mutex, so a concurrent replacement cannot tear
// it.
WebRTCHandlerFactory Impl::defaultMediaHandlerFactory() {
  std::lock_guard lock(defaultFactoryMutex());
  return defaultFactory();
}

void Impl::setDefaultMediaHandlerFactory(WebRTCHandlerFactory factory) {
  std::lock_guard lock(defaultFactoryMutex());
  defaultFactory() = std::move(factory);
}

std::shared_ptr<ZIVClientPhone> Impl::make(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                                           std::vector<std::string> stunServers,
                                           std::shared_ptr<OfferTypeMachine> offerTypeMachine) {
  // The phone exists before its Impl, which keeps a reference to it. The shared_ptr owns the phone
  // from the start, so owner_.weak_from_this() in later tasks has an owner to refer to.
  std::shared_ptr<ZIVClientPhone> phone(new ZIVClientPhone());
  phone->impl_ =
      std::make_unique<Impl>(*phone, std::move(protocolHandler), std::move(stunServers), std::move(offerTypeMachine));
  return phone;
}

std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate> Impl::asCommunicationDelegate(
    const std::shared_ptr<ZIVClientPhone>& phone) {
  if (!phone) return nullptr;
  // An aliasing shared_ptr: it shares the phone's ownership but points at the Impl, so the
  // protocol handler keeps the whole phone alive through it. A null phone gives null.
  return std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate>(phone, phone->impl_.get());
}

// deviceInfo_ is made for one fixed device model. The media factory is copied from the default
// here, so later setDefaultMediaHandlerFactory calls do not reach this phone.
Impl::Impl(ZIVClientPhone& owner, std::shared_ptr<GatewayProtocolHandler> protocolHandler,
           std::vector<std::string> stunServers, std::shared_ptr<OfferTypeMachine> offerTypeMachine)
    : owner_(owner),
      logger_(componentLogger("ZIVClientPhone")),
      protocolHandler_(std::move(protocolHandler)),
      offerTypeMachine_(std::move(offerTypeMachine)),
      stunServers_(std::move(stunServers)),
      deviceInfo_(std::make_shared<ZIVDeviceInfoIos>(DeviceName::iPhone8)),
      mediaHandlerFactory_(defaultMediaHandlerFactory()) {}

std::string Impl::description() const {
  char text[80];
  // snprintf truncates the text to fit the 80-character buffer.
  std::snprintf(text, sizeof text, "<ZIVClientPhone: %p>", static_cast<const void*>(this));
  return text;
}

// --- Properties

std::vector<RTCIceServer> Impl::turnServers() const { return lockedRead(mutex_, turnServers_); }

platform::CaptureDevicePosition Impl::cameraPosition() const { return lockedRead(mutex_, cameraPosition_); }

void Impl::setMediaHandlerFactory(WebRTCHandlerFactory factory) {
  lockedWrite(mutex_, mediaHandlerFactory_, std::move(factory));
}

// A copy taken under mutex_, so callers can iterate without holding the lock while calls are added
// or removed.
std::vector<std::shared_ptr<ZIVClientCall>> Impl::calls() const { return lockedRead(mutex_, currentCalls_); }

std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> Impl::currentCalls() const {
  std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> calls;
  for (const auto& call : this->calls()) calls.push_back(CallImpl::asProtocolCall(call));
  return calls;
}

// A linear search over a snapshot: the first call with the id wins, and an unknown id gives null.
std::shared_ptr<ZIVClientCall> Impl::callWithId(const std::string& callId) const {
  for (const auto& call : calls()) {
    if (call->callId() == callId) return call;
  }
  return nullptr;
}

std::shared_ptr<ZIVClientPhoneDelegate> Impl::delegate() const { return lockedRead(mutex_, delegate_).lock(); }

void Impl::setDelegate(const std::shared_ptr<ZIVClientPhoneDelegate>& delegate) {
  lockedWrite(mutex_, delegate_, delegate);
  // An application that listens to its phone takes calls: the media engine gets ready meanwhile.
  if (delegate) prepareMediaEngine(lockedRead(mutex_, mediaHandlerFactory_));
}

bool Impl::mirrorFrontFacingCameraPreview() const { return lockedRead(mutex_, mirrorFrontFacingCameraPreview_); }

void Impl::setMirrorFrontFacingCameraPreview(bool mirror) {
  lockedWrite(mutex_, mirrorFrontFacingCameraPreview_, mirror);
}

std::shared_ptr<ZIVAudioDeviceManager> Impl::audioDeviceManager() const {
  return lockedRead(mutex_, audioDeviceManager_);
}

void Impl::setAudioDeviceManager(std::shared_ptr<ZIVAudioDeviceManager> manager) {
  lockedWrite(mutex_, audioDeviceManager_, std::move(manager));
}

ZIVVideoCapture Impl::preferredCaptureResolution() const { return lockedRead(mutex_, preferredCaptureResolution_); }

void Impl::setPreferredCaptureResolution(ZIVVideoCapture resolution) {
  lockedWrite(mutex_, preferredCaptureResolution_, resolution);
}

std::int64_t Impl::preferredCaptureFrameRate() const { return lockedRead(mutex_, preferredCaptureFrameRate_); }

void Impl::setPreferredCaptureFrameRate(std::int64_t frameRate) {
  lockedWrite(mutex_, preferredCaptureFrameRate_, frameRate);
}

std::shared_ptr<platform::View> Impl::previewView() const { return lockedRead(mutex_, previewView_); }

void Impl::setPreviewView(std::shared_ptr<platform::View> view) {
  {
    std::lock_guard lock(mutex_);
    previewView_ = view;
  }
  // A null view is only stored, so calls keep whatever preview they already have. A non-null view
  // is attached, in a task, to every call not yet ended.
  if (!view) return;
  startPhoneTask(owner_.weak_from_this(), logger_,
                 [view](std::shared_ptr<ZIVClientPhone> phone) -> asio::awaitable<void> {
                   for (const auto& call : Impl::of(*phone).calls()) {
                     CallImpl& impl = CallImpl::of(*call);
                     if (impl.statusMachine()->state() == S::ended) continue;
                     co_await impl.attachPreviewView(view);
                   }
                 });
}

std::shared_ptr<platform::View> Impl::remoteView() const { return lockedRead(mutex_, remoteView_); }

void Impl::setRemoteView(std::shared_ptr<platform::View> view, bool handOver) {
  {
    std::lock_guard lock(mutex_);
    remoteView_ = view;
  }
  // With handOver false, the view is only stored, which is how calls record theirs. The public
  // setter passes true, and then a task gives the view to every call not yet ended.
  if (!handOver || !view) return;
  startPhoneTask(owner_.weak_from_this(), logger_,
                 [view](std::shared_ptr<ZIVClientPhone> phone) -> asio::awaitable<void> {
                   for (const auto& call : Impl::of(*phone).calls()) {
                     CallImpl& impl = CallImpl::of(*call);
                     if (impl.statusMachine()->state() != S::ended) impl.setRemoteView(view, true);
                   }
                   co_return;
                 });
}

void Impl::setCamera(platform::CaptureDevicePosition position) {
  // The position is stored inside the task, so cameraPosition() reports the old position until the
  // task runs. Calls that use a preview buffer view keep their camera.
  startPhoneTask(owner_.weak_from_this(), logger_,
                 [position](std::shared_ptr<ZIVClientPhone> phone) -> asio::awaitable<void> {
                   Impl& impl = Impl::of(*phone);
                   {
                     std::lock_guard lock(impl.mutex_);
                     impl.cameraPosition_ = position;
                   }
                   for (const auto& call : impl.calls()) {
                     CallImpl& callImpl = CallImpl::of(*call);
                     if (callImpl.sdpHandler() && callImpl.sdpHandler()->hasPreviewBufferView()) continue;
                     co_await callImpl.setCamera(position);
                   }
                 });
}

std::optional<ZIVVideoCaptureSettings> Impl::recommendedCaptureSettings() {
  // What the phone holds at the moment of the call, read before the refresh can run.
  std::optional<ZIVVideoCaptureSettings> current = lockedRead(mutex_, settings_);
  // Each call returns the settings a previous refresh stored and starts a new refresh, so the
  // result lags behind the device by at least one request.
  startPhoneTask(owner_.weak_from_this(), logger_, [](std::shared_ptr<ZIVClientPhone> phone) -> asio::awaitable<void> {
    Impl& impl = Impl::of(*phone);
    ZIVVideoCaptureSettings settings = impl.deviceInfo_->determineCaptureSettings();
    lockedWrite(impl.mutex_, impl.settings_, std::move(settings));
    co_return;
  });
  return current;
}

std::shared_ptr<ZIVClientCall> Impl::deprecatedCall() const { return lockedRead(mutex_, deprecatedCall_); }

// --- Dialling

bool Impl::takeDialSlot() {
  // Refuses while any call is listed or another dial is running. dialling_ is not guarded by
  // mutex_; both dial paths reach this method from work run on KorvelTransportActor.
  if (!calls().empty() || dialling_) {
    logger_.warning("Rejecting attempt to dial, another call is already in progress.");
    return false;
  }
  dialling_ = true;
  return true;
}

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::createCall(std::string address, ZIVMediaDirection audio,
                                                                 ZIVMediaDirection video,
                                                                 std::shared_ptr<ZIVClientCallDelegate> delegate) {
  auto phone = owner();
  logger_.info(dialLine(address, audio, video));
  // Everything after the log line runs on the transport actor, where the dial slot is taken.
  co_return co_await onTransportActor(dialChecked(std::move(address), audio, video, std::move(delegate)));
}

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::dialChecked(std::string address, ZIVMediaDirection audio,
                                                                  ZIVMediaDirection video,
                                                                  std::shared_ptr<ZIVClientCallDelegate> delegate) {
  auto phone = owner();
  if (!takeDialSlot()) co_return nullptr;
  // Here the permission verdict is checked on the actor after the slot is taken, whereas
  // createCallWithVerdict uses one computed by its caller.
  const bool verdict = SDPHelper::canCallProceed(audio, video);
  co_return co_await dial(std::move(address), audio, video, std::move(delegate), verdict);
}

asio::awaitable<void> Impl::createCallWithVerdict(std::string address, ZIVMediaDirection audio, ZIVMediaDirection video,
                                                  std::shared_ptr<ZIVClientCallDelegate> delegate, bool verdict) {
  auto phone = owner();
  if (!takeDialSlot()) co_return;
  co_await dial(std::move(address), audio, video, std::move(delegate), verdict);
}

asio::awaitable<void> Impl::recordDeprecatedCall() {
  const auto calls = this->calls();
  // calls() locks mutex_ itself, so the snapshot is read before the lock_guard; std::mutex is not
  // recursive, and locking it twice on one thread is undefined.
  std::lock_guard lock(mutex_);
  deprecatedCall_ = calls.empty() ? nullptr : calls.front();
  co_return;
}

// Returns the placed call, or null when the dial is refused or fails. dialling_ is cleared on
// every path, so any exception is caught and kept rather than allowed to escape. The handler only
// stores the exception because co_await is not allowed inside a catch block.
asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::dial(std::string address, ZIVMediaDirection audio,
                                                           ZIVMediaDirection video,
                                                           std::shared_ptr<ZIVClientCallDelegate> delegate,
                                                           bool verdict) {
  auto phone = owner();
  std::shared_ptr<ZIVClientCall> call;
  std::exception_ptr failure;
  try {
    audioDirection_ = audio;
    videoDirection_ = video;
    call = co_await makeCall("CL-" + makeUUID());
    CallImpl& impl = CallImpl::of(*call);
    impl.setRemoteAddress(address);
    impl.setDialledDirections(audio, video);
    if (delegate) impl.setDelegate(delegate);
    // The outbound switch happens after the call exists but before CONNECT, so before any
    // configuration can prepare it.
    offerTypeMachine_->transition(OfferType::outbound);
    // Three outcomes end the dial without listing the call. With no handler, the call fails with
    // dialFailure. Without permission, the delegate (if given) hears of the permission failure and
    // the call is dropped with no failure status. If the CONNECT does not reach the gateway, the
    // call also fails with dialFailure.
    if (!impl.sdpHandler()) {
      logger_.error("No media engine to place the call with: the call is not placed");
      impl.drop();
      co_await impl.failed(ZIVClientCallErrorCode::dialFailure);
      call = nullptr;
    } else if (!verdict) {
      logger_.warning("Microphone and/or camera not available - check privacy settings for your application",
                      {{"audio", std::string(rawValue(audio))}, {"video", std::string(rawValue(video))}});
      if (delegate) {
        std::string message =
            "Permission failure when creating call - check microphone and camera privacy settings for your "
            "application";
        co_await impl.notifyRecordingPermissionFailure(call, std::move(message));
      }
      impl.drop();
      call = nullptr;
    } else {
      std::string dialledId = call->callId();
      const bool connected = co_await protocolHandler_->connect(std::move(dialledId), address);
      logger_.info("Set CallId to outbound call - callId: " + call->callId());
      if (!connected) {
        // The gateway never heard of the call (the session has stopped, or its socket is down), so
        // nothing would ever continue it: it fails now rather than wait in currentCalls, and the
        // delegate hears the failure and then ended.
        logger_.warning("The call's CONNECT did not reach the gateway: the call is not placed");
        impl.clearPhone();
        co_await impl.failed(ZIVClientCallErrorCode::dialFailure);
        call = nullptr;
      } else if (impl.statusMachine()->state() == S::ended) {
        logger_.info("Outgoing call has been cancelled whilst waiting for call configuration.");
      } else {
        {
          std::lock_guard lock(mutex_);
          // The call is listed only once, even if something else has already added it.
          if (std::find(currentCalls_.begin(), currentCalls_.end(), call) == currentCalls_.end()) {
            currentCalls_.push_back(call);
          }
        }
        logger_.info("Added outbound call to " + platform::loggable(address) +
                     ", with audio: " + std::string(rawValue(audio)) + ", video: " + std::string(rawValue(video)) +
                     ", delegate: " + (delegate ? "true" : "false") +
                     ", status: " + std::string(rawValue(impl.statusMachine()->state())));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  dialling_ = false;
  if (failure) {
    logger_.error("Dialling ended with an error: " + platform::describeError(failure));
    // A call made before the exception is dropped, and the caller gets null.
    if (call) CallImpl::of(*call).drop();
    co_return nullptr;
  }
  co_return call;
}

// --- The calls' side

asio::awaitable<void> Impl::endCall(std::shared_ptr<ZIVClientCall> call) {
  // Tells the gateway first, then detaches the remote view and the phone link and unlists the
  // call; this method itself moves no call status.
  auto phone = owner();
  std::string callId = call->callId();
  co_await protocolHandler_->hangUpCall(std::move(callId));
  CallImpl& impl = CallImpl::of(*call);
  impl.setRemoteView(nullptr, false);
  impl.clearPhone();
  remove(call);
}

void Impl::remove(const std::shared_ptr<ZIVClientCall>& call) {
  const std::string callId = call->callId();
  logger_.info("Removing call with id: " + platform::loggable(callId));
  std::lock_guard lock(mutex_);
  // Matching is by id, so every entry with that id is removed; an id not listed leaves the list
  // unchanged.
  std::erase_if(currentCalls_, [&](const auto& current) { return current->callId() == callId; });
}

asio::awaitable<void> Impl::sendICECandidate(std::string callId, RTCIceCandidate candidate, bool beforeDescription) {
  auto phone = owner();
  logger_.info("Send ICE local candidate " + platform::loggable(callId) + " " + describe(candidate));
  const auto call = callWithId(callId);
  // Only a known call whose status is past inCall stops the send. A candidate for an id with no
  // listed call still goes to the gateway.
  if (call && isBefore(S::inCall, CallImpl::of(*call).statusMachine()->state())) {
    logger_.info("Call has been terminated so no need to send candidate.");
    co_return;
  }
  co_await protocolHandler_->sendICECandidate(std::move(callId), std::move(candidate), beforeDescription);
}

asio::awaitable<void> Impl::notifyPhoneDelegateOfSettings(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                          platform::CaptureDevicePosition camera) {
  auto phone = owner();
  const auto delegate = this->delegate();
  // Nothing is delivered without a delegate, a living phone and settings. Delivery uses the
  // phone's own pending_ record, not a call's.
  if (!delegate || !phone || !settings) co_return;
  co_await deliverEvent(
      logger_, "phoneDidChangeSettingsForCamera",
      [&] { return delegate->phoneDidChangeSettingsForCamera(phone, *settings, camera); },
      [&](platform::Completion completion) {
        return delegate->phoneDidChangeSettingsForCameraAsync(phone, *settings, camera, std::move(completion));
      },
      &pending_);
}

void Impl::clearCallState() {
  // Audio goes back to the earpiece and the session is released, and every listed call loses its
  // remote view. Without an audio device manager, only the views are cleared.
  if (const auto manager = audioDeviceManager()) {
    manager->setAudioDevice(ZIVAudioDevice::earpiece);
    manager->releaseAudioSession();
  }
  for (const auto& call : calls()) CallImpl::of(*call).setRemoteView(nullptr, false);
}

void Impl::endAllCalls() {
  // Each call starts its own end, working from a snapshot, so calls added meanwhile are not ended.
  for (const auto& call : calls()) CallImpl::of(*call).startEnd();
}

// --- ZIVClientPhone

ZIVClientPhone::ZIVClientPhone() = default;
// Defaulted here, where Impl is a complete type, because destroying the std::unique_ptr impl_
// needs it.
ZIVClientPhone::~ZIVClientPhone() = default;

std::vector<std::shared_ptr<ZIVClientCall>> ZIVClientPhone::currentCalls() const { return impl_->calls(); }
std::shared_ptr<ZIVClientPhoneDelegate> ZIVClientPhone::delegate() const { return impl_->delegate(); }
void ZIVClientPhone::setDelegate(const std::shared_ptr<ZIVClientPhoneDelegate>& delegate) {
  impl_->setDelegate(delegate);
}
bool ZIVClientPhone::mirrorFrontFacingCameraPreview() const { return impl_->mirrorFrontFacingCameraPreview(); }
void ZIVClientPhone::setMirrorFrontFacingCameraPreview(bool mirror) {
  impl_->setMirrorFrontFacingCameraPreview(mirror);
}
std::shared_ptr<ZIVAudioDeviceManager> ZIVClientPhone::audioDeviceManager() const {
  return impl_->audioDeviceManager();
}
void ZIVClientPhone::setAudioDeviceManager(std::shared_ptr<ZIVAudioDeviceManager> manager) {
  impl_->setAudioDeviceManager(std::move(manager));
}
ZIVVideoCapture ZIVClientPhone::preferredCaptureResolution() const { return impl_->preferredCaptureResolution(); }
void ZIVClientPhone::setPreferredCaptureResolution(ZIVVideoCapture resolution) {
  impl_->setPreferredCaptureResolution(resolution);
}
std::int64_t ZIVClientPhone::preferredCaptureFrameRate() const { return impl_->preferredCaptureFrameRate(); }
void ZIVClientPhone::setPreferredCaptureFrameRate(std::int64_t frameRate) {
  impl_->setPreferredCaptureFrameRate(frameRate);
}
std::shared_ptr<platform::View> ZIVClientPhone::previewView() const { return impl_->previewView(); }
void ZIVClientPhone::setPreviewView(std::shared_ptr<platform::View> view) { impl_->setPreviewView(std::move(view)); }
std::shared_ptr<platform::View> ZIVClientPhone::remoteView() const { return impl_->remoteView(); }
void ZIVClientPhone::setRemoteView(std::shared_ptr<platform::View> view) {
  impl_->setRemoteView(std::move(view), true);
}
void ZIVClientPhone::setCamera(platform::CaptureDevicePosition position) { impl_->setCamera(position); }
std::optional<ZIVVideoCaptureSettings> ZIVClientPhone::recommendedCaptureSettings() {
  return impl_->recommendedCaptureSettings();
}

void ZIVClientPhone::requestMicrophoneAndCameraPermissionAsync(bool audio, bool video,
                                                               std::function<void()> completion) {
  // The completion runs on the calling thread right after the request call returns, and is skipped
  // when empty.
  SDPHelper::requestMicrophoneAndCameraPermission(audio, video);
  if (completion) completion();
}

// Returns at once with whatever recordDeprecatedCall last stored, not the call this request will
// make. The dial and the next record then run later as two phone tasks, and a refused dial is only
// logged. The permission verdict is checked here, on the calling thread.
std::shared_ptr<ZIVClientCall> ZIVClientPhone::createCall(const std::string& address, ZIVMediaDirection audio,
                                                          ZIVMediaDirection video,
                                                          const std::shared_ptr<ZIVClientCallDelegate>& delegate) {
  impl_->logger().info(dialLine(address, audio, video));
  const bool verdict = SDPHelper::canCallProceed(audio, video);
  // What the phone holds now, before either task can run.
  std::shared_ptr<ZIVClientCall> recorded = impl_->deprecatedCall();
  const std::weak_ptr<ZIVClientPhone> weak = weak_from_this();
  startPhoneTask(weak, impl_->logger(),
                 [address, audio, video, delegate, verdict](std::shared_ptr<ZIVClientPhone> phone) {
                   return Impl::of(*phone).createCallWithVerdict(address, audio, video, delegate, verdict);
                 });
  startPhoneTask(weak, impl_->logger(),
                 [](std::shared_ptr<ZIVClientPhone> phone) { return Impl::of(*phone).recordDeprecatedCall(); });
  return recorded;
}

void ZIVClientPhone::createCallAsync(const std::string& address, ZIVMediaDirection audio, ZIVMediaDirection video,
                                     const std::shared_ptr<ZIVClientCallDelegate>& delegate,
                                     std::function<void(std::shared_ptr<ZIVClientCall>)> completion) {
  // The coroutine lambda takes its values as parameters, not captures, so they live in the
  // coroutine frame after the lambda object is gone. The strong phone reference keeps the phone
  // alive until dialling finishes. The completion gets null when the dial is refused or fails.
  auto phone = shared_from_this();
  platform::startTask(
      actorExecutor(),
      [](std::shared_ptr<ZIVClientPhone> self, std::string to, ZIVMediaDirection audioDirection,
         ZIVMediaDirection videoDirection, std::shared_ptr<ZIVClientCallDelegate> callDelegate,
         std::function<void(std::shared_ptr<ZIVClientCall>)> done) -> asio::awaitable<void> {
        auto call = co_await Impl::of(*self).createCall(to, audioDirection, videoDirection, callDelegate);
        if (done) done(std::move(call));
      }(std::move(phone), address, audio, video, delegate, std::move(completion)),
      impl_->logger(), "Dial");
}

}  // namespace KorveliOS
