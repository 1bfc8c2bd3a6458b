// The phone's side of the gateway's call messages: call configurations, answers, ends, errors,
// provisional responses and remote candidates for the calls it has, and the incoming calls that
// offers and offer requests make.
#include "calls/ZIVClientPhoneImpl.h"

#include <chrono>
#include <utility>

#include <platform/LogText.h>

#include "calls/SessionDescriptionRewrite.h"
#include "calls/ZIVClientCallImpl.h"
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
// With these values waitForCall looks about every 50 ms for at most 5 s, which is roughly 100
// looks before it stops waiting.
constexpr std::chrono::milliseconds kCallWaitInterval{50};

// The text of a gateway "ERROR" that is neither busy, not found nor a time-out.
std::string errorMessage(const std::string& errorType, const std::optional<std::string>& reason) {
  // A "FAILED" type adds no error-type sentence, and any other type is named. For example,
  // "FAILED" with no reason gives the base text then " Server sent nil reason", while type "X"
  // with reason "r" gives the base text, " An error occurred: X." and " r".
  std::string message = "Something went wrong during this call. The call may end.";
  if (errorType != "FAILED") message += " An error occurred: " + errorType + ".";
  message += " " + reason.value_or("Server sent nil reason");
  return message;
}

}  // namespace

// --- Gateway call messages

asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::waitForCall(std::string callId) {
  // owner() keeps the phone alive while the coroutine is suspended. The call is looked up again
  // after the wait, so the result is null when no call with callId appeared in the time allowed.
  auto phone = owner();
  co_await waitOnClock([&] { return callWithId(callId) != nullptr; }, kCallWait, kCallWaitInterval);
  co_return callWithId(callId);
}

asio::awaitable<void> Impl::receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) {
  logger_.info("Received call configuration for call with Trickle ICE strategy " + platform::loggable(callId));
  // The protocol handler has waited for the call in its identifier's task already.
  co_await callConfigured(std::move(callId), std::move(iceServers));
}

// Applies a gateway CALL_CONFIG. If the phone has been released or the call is unknown, it stops
// here. Otherwise the listed ICE servers are merged into the call and its media handler, and the
// call's media preparation is queued on the call's own queue, behind any work already queued
// there.
asio::awaitable<void> Impl::callConfigured(std::string callId, std::vector<RTCIceServer> iceServers) {
  auto self = owner();
  if (!self) co_return;
  const auto call = callWithId(callId);
  if (!call) {
    // Servers named for a call that is not here serve no other call.
    if (!iceServers.empty()) {
      logger_.info("Dropping the " + std::to_string(iceServers.size()) + " ICE servers of the configuration of call " +
                   platform::loggable(callId) + ", which is not current");
    }
    co_return;
  }
  if (!iceServers.empty()) {
    // The call's own servers, each once and at most the bound, reach its media before its offer
    // or answer is made, and are those the calls made after it start with.
    std::vector<RTCIceServer> own;
    std::vector<RTCIceServer> added;
    std::vector<RTCIceServer> callServers = CallImpl::of(*call).iceServers();
    std::size_t dropped = 0;
    // Two caps apply. own holds this message's distinct servers, at most maximumIceServers;
    // callServers is the call's list plus the new ones, capped the same way. With a cap of 2,
    // message [A, A, B, C] and a call that already has [B] give own [A, B], callServers [B, A],
    // added [A] and dropped 1 (C, refused by own's cap). A server refused only by the call's cap
    // still stays in own.
    for (auto& server : iceServers) {
      if (std::find(own.begin(), own.end(), server) != own.end()) continue;  // named twice
      if (own.size() == ZIVClientPhone::maximumIceServers) {
        ++dropped;
        continue;
      }
      own.push_back(server);
      if (std::find(callServers.begin(), callServers.end(), server) != callServers.end()) continue;
      if (callServers.size() == ZIVClientPhone::maximumIceServers) {
        ++dropped;
        continue;
      }
      callServers.push_back(server);
      added.push_back(std::move(server));
    }
    logger_.info("Adding ICE candidates from call configuration message to list of stun servers - " +
                 std::to_string(own.size()));
    if (dropped > 0) {
      logger_.warning("Dropped " + std::to_string(dropped) + " ICE servers of the configuration of call " +
                      platform::loggable(callId) + ": a call takes at most " +
                      std::to_string(ZIVClientPhone::maximumIceServers));
    }
    // The call keeps the merged list. turnServers_ takes only this message's servers, replacing
    // whatever an earlier configuration left, and makeCall hands that list to calls made later.
    CallImpl::of(*call).setIceServers(std::move(callServers));
    {
      std::lock_guard lock(mutex_);
      turnServers_ = std::move(own);
    }
    const auto& handler = CallImpl::of(*call).sdpHandler();
    // The handler receives only servers the call did not already have, and only if a handler
    // exists. A call with no handler still records them in its list.
    if (handler && !added.empty()) handler->addIceServers(added);
  }
  const std::weak_ptr<ZIVClientPhone> weakPhone = self;
  // A call is prepared by the side that made it, whatever another call did to the offer type.
  if (!CallImpl::of(*call).dialled()) {
    // The phone is held weakly, so a queued step does nothing once the phone is gone. The call is
    // held strongly until the step runs.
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

// The factory is copied under mutex_ and called outside it. With no factory the call is made with
// a null handler, which dial treats as having no media engine. The handler and the call both start
// from one snapshot of turnServers_, so a configuration arriving during these awaits does not
// reach this call here.
asio::awaitable<std::shared_ptr<ZIVClientCall>> Impl::makeCall(std::string callId) {
  auto phone = owner();
  WebRTCHandlerFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = mediaHandlerFactory_;
  }
  std::shared_ptr<WebRTCHandler> handler;
  std::vector<RTCIceServer> servers = turnServers();
  if (factory) handler = co_await factory(stunServers_, servers, deviceInfo_);
  auto call = co_await CallImpl::make(std::move(callId), phone, handler, offerTypeMachine_);
  CallImpl::of(*call).setIceServers(std::move(servers));
  co_return call;
}

// Runs on the call's queue after callConfigured, only for calls this side dialled. Without a
// handler, nothing is prepared and no offer is made. Capture settings are applied only when no
// preview buffer view is in use. The delegate is an aliasing pointer that shares ownership of the
// call while pointing at its Impl, so the handler keeps the call alive.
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
  // Records the call's remote view as the phone's. Because handOver is false, the view is not
  // given to other calls.
  setRemoteView(impl.remoteView(), false);
  const auto preview = previewView();
  if (preview) co_await impl.attachPreviewView(preview);
  // The offer is made last, after the device, view and mute settings, using the directions the
  // call was dialled with.
  co_await impl.createOffer(impl.dialledAudio(), impl.dialledVideo());
}

// An ANSWER for an unknown id gets a NOTFOUND error sent back to the gateway. Otherwise the answer
// is applied on the call's queue. The established call is acknowledged only if answerReceived
// returns true and the phone still exists.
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
  // The call leaves currentCalls_ at once, before the queued handling runs. Later messages with
  // this id therefore find no call and stop early.
  remove(call);
  CallImpl::of(*call).enqueue([call, errorType = std::move(errorType), reason = std::move(reason)]() {
    return Impl::handleErrorFor(call, errorType, reason);
  });
  co_return;
}

// BUSY, NOTFOUND and TIMEOUT each become their own status with no further notice. Any other type
// ends in error. If the call was still before inCall and waiting for its answer, only the korvel
// delegate hears of a dial failure, and nothing is reported if that delegate is gone. Otherwise
// the call reports callFailure. In every case streaming stops and signalling is marked over, and
// the status transition comes last.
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
  // cancelPending runs at once, outside the queue; everything after it is queued on the call.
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
    // clearCallState runs after the removal, so it resets the audio device and clears remote views
    // only for calls still listed. It is reached through the call's own phone link, and clearPhone
    // drops that link only afterwards, so the order of these lines matters.
    if (callPhone) Impl::of(*callPhone).clearCallState();
    impl.clearPhone();
    co_await impl.statusMachine()->transition(S::ended);
  });
}

asio::awaitable<void> Impl::receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                               std::string reason) {
  const auto call = callWithId(callId);
  if (!call) co_return;
  // Only statuses 180 to 183 are passed on. The enum is built as status minus 179, so 180 gives
  // raw value 1 and 183 gives 4. Other values, and calls without a korvel delegate, are dropped
  // with no word to the gateway.
  if (status < 180 || status > 183) {
    logger_.info("Dropping Provisional response with status" + std::to_string(status));
    co_return;
  }
  const auto response = static_cast<ZIVClientCallProvisionalResponse>(status - 179);
  CallImpl& impl = CallImpl::of(*call);
  const auto korvel = impl.korvelDelegate().lock();
  if (!korvel) co_return;
  // The delegate is locked now and captured strongly, so the queued step still notifies it even if
  // it is released elsewhere in the meantime.
  impl.enqueue([korvel, call, response, reason = std::move(reason)]() {
    return korvel->notifyProvisionalResponse(call, response, reason);
  });
}

// Returns the candidate for the caller to apply, or nullopt when the call is unknown. It throws
// terminatedCall when the call's status lies past inCall; sendICECandidate applies the same test
// on the sending side.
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
  // Returns the protocol's view of a new incoming call. It returns null when the phone is gone,
  // when the id is already current, or when maximumCalls calls exist; only the last case tells the
  // gateway, with a BUSY error. The call enters currentCalls_ before any offer is handled, which
  // is what waitForCall in receivedOffer looks for.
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
  // The offer type is switched before makeCall, which hands offerTypeMachine_ to the new call.
  offerTypeMachine_->transition(OfferType::inbound);
  auto call = co_await makeCall(callId);
  CallImpl& impl = CallImpl::of(*call);
  impl.setCallId(callId);
  impl.setSignallingIsOngoing(true);
  {
    std::lock_guard lock(mutex_);
    currentCalls_.push_back(call);
  }
  co_return CallImpl::asProtocolCall(call);
}

// Serves both a configured inbound call and an offer request. With a handler it sets the audio
// device, the delegate, the capture settings (only when no preview buffer view is used) and the
// preview with the phone's mirroring. Unlike the outbound path, it applies no pending video mute
// and makes no offer. The log line is written even when there is no handler.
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
  // Does nothing when the phone or its delegate is gone. deliverEvent receives both the plain and
  // the completion-taking delegate methods, together with the call's pending record.
  if (!delegate || !phone) co_return;
  co_await deliverEvent(
      logger_, "phoneDidReceive", [&] { return delegate->phoneDidReceive(phone, call); },
      [&](platform::Completion completion) { return delegate->phoneDidReceiveAsync(phone, call, std::move(completion)); },
      &CallImpl::of(*call).pending());
}

asio::awaitable<void> Impl::receivedOfferRequestForCall(std::string callId, std::string caller) {
  const auto call = callWithId(callId);
  // An unknown call and a call already in an offer-answer exchange take the same path, and the log
  // names glare in both cases; only a known call is actually ended.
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
    // A status past setup means an established call is renegotiating; otherwise this is a new
    // incoming call.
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
    // The call is looked up again by id, so a call removed while alerting is not announced. Here
    // ringing is sent after the application is told, whereas processOffer rings first.
    if (const auto current = self.callWithId(id)) co_await self.notifyIncomingCall(current);
    // A call that ended while the application held its notification rings no more.
    if (impl.isEnding() || impl.statusMachine()->state() == S::ended) co_return;
    co_await self.protocolHandler()->sendRingingForCall(id);
  });
}

// Waits up to kCallWait for the call that createIncomingCall adds, and throws nilCall if none
// appears. An offer that arrives during another exchange ends the call and throws
// inOfferAnswerNegotiation. The SDP is returned unchanged.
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
  // For a call past setup, the phone-level fields record what this side was sending and what the
  // new offer carries. processOffer reads them, so this must run before processOffer for the same
  // call. A new call leaves the fields unchanged.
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
  // silently holds when neither medium changes. For example, sending audio and video and getting
  // an offer with both gives true, while sending audio only and getting an offer that adds video
  // gives false. The values are copied into the queued step, so a later offer rewriting the fields
  // does not change this one.
  const bool silently = willSendAudio_ == wasSendingAudio_ && willSendVideo_ == wasSendingVideo_;
  const std::weak_ptr<ZIVClientPhone> weakPhone = owner();
  CallImpl::of(*call).enqueue([weakPhone, call, sdp = std::move(sdp), silently, wasA = wasSendingAudio_,
                               willA = willSendAudio_, wasV = wasSendingVideo_,
                               willV = willSendVideo_]() -> asio::awaitable<void> {
    CallImpl& impl = CallImpl::of(*call);
    co_await impl.processReceivedOfferSPD(sdp, silently, wasA, willA, wasV, willV);
    const auto phone = weakPhone.lock();
    // Ringing and the incoming-call notice follow only if processing left the call alerting. A
    // renegotiation in a live call sends neither.
    if (!phone || impl.statusMachine()->state() != S::alerting) co_return;
    Impl& self = Impl::of(*phone);
    std::string id = call->callId();
    co_await self.protocolHandler()->sendRingingForCall(id);
    if (const auto current = self.callWithId(id)) co_await self.notifyIncomingCall(current);
  });
}

}  // namespace KorveliOS
