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

// How long a "CALL_CONFIG" waits for its call, and how often it looks.
constexpr std::chrono::milliseconds kCallWait{5000};
constexpr std::chrono::milliseconds kCallWaitInterval{50};

auto actorExecutor() { return KorvelTransportActor::shared().executor(); }

std::mutex& defaultFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Real media handlers unless a test or an application sets another engine.
WebRTCHandlerFactory& defaultFactory() {
  static WebRTCHandlerFactory factory = makeWebRTCHandlerFactory();
  return factory;
}

// Starts `work(phone)` on KorvelTransportActor in a task that holds the phone weakly.
template <class Work>
void startPhoneTask(const std::weak_ptr<ZIVClientPhone>& weak, const platform::Logger& logger, Work work) {
  startWeakTask(weak, logger, std::move(work), "Phone task");
}

std::string describe(const RTCIceCandidate& candidate) {
  return platform::loggable(candidate.sdpMid.value_or("") + " " + std::to_string(candidate.sdpMLineIndex) + " " +
                            candidate.sdp);
}

std::string dialLine(const std::string& address, ZIVMediaDirection audio, ZIVMediaDirection video) {
  return "createCallToAddress: " + platform::loggable(address) + ", withAudio: " + std::string(rawValue(audio)) +
         ", video: " + std::string(rawValue(video));
}

// The text of a gateway "ERROR" that is neither busy, not found nor a time-out.
std::string errorMessage(const std::string& errorType, const std::optional<std::string>& reason) {
  std::string message = "Something went wrong during this call. The call may end.";
  if (errorType != "FAILED") message += " An error occurred: " + errorType + ".";
  message += " " + reason.value_or("Server sent nil reason");
  return message;
}

}  // namespace

// --- Making the phone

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
  std::shared_ptr<ZIVClientPhone> phone(new ZIVClientPhone());
  phone->impl_ =
      std::make_unique<Impl>(*phone, std::move(protocolHandler), std::move(stunServers), std::move(offerTypeMachine));
  return phone;
}

std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate> Impl::asCommunicationDelegate(
    const std::shared_ptr<ZIVClientPhone>& phone) {
  if (!phone) return nullptr;
  return std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate>(phone, phone->impl_.get());
}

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
  std::snprintf(text, sizeof text, "<ZIVClientPhone: %p>", static_cast<const void*>(this));
  return text;
}

// --- Properties

std::vector<RTCIceServer> Impl::turnServers() const { return lockedRead(mutex_, turnServers_); }

platform::CaptureDevicePosition Impl::cameraPosition() const { return lockedRead(mutex_, cameraPosition_); }

void Impl::setMediaHandlerFactory(WebRTCHandlerFactory factory) {
  lockedWrite(mutex_, mediaHandlerFactory_, std::move(factory));
}

std::vector<std::shared_ptr<ZIVClientCall>> Impl::calls() const { return lockedRead(mutex_, currentCalls_); }

std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> Impl::currentCalls() const {
  std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> calls;
  for (const auto& call : this->calls()) calls.push_back(CallImpl::asProtocolCall(call));
  return calls;
}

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
  co_return co_await onTransportActor(dialChecked(std::move(address), audio, video, std::move(delegate)));
}

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::dialChecked(std::string address, ZIVMediaDirection audio,
                                                                  ZIVMediaDirection video,
                                                                  std::shared_ptr<ZIVClientCallDelegate> delegate) {
  auto phone = owner();
  if (!takeDialSlot()) co_return nullptr;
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
  std::lock_guard lock(mutex_);
  deprecatedCall_ = calls.empty() ? nullptr : calls.front();
  co_return;
}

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
    WebRTCHandlerFactory factory;
    {
      std::lock_guard lock(mutex_);
      factory = mediaHandlerFactory_;
    }
    std::shared_ptr<WebRTCHandler> handler;
    if (factory) handler = co_await factory(stunServers_, turnServers(), deviceInfo_);
    std::string callId = "CL-" + makeUUID();
    call = co_await CallImpl::make(std::move(callId), phone, handler, offerTypeMachine_);
    CallImpl& impl = CallImpl::of(*call);
    impl.setRemoteAddress(address);
    impl.setDialledDirections(audio, video);
    if (delegate) impl.setDelegate(delegate);
    offerTypeMachine_->transition(OfferType::outbound);
    if (!handler) {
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
      co_await protocolHandler_->connect(std::move(dialledId), address);
      logger_.info("Set CallId to outbound call - callId: " + call->callId());
      if (impl.statusMachine()->state() == S::ended) {
        logger_.info("Outgoing call has been cancelled whilst waiting for call configuration.");
      } else {
        {
          std::lock_guard lock(mutex_);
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
    if (call) CallImpl::of(*call).drop();
    co_return nullptr;
  }
  co_return call;
}

// --- The calls' side

asio::awaitable<void> Impl::endCall(std::shared_ptr<ZIVClientCall> call) {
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
  std::erase_if(currentCalls_, [&](const auto& current) { return current->callId() == callId; });
}

asio::awaitable<void> Impl::sendICECandidate(std::string callId, RTCIceCandidate candidate, bool beforeDescription) {
  auto phone = owner();
  logger_.info("Send ICE local candidate " + platform::loggable(callId) + " " + describe(candidate));
  const auto call = callWithId(callId);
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
  if (const auto manager = audioDeviceManager()) {
    manager->setAudioDevice(ZIVAudioDevice::earpiece);
    manager->releaseAudioSession();
  }
  for (const auto& call : calls()) CallImpl::of(*call).setRemoteView(nullptr, false);
}

void Impl::endAllCalls() {
  for (const auto& call : calls()) CallImpl::of(*call).startEnd();
}

// --- Gateway call messages

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::waitForCall(std::string callId) {
  auto phone = owner();
  co_await waitOnClock([&] { return callWithId(callId) != nullptr; }, kCallWait, kCallWaitInterval);
  co_return callWithId(callId);
}

asio::awaitable<void> Impl::receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) {
  logger_.info("Received call configuration for call with Trickle ICE strategy " + platform::loggable(callId));
  // The protocol handler has waited for the call in its identifier's task already.
  co_await callConfigured(std::move(callId), std::move(iceServers));
}

asio::awaitable<void> Impl::callConfigured(std::string callId, std::vector<RTCIceServer> iceServers) {
  auto self = owner();
  if (!self) co_return;
  const auto call = callWithId(callId);
  if (!iceServers.empty()) {
    logger_.info("Adding ICE candidates from call configuration message to list of stun servers - " +
                 std::to_string(iceServers.size()));
    std::lock_guard lock(mutex_);
    for (const auto& server : iceServers) {
      if (std::find(turnServers_.begin(), turnServers_.end(), server) == turnServers_.end()) {
        turnServers_.push_back(server);
      }
    }
  }
  if (!call) co_return;
  // The call's own servers reach its media before its offer or answer is made.
  const auto& handler = CallImpl::of(*call).sdpHandler();
  if (handler && !iceServers.empty()) handler->addIceServers(iceServers);
  const std::weak_ptr<ZIVClientPhone> weakPhone = self;
  // A call is prepared by the side that made it, whatever another call did to the offer type.
  if (!CallImpl::of(*call).dialled()) {
    CallImpl::of(*call).enqueue([weakPhone, call]() -> asio::awaitable<void> {
      const auto phone = weakPhone.lock();
      if (phone) co_await Impl::of(*phone).prepareSDPHandlerForInbound(call);
    });
    co_return;
  }
  CallImpl::of(*call).enqueue([weakPhone, call]() -> asio::awaitable<void> {
    const auto phone = weakPhone.lock();
    if (phone) co_await Impl::of(*phone).prepareSDPHandlerForOutbound(call);
  });
}

asio::awaitable<void> Impl::prepareSDPHandlerForOutbound(std::shared_ptr<ZIVClientCall> call) {
  auto phone = owner();
  CallImpl& impl = CallImpl::of(*call);
  const auto& handler = impl.sdpHandler();
  if (!handler) co_return;
  handler->setAudioDeviceManager(audioDeviceManager());
  const ZIVVideoCapture resolution = preferredCaptureResolution();
  const std::int64_t frameRate = preferredCaptureFrameRate();
  if (!handler->hasPreviewBufferView())
    handler->updateCaptureSettings(*deviceInfo_->captureSetting(resolution, frameRate));
  handler->setDelegate(std::shared_ptr<WebRTCHandlerDelegate>(call, &impl));
  // A switch the application made before there was media to switch; otherwise the local video
  // follows the call's directions.
  const std::optional<bool> pending = impl.videoMuted();
  if (pending) co_await handler->setLocalVideoEnabled(*pending);
  setRemoteView(impl.remoteView(), false);
  const auto preview = previewView();
  if (preview) co_await impl.attachPreviewView(preview);
  co_await impl.createOffer(impl.dialledAudio(), impl.dialledVideo());
}

asio::awaitable<void> Impl::receivedAnswer(std::string sdp, std::string callId) {
  const auto call = callWithId(callId);
  if (!call) {
    std::string reason = "Received ANSWER for unknown call with call ID:" + callId;
    std::string errorType = "NOTFOUND";
    co_await protocolHandler_->sendErrorForCall(callId, std::move(errorType), std::move(reason));
    co_return;
  }
  const std::weak_ptr<ZIVClientPhone> weakPhone = owner();
  CallImpl::of(*call).enqueue([weakPhone, call, sdp = std::move(sdp)]() -> asio::awaitable<void> {
    if (!co_await CallImpl::of(*call).answerReceived(sdp)) co_return;
    const auto phone = weakPhone.lock();
    if (phone) {
      std::string id = call->callId();
      co_await Impl::of(*phone).protocolHandler()->acknowledgeEstablishedCall(std::move(id));
    }
  });
}

asio::awaitable<void> Impl::receivedErrorForCall(std::string callId, std::string errorType,
                                                 std::optional<std::string> reason) {
  const auto call = callWithId(callId);
  if (!call) co_return;
  remove(call);
  CallImpl::of(*call).enqueue([call, errorType = std::move(errorType), reason = std::move(reason)]() {
    return Impl::handleErrorFor(call, errorType, reason);
  });
  co_return;
}

asio::awaitable<void> Impl::handleErrorFor(std::shared_ptr<ZIVClientCall> call, std::string errorType,
                                           std::optional<std::string> reason) {
  CallImpl& impl = CallImpl::of(*call);
  S status = S::error;
  if (errorType == "BUSY") {
    status = S::busy;
  } else if (errorType == "NOTFOUND") {
    status = S::notFound;
  } else if (errorType == "TIMEOUT") {
    status = S::timedOut;
  } else {
    const std::string message = errorMessage(errorType, reason);
    const bool dialFailure = impl.isBeforeInCall() &&
                             impl.mediaNegotiationPhase() == ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer;
    if (dialFailure) {
      const auto korvel = impl.korvelDelegate().lock();
      if (korvel) {
        co_await korvel->korvelCallDidReceiveDialFailureWithError(call, message);
      }
    } else {
      co_await impl.failed(ZIVClientCallErrorCode::callFailure);
    }
  }
  if (impl.sdpHandler()) co_await impl.sdpHandler()->terminateStreaming();
  impl.setSignallingIsOngoing(false);
  co_await impl.statusMachine()->transition(status);
}

asio::awaitable<void> Impl::receivedEndForCall(std::string callId) {
  const auto call = callWithId(callId);
  if (!call) co_return;
  CallImpl& callImpl = CallImpl::of(*call);
  callImpl.cancelPending();
  const std::weak_ptr<ZIVClientPhone> weakPhone = owner();
  callImpl.enqueue([weakPhone, call]() -> asio::awaitable<void> {
    CallImpl& impl = CallImpl::of(*call);
    if (impl.sdpHandler()) co_await impl.sdpHandler()->terminateStreaming();
    impl.setSignallingIsOngoing(false);
    // The phone lets go of the call before the application hears "ended".
    const auto phone = weakPhone.lock();
    if (phone) Impl::of(*phone).remove(call);
    impl.setRemoteView(nullptr, false);
    const auto callPhone = impl.phone();
    if (callPhone) Impl::of(*callPhone).clearCallState();
    impl.clearPhone();
    co_await impl.statusMachine()->transition(S::ended);
  });
}

asio::awaitable<void> Impl::receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                               std::string reason) {
  const auto call = callWithId(callId);
  if (!call) co_return;
  if (status < 180 || status > 183) {
    logger_.info("Dropping Provisional response with status" + std::to_string(status));
    co_return;
  }
  const auto response = static_cast<ZIVClientCallProvisionalResponse>(status - 179);
  CallImpl& impl = CallImpl::of(*call);
  const auto korvel = impl.korvelDelegate().lock();
  if (!korvel) co_return;
  impl.enqueue([korvel, call, response, reason = std::move(reason)]() {
    return korvel->notifyProvisionalResponse(call, response, reason);
  });
}

asio::awaitable<std::optional<RTCIceCandidate>> Impl::receivedIceCandidateForCall(std::string callId,
                                                                                  RTCIceCandidate iceCandidate) {
  logger_.info("Received remote ICE candidate for call with Trickle ICE strategy " + platform::loggable(callId) + ") " +
               describe(iceCandidate));
  const auto call = callWithId(callId);
  if (!call) co_return std::nullopt;
  // A call that has not reached inCall keeps the candidate until its remote description is set;
  // a call that has ended takes none.
  if (isBefore(S::inCall, CallImpl::of(*call).statusMachine()->state())) {
    throw ZIVClientError(ZIVClientErrors::terminatedCall);
  }
  co_return iceCandidate;
}

// --- Incoming calls

asio::awaitable<std::shared_ptr<GatewayProtocolHandlerCall>> Impl::createIncomingCall(std::string callId) {
  auto phone = owner();
  if (!phone) co_return nullptr;
  logger_.info("Adopting Trickle ICE call strategy for incoming call.");
  if (callWithId(callId)) {
    logger_.warning("Ignoring CONNECT for call " + platform::loggable(callId) + ", which is current already");
    co_return nullptr;
  }
  if (calls().size() >= ZIVClientPhone::maximumCalls) {
    logger_.warning("Refusing CONNECT for call " + platform::loggable(callId) + ": " +
                    std::to_string(ZIVClientPhone::maximumCalls) + " calls are in progress");
    co_await protocolHandler_->sendErrorForCall(callId, "BUSY", "Too many calls in progress");
    co_return nullptr;
  }
  offerTypeMachine_->transition(OfferType::inbound);
  WebRTCHandlerFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = mediaHandlerFactory_;
  }
  std::shared_ptr<WebRTCHandler> handler;
  if (factory) handler = co_await factory(stunServers_, turnServers(), deviceInfo_);
  auto call = co_await CallImpl::make(callId, phone, handler, offerTypeMachine_);
  CallImpl& impl = CallImpl::of(*call);
  impl.setCallId(callId);
  impl.setSignallingIsOngoing(true);
  {
    std::lock_guard lock(mutex_);
    currentCalls_.push_back(call);
  }
  co_return CallImpl::asProtocolCall(call);
}

asio::awaitable<void> Impl::prepareSDPHandlerForInbound(std::shared_ptr<ZIVClientCall> call) {
  auto phone = owner();
  CallImpl& impl = CallImpl::of(*call);
  const auto& handler = impl.sdpHandler();
  if (handler) {
    handler->setAudioDeviceManager(audioDeviceManager());
    handler->setDelegate(std::shared_ptr<WebRTCHandlerDelegate>(call, &impl));
    if (!handler->hasPreviewBufferView()) {
      handler->updateCaptureSettings(
          *deviceInfo_->captureSetting(preferredCaptureResolution(), preferredCaptureFrameRate()));
    }
    const auto preview = previewView();
    if (preview) co_await impl.attachPreviewView(preview);
    co_await impl.setPreviewViewMirrored(mirrorFrontFacingCameraPreview());
  }
  logger_.info(std::string("Added inbound call with audio: ") + (call->hasRemoteAudio() ? "true" : "false") +
               ", video: " + (call->hasRemoteVideo() ? "true" : "false") +
               ", status: " + std::string(rawValue(impl.statusMachine()->state())) + ", id: " + call->callId());
}

asio::awaitable<void> Impl::notifyIncomingCall(std::shared_ptr<ZIVClientCall> call) {
  auto phone = owner();
  const auto delegate = this->delegate();
  if (!delegate || !phone) co_return;
  co_await deliverEvent(
      logger_, "phoneDidReceive", [&] { return delegate->phoneDidReceive(phone, call); },
      [&](platform::Completion completion) { return delegate->phoneDidReceiveAsync(phone, call, std::move(completion)); },
      &CallImpl::of(*call).pending());
}

asio::awaitable<void> Impl::receivedOfferRequestForCall(std::string callId, std::string caller) {
  const auto call = callWithId(callId);
  if (!call || CallImpl::of(*call).mediaNegotiationPhase() != ZIVClientMediaNegotiationPhase::noPhase) {
    logger_.info("Glare - received SDP offer request when already in OFFER-ANSWER negotiation: ending call");
    if (call) CallImpl::of(*call).startEnd();
    co_return;
  }
  CallImpl::of(*call).setMediaNegotiationPhaseAndAddress(ZIVClientMediaNegotiationPhase::offering, std::move(caller));
  const std::weak_ptr<ZIVClientPhone> weakPhone = owner();
  CallImpl::of(*call).enqueue([weakPhone, call]() -> asio::awaitable<void> {
    CallImpl& impl = CallImpl::of(*call);
    const auto phone = weakPhone.lock();
    if (!phone) co_return;
    Impl& self = Impl::of(*phone);
    if (isBefore(S::setup, impl.statusMachine()->state())) {
      // A new offer within the call, with both media; a medium the application does not send
      // stays switched off.
      co_await impl.offerWithinCall();
      co_return;
    }
    // A new incoming call whose offer the gateway asks of this side: its media handler is
    // prepared as for an offered call, since no offer will bring its configuration.
    co_await self.prepareSDPHandlerForInbound(call);
    co_await impl.statusMachine()->transition(S::alerting);
    std::string id = call->callId();
    if (const auto current = self.callWithId(id)) co_await self.notifyIncomingCall(current);
    // A call that ended while the application held its notification rings no more.
    if (impl.isEnding() || impl.statusMachine()->state() == S::ended) co_return;
    co_await self.protocolHandler()->sendRingingForCall(id);
  });
}

asio::awaitable<std::string> Impl::receivedOffer(std::string sdp, std::string callId, std::string caller) {
  auto phone = owner();
  co_await waitForCall(callId);
  const auto call = callWithId(callId);
  if (!call) throw ZIVClientError(ZIVClientErrors::nilCall);
  CallImpl& impl = CallImpl::of(*call);
  if (impl.mediaNegotiationPhase() != ZIVClientMediaNegotiationPhase::noPhase) {
    logger_.critical("Glare - received SDP offer when already in OFFER-ANSWER negotiation: ending call");
    impl.startEnd();
    throw ZIVClientError(ZIVClientErrors::inOfferAnswerNegotiation);
  }
  impl.setMediaNegotiationPhaseAndAddress(ZIVClientMediaNegotiationPhase::answering, caller);
  if (!isBefore(S::setup, impl.statusMachine()->state())) co_return sdp;
  wasSendingAudio_ = sends(impl.currentAudioDir());
  wasSendingVideo_ = sends(impl.currentVideoDir());
  willSendAudio_ = KorveliOS::sdp::hasAudio(sdp);
  willSendVideo_ = KorveliOS::sdp::hasVideo(sdp);
  co_return sdp;
}

asio::awaitable<void> Impl::processOffer(std::string callId, std::string sdp) {
  const auto call = callWithId(callId);
  if (!call) co_return;
  const bool silently = willSendAudio_ == wasSendingAudio_ && willSendVideo_ == wasSendingVideo_;
  const std::weak_ptr<ZIVClientPhone> weakPhone = owner();
  CallImpl::of(*call).enqueue([weakPhone, call, sdp = std::move(sdp), silently, wasA = wasSendingAudio_,
                               willA = willSendAudio_, wasV = wasSendingVideo_,
                               willV = willSendVideo_]() -> asio::awaitable<void> {
    CallImpl& impl = CallImpl::of(*call);
    co_await impl.processReceivedOfferSPD(sdp, silently, wasA, willA, wasV, willV);
    const auto phone = weakPhone.lock();
    if (!phone || impl.statusMachine()->state() != S::alerting) co_return;
    Impl& self = Impl::of(*phone);
    std::string id = call->callId();
    co_await self.protocolHandler()->sendRingingForCall(id);
    if (const auto current = self.callWithId(id)) co_await self.notifyIncomingCall(current);
  });
}

// --- ZIVClientPhone

ZIVClientPhone::ZIVClientPhone() = default;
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
  SDPHelper::requestMicrophoneAndCameraPermission(audio, video);
  if (completion) completion();
}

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
