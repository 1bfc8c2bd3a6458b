#include <KorveliOS/ZIVClientCall.h>

#include <chrono>
#include <utility>

#include <asio/post.hpp>

#include <platform/Application.h>
#include <platform/AudioSession.h>
#include <platform/LogText.h>
#include <platform/Task.h>
#include <QORHelpers/InterfaceHelpers.h>

#include "calls/DTMF.h"
#include "calls/SessionDescriptionRewrite.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "media/SDPHelper.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/Locked.h"
#include "runtime/OnMainActor.h"
#include "runtime/OnTransportActor.h"
#include "runtime/WaitOnClock.h"
#include "runtime/WeakTask.h"
#include "video/PreviewBufferView.h"
#include "video/SampleBufferView.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientCall::Impl;
using S = ZIVClientCallStatus;

auto actorExecutor() { return KorvelTransportActor::shared().executor(); }

asio::awaitable<void> ready() { co_return; }

// The status machine as the protocol handler moves it: each step runs in the call's own task.
class QueuedStatusMachine final : public GatewayProtocolHandlerCallStatusMachine {
 public:
  QueuedStatusMachine(std::weak_ptr<ZIVClientCall> call, std::shared_ptr<CallStatusMachine> machine)
      : call_(std::move(call)), machine_(std::move(machine)) {}

  ZIVClientCallStatus state() const override { return machine_->state(); }
  // Not a coroutine: the step is queued and the caller goes on at once.
  asio::awaitable<void> transition(ZIVClientCallStatus to) override {
    const auto call = call_.lock();
    if (call) Impl::of(*call).enqueue([machine = machine_, to]() { return machine->transition(to); });
    return ready();
  }

 private:
  std::weak_ptr<ZIVClientCall> call_;
  std::shared_ptr<CallStatusMachine> machine_;
};

// The direction in force after a remote answer, from whether the remote side sends the medium
// and the direction this side offered.
ZIVMediaDirection settledDirection(bool remoteSends, ZIVMediaDirection offered) {
  if (remoteSends) return sends(offered) ? offered : ZIVMediaDirection::receiveOnly;
  return sends(offered) ? ZIVMediaDirection::receiveOnly : ZIVMediaDirection::none;
}

std::string describe(const RTCIceCandidate& candidate) {
  return platform::loggable(candidate.sdpMid.value_or("") + " " + std::to_string(candidate.sdpMLineIndex) + " " +
                            candidate.sdp);
}

// Starts `work(call)` on KorvelTransportActor in a task that holds the call weakly.
template <class Work>
void startCallTask(const std::weak_ptr<ZIVClientCall>& weak, const platform::Logger& logger, Work work) {
  startWeakTask(weak, logger, std::move(work), "Call task");
}

// How long captureSession() waits for the preview view's renderer, and how often it looks.
constexpr std::chrono::milliseconds kRendererWait{5000};
constexpr std::chrono::milliseconds kRendererWaitInterval{10};

// Has the application window's geometry re-evaluated, on the main actor, before a view is shown.
asio::awaitable<void> geometryUpdate() {
  auto update = onMainActor([] { QORHelpers::qorGeometryUpdate(platform::Application::shared()); });
  co_await std::move(update);
}

// Runs `work(call)` when the call still exists and then calls `completion` with its result once
// (with none when the call is gone); an error of the work is rethrown after the completion.
template <class T>
using CallWork = std::function<asio::awaitable<T>(std::shared_ptr<ZIVClientCall>)>;

template <class T>
asio::awaitable<void> runCallOperation(std::weak_ptr<ZIVClientCall> weak, CallWork<T> work,
                                       std::function<void(T)> completion) {
  T result{};
  std::exception_ptr failure;
  if (auto call = weak.lock()) {
    try {
      result = co_await work(std::move(call));
    } catch (...) {
      failure = std::current_exception();
    }
  }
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
  std::shared_ptr<ZIVClientCall> call(new ZIVClientCall());
  call->impl_ = std::make_unique<Impl>(*call, std::move(callId), std::move(sdpHandler), std::move(offerTypeMachine));
  Impl& impl = *call->impl_;
  impl.callStatusMachine_->setCall(call);
  co_await impl.callStatusMachine_->transition(S::setup);
  impl.signallingIsOngoing_ = false;
  const std::weak_ptr<ZIVClientCall> weak = call;
  auto& center = platform::NotificationCenter::defaultCenter();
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
  impl.videoDucked_.store(platform::Application::shared().applicationState() != platform::ApplicationState::active);
  impl.startVideoTask();
  impl.phone_ = phone;
  if (impl.sdpHandler_) impl.sdpHandler_->setDelegate(impl.asHandlerDelegate());
  const auto locked = phone.lock();
  if (locked) impl.camera_ = ZIVClientPhone::Impl::of(*locked).cameraPosition();
  co_return call;
}

std::shared_ptr<GatewayProtocolHandlerCall> Impl::asProtocolCall(const std::shared_ptr<ZIVClientCall>& call) {
  if (!call) return nullptr;
  return std::shared_ptr<GatewayProtocolHandlerCall>(call, call->impl_.get());
}

std::weak_ptr<WebRTCHandlerDelegate> Impl::asHandlerDelegate() {
  const auto call = owner();
  if (!call) return {};
  return std::shared_ptr<WebRTCHandlerDelegate>(call, this);
}

void Impl::startVideoTask() {
  startCallTask(owner_.weak_from_this(), logger_, [](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    Impl& impl = Impl::of(*call);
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

std::shared_ptr<ZIVClientCallDelegate> Impl::delegate() const { return lockedRead(mutex_, delegate_).lock(); }

void Impl::setDelegate(const std::shared_ptr<ZIVClientCallDelegate>& delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  startDelegateTask();
}

void Impl::startDelegateTask() {
  // On the actor (the kit setting the dialler's delegate) the internal delegate is made at once:
  // nothing of the application runs for it.
  if (isOnTransportActor()) {
    if (const auto call = owner(); call && korvelDelegate_.expired()) {
      korvelDelegate_ = std::shared_ptr<KorvelClientCallDelegate>(call, this);
    }
    return;
  }
  startCallTask(owner_.weak_from_this(), logger_, [](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    Impl& impl = Impl::of(*call);
    if (impl.korvelDelegate_.expired()) impl.korvelDelegate_ = std::shared_ptr<KorvelClientCallDelegate>(call, &impl);
    co_return;
  });
}

std::shared_ptr<platform::View> Impl::remoteView() const { return lockedRead(mutex_, remoteView_); }

void Impl::setRemoteView(std::shared_ptr<platform::View> view, bool handOver) {
  {
    std::lock_guard lock(mutex_);
    remoteView_ = view;
  }
  if (!handOver || !view) return;
  startCallTask(owner_.weak_from_this(), logger_, [view](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    const auto handler = Impl::of(*call).sdpHandler_;
    co_await geometryUpdate();
    if (handler) co_await handler->attachRemoteView(view);
  });
}

bool Impl::isBeforeInCall() const noexcept { return isBefore(callStatusMachine_->state(), S::inCall); }

// --- The call's own task

void Impl::enqueue(Job job) {
  const std::weak_ptr<ZIVClientCall> weak = owner_.weak_from_this();
  if (!isOnTransportActor()) {
    asio::post(actorExecutor(), [weak, job = std::move(job)]() mutable {
      if (const auto call = weak.lock()) Impl::of(*call).enqueue(std::move(job));
    });
    return;
  }
  const auto call = weak.lock();
  if (!call) return;
  jobs_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  platform::startTask(actorExecutor(), runJobs(call), logger_, "Call task");
}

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
    if (failure) logger_.error("A call record ended with an error: " + platform::describeError(failure));
  }
  running_ = false;
}

// --- Offer and answer

asio::awaitable<void> Impl::createOffer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  auto call = owner();
  currentAudioDir_ = lastOfferHadAudioDir_ = initialAudioDirChoice_ = audio;
  currentVideoDir_ = lastOfferHadVideoDir_ = initialVideoDirChoice_ = video;
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offering;
  co_await callStatusMachine_->transition(S::preparingBufferViews);
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(audio, video);
}

RTCSessionDescription Impl::updateRemoteMediaFlags(const std::string& sdp) {
  std::lock_guard lock(mutex_);
  // A media line switched off (port 0) brings no medium.
  hasRemoteAudio_ = sdp::hasOpenMediaLine(sdp, "audio");
  hasRemoteVideo_ = sdp::hasOpenMediaLine(sdp, "video");
  return RTCSessionDescription{RTCSessionDescription::Type::offer, sdp};
}

asio::awaitable<bool> Impl::answerReceived(std::string sdp) {
  auto call = owner();
  // An answer that answers no offer of this call (a repeated one) cannot be set: it is logged and
  // the call stays as it is.
  if (mediaNegotiationPhase_ != ZIVClientMediaNegotiationPhase::offering &&
      mediaNegotiationPhase_ != ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer) {
    logger_.info("Ignoring an answer to no outstanding offer of call " + platform::loggable(callIdValue()));
    co_return false;
  }
  const bool wasSendingAudio = sends(currentAudioDir_);
  const bool wasSendingVideo = sends(currentVideoDir_);
  const bool answerHasAudio = sdp::hasAudio(sdp);
  const bool answerHasVideo = sdp::hasVideo(sdp);
  const bool silent = wasSendingAudio == answerHasAudio && wasSendingVideo == answerHasVideo;
  const auto korvel = korvelDelegate_.lock();
  if (korvel) co_await korvel->notifyWillReceiveMediaChangeRequest(call);
  updateRemoteMediaFlags(sdp);
  incomingSDP_ = sdp;
  answeredLines_ = sdp::answeredLines(sdp, sentOfferSDP_, answeredLines_);
  currentAudioDir_ = settledDirection(hasRemoteAudio(), lastOfferHadAudioDir_);
  currentVideoDir_ = settledDirection(hasRemoteVideo(), lastOfferHadVideoDir_);
  if (sdpHandler_) co_await sdpHandler_->answerReceived(sdp);
  remoteDescriptionSet();
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::noPhase;
  negotiationEnded();
  if (!wasSendingAudio && answerHasAudio) enableLocalAudio(false);
  if (!wasSendingVideo && answerHasVideo) enableLocalVideo(false);
  if (silent) {
    logger_.info(
        "Silently accepting new SDP answer, as its acceptable audio and video SDP parts are enabled or disabled as "
        "already are in the current call/initial offer");
  } else if (korvel) {
    co_await korvel->notifyMediaChangeRequest(call);
  }
  co_return true;
}

asio::awaitable<void> Impl::processReceivedOfferSPD(std::string sdp, bool silently, bool wasSendingAudio,
                                                    bool willSendAudio, bool wasSendingVideo, bool willSendVideo) {
  auto call = owner();
  updateRemoteMediaFlags(sdp);
  incomingSDP_ = sdp;
  if (!isBefore(S::setup, callStatusMachine_->state())) {
    lastOfferHadAudioDir_ = lastOfferHadVideoDir_ = ZIVMediaDirection::sendAndReceive;
    co_await callStatusMachine_->transition(S::alerting);
    co_return;
  }
  const auto korvel = korvelDelegate_.lock();
  if (!silently) {
    if (korvel) co_await korvel->notifyWillReceiveMediaChangeRequest(call);
  } else {
    logger_.info(
        "Silently accepting new SDP offer, as its acceptable audio and video SDP parts are enabled or disabled as "
        "already are in the current call");
  }
  {
    std::lock_guard lock(mutex_);
    if (receives(lastOfferHadAudioDir_)) hasRemoteAudio_ = true;
    if (receives(lastOfferHadVideoDir_)) hasRemoteVideo_ = true;
  }
  // A medium that the offer brings in and this side did not send is switched off before the
  // answer goes out.
  muteAudioBeforeSending_ = !wasSendingAudio && willSendAudio;
  muteVideoBeforeSending_ = !wasSendingVideo && willSendVideo;
  co_await answerInCallOffer(ZIVMediaDirection::sendAndReceive, ZIVMediaDirection::sendAndReceive, std::move(sdp));
  if (!silently && korvel) co_await korvel->notifyMediaChangeRequest(call);
}

asio::awaitable<void> Impl::offerWithinCall() {
  auto call = owner();
  muteAudioBeforeSending_ = !sends(currentAudioDir_);
  muteVideoBeforeSending_ = !sends(currentVideoDir_);
  lastOfferHadAudioDir_ = lastOfferHadVideoDir_ = ZIVMediaDirection::sendAndReceive;
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(ZIVMediaDirection::sendAndReceive,
                                                          ZIVMediaDirection::sendAndReceive);
}

asio::awaitable<void> Impl::answerInCallOffer(ZIVMediaDirection audio, ZIVMediaDirection video, std::string sdp) {
  auto call = owner();
  currentAudioDir_ = audio;
  currentVideoDir_ = video;
  if (!sdpHandler_) co_return;
  std::exception_ptr failure;
  try {
    co_await sdpHandler_->retrieveSDPAnswer(std::move(sdp), audio, video);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.error(platform::describeError(failure));
    co_return;
  }
  remoteDescriptionSet();
}

void Impl::remoteDescriptionSet() {
  hasRemoteDescription_ = true;
  const std::vector<RTCIceCandidate> kept = std::exchange(keptRemoteCandidates_, {});
  for (const auto& candidate : kept) {
    if (sdpHandler_) sdpHandler_->receivedRemoteICECandidate(candidate);
  }
}

asio::awaitable<bool> Impl::setupAnswer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  auto call = owner();
  logger_.info("answerWithAudio: " + std::string(rawValue(audio)) + ", andVideo: " + std::string(rawValue(video)));
  if (!SDPHelper::canCallProceed(audio, video)) {
    logger_.info("Microphone and/or camera not available - check privacy settings for your application",
                 {{"audio", std::string(rawValue(audio))}, {"video", std::string(rawValue(video))}});
    const auto korvel = korvelDelegate_.lock();
    if (korvel) {
      co_await korvel->notifyRecordingPermissionFailure(
          call,
          "Permission failure when answering call - check check microphone and camera privacy settings for your "
          "application");
    }
    // The call is refused: it ends ("END" goes out) and no answer is made.
    startEnd(true);
    co_return false;
  }
  const std::string id = callIdValue();
  if (const auto phone = this->phone()) {
    for (const auto& other : ZIVClientPhone::Impl::of(*phone).calls()) {
      if (other->callId() == id) continue;
      logger_.info("Ending call " + other->callId() + " to prevent concurrent calls (When answering call " + id + ".");
      other->end();
    }
  }
  initialAudioDirChoice_ = audio;
  initialVideoDirChoice_ = video;
  co_return true;
}

asio::awaitable<void> Impl::answerCall(ZIVMediaDirection audio, ZIVMediaDirection video) {
  auto call = owner();
  if (!co_await setupAnswer(audio, video)) co_return;
  if (mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::offering) {
    co_await createOffer(audio, video);
    co_return;
  }
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::answering;
  co_await answerInCallOffer(audio, video, incomingSDP_);
}

asio::awaitable<void> Impl::sessionDescriptionCreated(std::optional<RTCSessionDescription> description) {
  auto call = owner();
  logger_.info("Session description created in call state: " + std::string(rawValue(callStatusMachine_->state())));
  if (!description) co_return;
  co_await iceCandidateGatheringDidComplete(std::move(*description));
}

asio::awaitable<void> Impl::iceCandidateGatheringDidComplete(RTCSessionDescription description) {
  auto call = owner();
  std::string sdp = std::move(description.sdp);
  if (holding_) sdp = sdp::holdRewrite(std::move(sdp));
  if (sdp::hasVideo(sdp)) {
    const ZIVVideoCapture resolution = sdpHandler_ ? sdpHandler_->videoResolution() : ZIVVideoCapture::resolutionAuto;
    sdp = sdp::appendImageAttribute(std::move(sdp), resolution);
    if (currentVideoDir_ == ZIVMediaDirection::none) {
      logger_.info("Ensuring zero-port video line because call is configured with no video.");
      sdp = sdp::ensureZeroPortVideoLine(sdp);
    }
  }
  // A line switched off stays switched off in the answer to the offer that switched it off; a
  // hold or resume keeps off what the answers left off (switched off, or declined as inactive).
  const bool keepDeclined = std::exchange(reofferKeepsDeclinedLines_, false);
  if (mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::answering) {
    sdp = sdp::keepDeclinedLines(sdp, sdp::answeredLines(incomingSDP_));
  } else if (keepDeclined) {
    sdp = sdp::keepDeclinedLines(sdp, answeredLines_);
  }
  if (sdpHandler_ && std::exchange(muteAudioBeforeSending_, false)) {
    sdpHandler_->setAudioEnabled(false);
    co_await sdpHandler_->setAudioTracksEnabled(false);
  }
  if (sdpHandler_ && std::exchange(muteVideoBeforeSending_, false)) co_await sdpHandler_->setLocalVideoEnabled(false);
  logger_.info("Sending SDP: " + platform::loggable(sdp));
  const std::string id = callIdValue();
  switch (mediaNegotiationPhase_) {
    case ZIVClientMediaNegotiationPhase::offering: {
      const auto phone = this->phone();
      if (phone) {
        const auto handler = ZIVClientPhone::Impl::of(*phone).protocolHandler();
        co_await handler->offer(id, sdp);
      }
      sentOfferSDP_ = sdp;
      signallingIsOngoing_ = true;
      mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer;
      co_return;
    }
    case ZIVClientMediaNegotiationPhase::answering: {
      const S before = callStatusMachine_->state();
      if (before != S::mediaPending && before != S::inCall && before != S::ringing) {
        co_await callStatusMachine_->transition(S::mediaPending);
      }
      const S now = callStatusMachine_->state();
      if (now == S::inCall || now == S::mediaPending) {
        const auto phone = this->phone();
        if (phone) {
          const auto handler = ZIVClientPhone::Impl::of(*phone).protocolHandler();
          co_await handler->answerCall(id, sdp);
        }
        // What a held side answers is its hold, not a medium declined.
        if (!holding_) answeredLines_ = sdp::answeredLines(sdp, incomingSDP_, answeredLines_);
        mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::noPhase;
        negotiationEnded();
        co_return;
      }
      break;
    }
    case ZIVClientMediaNegotiationPhase::noPhase:
    case ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer:
      break;
  }
  logger_.critical("We cannot proceed the call so we are ending the call");
  startEnd();
}

asio::awaitable<void> Impl::gotLocalICECandidate(std::optional<RTCIceCandidate> candidate) {
  auto call = owner();
  if (!candidate) co_return;
  logger_.info("Got local ICE candidate - forwarding it to remote party " + describe(*candidate));
  const auto phone = this->phone();
  if (phone) {
    std::string callId = callIdValue();
    // While the description is being made its record has not gone out: the candidate waits for it.
    const bool beforeDescription = mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::offering ||
                                   mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::answering;
    co_await ZIVClientPhone::Impl::of(*phone).sendICECandidate(std::move(callId), std::move(*candidate),
                                                               beforeDescription);
  }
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
  if (!call || quality == lastInboundStreamQualityScore_) co_return;
  const auto korvel = korvelDelegate_.lock();
  if (korvel) co_await korvel->notifyInboundQualityChange(call, quality);
  lastInboundStreamQualityScore_ = quality;
}

asio::awaitable<void> Impl::notifyPhoneOfSettingsChange(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                        platform::CaptureDevicePosition camera) {
  auto call = owner();
  if (!sends(currentVideoDir_)) co_return;
  const auto phone = this->phone();
  if (!phone) co_return;
  co_await ZIVClientPhone::Impl::of(*phone).notifyPhoneDelegateOfSettings(std::move(settings), camera);
}

void Impl::receivedRemoteICECandidate(const RTCIceCandidate& candidate) {
  logger_.info("Call received remote ICE candidate " + describe(candidate));
  // Before the remote description the media handler has nowhere to put a candidate.
  if (!hasRemoteDescription_) {
    keptRemoteCandidates_.push_back(candidate);
    return;
  }
  if (sdpHandler_) sdpHandler_->receivedRemoteICECandidate(candidate);
}

std::shared_ptr<GatewayProtocolHandlerCallStatusMachine> Impl::callStatusMachine() const {
  return std::make_shared<QueuedStatusMachine>(owner_.weak_from_this(), callStatusMachine_);
}

asio::awaitable<void> Impl::notifyRemoteDisplayNameChange(std::string displayName) {
  const auto korvel = korvelDelegate_.lock();
  const auto call = owner();
  if (!korvel || !call) co_return;
  enqueue([korvel, call, displayName = std::move(displayName)]() {
    return korvel->notifyRemoteDisplayNameChange(call, displayName);
  });
}

// --- Hold and resume

bool Impl::mayHoldOrResume(std::string_view refusal) const {
  const S status = callStatusMachine_->state();
  // Only an established call (or one whose media is being set up) is held or resumed.
  if (status == S::mediaPending || status == S::inCall) return true;
  logger_.info("State is less than mediaPending - State: " + std::string(rawValue(status)) + std::string(refusal) +
               std::string(describe(offerTypeMachine_->state())));
  return false;
}

asio::awaitable<void> Impl::holdOnActor() {
  auto call = owner();
  logger_.info("Starting hold with id: " + callIdValue());
  if (!mayHoldOrResume(" or holding is not true - Holding: ")) co_return;
  if (offerTypeMachine_->state() != OfferType::hold) offerTypeMachine_->transition(OfferType::hold);
  if (mediaNegotiationPhase_ != ZIVClientMediaNegotiationPhase::noPhase) {
    logger_.info("Attempt to hold whilst in SDP negotiation, so queuing hold operation.");
    queuedOffer_ = QueuedOffer::hold;
    co_return;
  }
  logger_.info("Holding call with id: " + callIdValue());
  holding_ = true;
  lastOfferHadAudioDir_ = currentAudioDir_;
  lastOfferHadVideoDir_ = currentVideoDir_;
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offering;
  reofferKeepsDeclinedLines_ = true;
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(currentAudioDir_, currentVideoDir_);
}

asio::awaitable<void> Impl::resumeOnActor() {
  auto call = owner();
  logger_.info("Resuming call with id: " + callIdValue());
  if (!mayHoldOrResume(" or resume is not true - Holding: ")) co_return;
  if (offerTypeMachine_->state() != OfferType::resume) offerTypeMachine_->transition(OfferType::resume);
  if (mediaNegotiationPhase_ != ZIVClientMediaNegotiationPhase::noPhase) {
    logger_.info("Attempt to resume whilst in SDP negotiation, so queuing resume operation.");
    queuedOffer_ = QueuedOffer::resume;
    co_return;
  }
  holding_ = false;
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offering;
  lastOfferHadAudioDir_ = currentAudioDir_;
  lastOfferHadVideoDir_ = currentVideoDir_;
  reofferKeepsDeclinedLines_ = true;
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(currentAudioDir_, currentVideoDir_);
}

void Impl::negotiationEnded() {
  const auto queued = std::exchange(queuedOffer_, std::nullopt);
  if (!queued) return;
  const std::weak_ptr<ZIVClientCall> weak = owner_.weak_from_this();
  enqueue([weak, hold = *queued == QueuedOffer::hold]() -> asio::awaitable<void> {
    const auto call = weak.lock();
    if (!call) co_return;
    if (hold) {
      co_await Impl::of(*call).holdOnActor();
    } else {
      co_await Impl::of(*call).resumeOnActor();
    }
  });
}

// --- Views, camera and local media

asio::awaitable<void> Impl::attachPreviewView(std::shared_ptr<platform::View> view) {
  auto call = owner();
  co_await geometryUpdate();
  if (sdpHandler_ && view) co_await sdpHandler_->attachLocalView(std::move(view));
}

asio::awaitable<void> Impl::setPreviewViewMirrored(bool mirrored) {
  auto call = owner();
  logger_.info(std::string("Preview mirroring for call ") + (mirrored ? "enabled" : "disabled") + " " +
               callIdValue());
  if (sdpHandler_) co_await sdpHandler_->setPreviewMirrored(mirrored);
}

asio::awaitable<void> Impl::setCamera(platform::CaptureDevicePosition position) {
  auto call = owner();
  const bool allowed = SDPHelper::isCameraAvailable();
  logger_.info("ZIVClientCall setCamera " + std::to_string(static_cast<std::int64_t>(camera_)));
  if (!allowed) {
    logger_.info("Camera not available so not setting camera");
    co_return;
  }
  camera_ = position;
  if (sdpHandler_) co_await sdpHandler_->setCamera(position);
}

asio::awaitable<std::shared_ptr<platform::View>> Impl::remoteBufferView() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  auto make = onMainActor([handler] {
    auto made = SampleBufferView::make();
    handler->setSampleBufferView(made);
    return made;
  });
  auto view = co_await std::move(make);
  co_await handler->remoteBufferView(view);
  co_return view;
}

asio::awaitable<std::shared_ptr<platform::View>> Impl::localBufferView() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  auto make = onMainActor([handler] {
    auto made = PreviewBufferView::make();
    handler->setPreviewBufferView(made);
    return made;
  });
  auto view = co_await std::move(make);
  co_await handler->localBufferView(view);
  auto readRenderer = onMainActor([view] { return view->renderer(); });
  const auto renderer = co_await std::move(readRenderer);
  if (!renderer) co_return nullptr;
  virtualBackgroundDelegate_ = renderer;
  // A background given while there was no renderer is handed over once.
  if (auto image = std::exchange(virtualBackgroundImage_, nullptr)) {
    if (const auto delegate = virtualBackgroundDelegate_.lock()) {
      co_await delegate->feedBackgroundImage(std::move(image), virtualBackgroundMode_);
    }
  }
  co_return view;
}

asio::awaitable<void> Impl::removeBufferView() {
  auto call = owner();
  if (sdpHandler_) co_await sdpHandler_->removeRemoteBufferView();
}

asio::awaitable<void> Impl::removeLocalBufferView() {
  auto call = owner();
  co_await removeBackgroundImage();
  if (sdpHandler_) co_await sdpHandler_->removeLocalBufferView();
  virtualBackgroundDelegate_.reset();
}

asio::awaitable<std::shared_ptr<platform::CaptureSession>> Impl::captureSession() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  const auto readRenderer = [handler]() -> std::shared_ptr<PreviewBufferRenderer> {
    const auto view = handler->previewBufferView();
    return view ? view->renderer() : nullptr;
  };
  auto readView = onMainActor([handler] { return handler->previewBufferView() != nullptr; });
  if (!co_await std::move(readView)) co_return nullptr;
  // The view makes its renderer when it is made; the wait is bounded all the same.
  co_await waitOnClock([&] { return readRenderer() != nullptr; }, kRendererWait, kRendererWaitInterval);
  auto readAgain = onMainActor(readRenderer);
  const auto renderer = co_await std::move(readAgain);
  co_return renderer ? renderer->captureSession() : nullptr;
}

asio::awaitable<void> Impl::setPipController(std::shared_ptr<platform::PictureInPictureController> controller) {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return;
  auto hand = onMainActor([handler, controller] {
    const auto view = handler->sampleBufferView();
    const auto renderer = view ? view->renderer() : nullptr;
    if (!renderer) return;
    renderer->setPipController(controller);
    if (controller) controller->setDelegate(renderer);
  });
  co_await std::move(hand);
}

asio::awaitable<void> Impl::feedBackgroundImage(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode) {
  auto call = owner();
  if (const auto delegate = virtualBackgroundDelegate_.lock()) {
    co_await delegate->feedBackgroundImage(std::move(image), mode);
    co_return;
  }
  virtualBackgroundImage_ = std::move(image);
  virtualBackgroundMode_ = mode;
}

asio::awaitable<void> Impl::removeBackgroundImage() {
  auto call = owner();
  if (const auto delegate = virtualBackgroundDelegate_.lock()) co_await delegate->removeBackgroundImage();
  virtualBackgroundImage_.reset();
}

void Impl::enableLocalAudio(bool enabled) {
  startCallTask(owner_.weak_from_this(), logger_,
                [enabled](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  const auto& handler = Impl::of(*call).sdpHandler_;
                  if (!handler) co_return;
                  handler->setAudioEnabled(enabled);
                  co_await handler->setAudioTracksEnabled(enabled);
                });
}

void Impl::enableLocalVideo(bool enabled) {
  startCallTask(owner_.weak_from_this(), logger_,
                [enabled](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  Impl& impl = Impl::of(*call);
                  if (!impl.sdpHandler_) co_return;
                  if (!co_await impl.sdpHandler_->setLocalVideoEnabled(enabled)) impl.videoMuted_ = enabled;
                });
}

// --- Ending and failure

void Impl::startEnd(bool failure) {
  if (!isOnTransportActor()) {
    startCallTask(owner_.weak_from_this(), logger_,
                  [failure](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                    Impl::of(*call).startEnd(failure);
                    co_return;
                  });
    return;
  }
  const auto call = owner();
  if (!call || ending_) return;
  const S status = callStatusMachine_->state();
  if (status == S::ended) return;
  bool held = false;
  if (const auto phone = this->phone()) {
    for (const auto& current : ZIVClientPhone::Impl::of(*phone).calls()) held = held || current == call;
  }
  // A call the phone no longer holds that has returned to setup has ended already.
  if (!failure && !held && isBefore(status, S::alerting)) return;
  ending_ = true;
  cancelPending();
  enqueue([call]() { return Impl::of(*call).endNow(); });
}

void Impl::drop() {
  callStatusMachine_->setCall(nullptr);
  phone_.reset();
}

asio::awaitable<void> Impl::endNow() {
  auto call = owner();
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
        const auto found = notification.userInfo.find(platform::kAudioSessionInterruptionTypeKey);
        if (found == notification.userInfo.end()) return;
        std::optional<double> type;
        if (const auto* integer = std::get_if<std::int64_t>(&found->second)) type = static_cast<double>(*integer);
        if (const auto* real = std::get_if<double>(&found->second)) type = *real;
        if (!type || (*type != 0 && *type != 1)) return;
        const bool began = *type == 1;
        const auto owner = weak.lock();
        if (!owner) return;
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
          if (began) co_await impl.failed(ZIVClientCallErrorCode::callFailure);
        });
      }));
}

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
        if (completion) completion();
      }(weak_from_this(), audio, video, std::move(done)),
      impl_->logger(), "Answer");
}

void ZIVClientCall::hold() {
  const std::weak_ptr<ZIVClientCall> weak = weak_from_this();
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
