// The call's offers and answers: dialling and answering, the remote answer and in-call offers,
// the local description rewritten and sent, ICE candidates both ways, and hold and resume.
#include "calls/ZIVClientCallImpl.h"

#include <utility>

#include <platform/LogText.h>

#include "calls/SessionDescriptionRewrite.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "media/SDPHelper.h"
#include "runtime/Locked.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientCall::Impl;
using S = ZIVClientCallStatus;

// The direction in force after a remote answer, from whether the remote side sends the medium
// and the direction this side offered.
ZIVMediaDirection settledDirection(bool remoteSends, ZIVMediaDirection offered) {
  // With remote sending: an offered direction that sends is kept, and one that does not becomes
  // receiveOnly. Without remote sending: an offered direction that sends becomes receiveOnly, and
  // one that does not becomes none.
  if (remoteSends) return sends(offered) ? offered : ZIVMediaDirection::receiveOnly;
  return sends(offered) ? ZIVMediaDirection::receiveOnly : ZIVMediaDirection::none;
}

std::string describe(const RTCIceCandidate& candidate) {
  // A candidate with no mid gives an empty first field. The line is mid, index and candidate text,
  // separated by spaces.
  return platform::loggable(candidate.sdpMid.value_or("") + " " + std::to_string(candidate.sdpMLineIndex) + " " +
                            candidate.sdp);
}

}  // namespace

// --- Offer and answer

asio::awaitable<void> Impl::createOffer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  auto call = owner();
  // The current direction, the last offered direction and the initial choice all start from the
  // same value.
  currentAudioDir_ = lastOfferHadAudioDir_ = initialAudioDirChoice_ = audio;
  currentVideoDir_ = lastOfferHadVideoDir_ = initialVideoDirChoice_ = video;
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offering;
  // The status moves before the offer is requested from the media handler, which answers later
  // through sessionDescriptionCreated.
  co_await callStatusMachine_->transition(S::preparingBufferViews);
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(audio, video);
}

RTCSessionDescription Impl::updateRemoteMediaFlags(const std::string& sdp) {
  std::lock_guard lock(mutex_);
  // A media line switched off (port 0) brings no medium.
  hasRemoteAudio_ = sdp::hasOpenMediaLine(sdp, "audio");
  hasRemoteVideo_ = sdp::hasOpenMediaLine(sdp, "video");
  // The description is always typed as an offer, whatever the caller does with the SDP.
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
  // For example, suppose this side sent audio but no video, and the answer has audio but no video.
  // Then silent is true and no media change request is sent, though the will-receive notice still
  // is.
  const bool silent = wasSendingAudio == answerHasAudio && wasSendingVideo == answerHasVideo;
  const auto korvel = korvelDelegate_.lock();
  if (korvel) co_await korvel->notifyWillReceiveMediaChangeRequest(call);
  // This must come before settledDirection below, which reads the remote flags set here.
  updateRemoteMediaFlags(sdp);
  incomingSDP_ = sdp;
  // The previous states are passed in, so a line that the sent offer put on hold keeps its earlier
  // state instead of being read as declined.
  answeredLines_ = sdp::answeredLines(sdp, sentOfferSDP_, answeredLines_);
  currentAudioDir_ = settledDirection(hasRemoteAudio(), lastOfferHadAudioDir_);
  currentVideoDir_ = settledDirection(hasRemoteVideo(), lastOfferHadVideoDir_);
  if (sdpHandler_) co_await sdpHandler_->answerReceived(sdp);
  // Only now can the remote candidates kept while waiting be handed to the media handler.
  remoteDescriptionSet();
  // The phase is cleared before negotiationEnded, so a queued hold or resume that it starts finds
  // noPhase and runs instead of being queued again.
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::noPhase;
  negotiationEnded();
  // A medium the answer brings that this side was not sending is switched off locally, off the
  // current task.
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
  // A call at or before setup takes this offer as its first. Directions are reset to
  // sendAndReceive and the call alerts; the answer waits for answerCall, which uses incomingSDP_.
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
    // This only ever sets the flags to true, on top of what updateRemoteMediaFlags found in the
    // SDP.
    if (receives(lastOfferHadAudioDir_)) hasRemoteAudio_ = true;
    if (receives(lastOfferHadVideoDir_)) hasRemoteVideo_ = true;
  }
  // A medium that the offer brings in and this side did not send is switched off before the
  // answer goes out.
  muteAudioBeforeSending_ = !wasSendingAudio && willSendAudio;
  muteVideoBeforeSending_ = !wasSendingVideo && willSendVideo;
  // The answer is always requested as sendAndReceive for both media. Narrowing happens through the
  // mute flags when the description comes back.
  co_await answerInCallOffer(ZIVMediaDirection::sendAndReceive, ZIVMediaDirection::sendAndReceive, std::move(sdp));
  if (!silently && korvel) co_await korvel->notifyMediaChangeRequest(call);
}

asio::awaitable<void> Impl::offerWithinCall() {
  auto call = owner();
  // The re-offer asks for sendAndReceive so that both lines stay present, and media not sent now
  // are muted once the offer is made.
  muteAudioBeforeSending_ = !sends(currentAudioDir_);
  muteVideoBeforeSending_ = !sends(currentVideoDir_);
  lastOfferHadAudioDir_ = lastOfferHadVideoDir_ = ZIVMediaDirection::sendAndReceive;
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(ZIVMediaDirection::sendAndReceive,
                                                          ZIVMediaDirection::sendAndReceive);
}

asio::awaitable<void> Impl::answerInCallOffer(ZIVMediaDirection audio, ZIVMediaDirection video, std::string sdp) {
  auto call = owner();
  // The directions are recorded even when there is no media handler to answer.
  currentAudioDir_ = audio;
  currentVideoDir_ = video;
  if (!sdpHandler_) co_return;
  std::exception_ptr failure;
  try {
    co_await sdpHandler_->retrieveSDPAnswer(std::move(sdp), audio, video);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed answer is logged and swallowed, and remoteDescriptionSet is skipped, so remote
  // candidates keep being held back.
  if (failure) {
    logger_.error(platform::describeError(failure));
    co_return;
  }
  remoteDescriptionSet();
}

void Impl::remoteDescriptionSet() {
  hasRemoteDescription_ = true;
  // The list is taken and emptied in one step, so each kept candidate is replayed once. Without a
  // handler, the candidates are dropped.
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
    // Every other call of the phone is ended; the call being answered is recognised by its id.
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
  // A call still in the offering phase answers by making its own offer with the chosen directions.
  if (mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::offering) {
    co_await createOffer(audio, video);
    co_return;
  }
  // The phase must be answering before the answer is requested, so that
  // iceCandidateGatheringDidComplete sends it as an answer.
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::answering;
  co_await answerInCallOffer(audio, video, incomingSDP_);
}

asio::awaitable<void> Impl::sessionDescriptionCreated(std::optional<RTCSessionDescription> description) {
  auto call = owner();
  logger_.info("Session description created in call state: " + std::string(rawValue(callStatusMachine_->state())));
  // No description means nothing is sent and the phase is left as it was.
  if (!description) co_return;
  co_await iceCandidateGatheringDidComplete(std::move(*description));
}

asio::awaitable<void> Impl::iceCandidateGatheringDidComplete(RTCSessionDescription description) {
  auto call = owner();
  std::string sdp = std::move(description.sdp);
  // The rewrites run in a fixed order: hold first, then the image attribute, then the zero video
  // port, and the declined lines last.
  if (holding_) sdp = sdp::holdRewrite(std::move(sdp));
  if (sdp::hasVideo(sdp)) {
    const ZIVVideoCapture resolution = sdpHandler_ ? sdpHandler_->videoResolution() : ZIVVideoCapture::resolutionAuto;
    sdp = sdp::appendImageAttribute(std::move(sdp), resolution);
    // Direction none keeps the video line present in the text but switched off.
    if (currentVideoDir_ == ZIVMediaDirection::none) {
      logger_.info("Ensuring zero-port video line because call is configured with no video.");
      sdp = sdp::ensureZeroPortVideoLine(sdp);
    }
  }
  // A line switched off stays switched off in the answer to the offer that switched it off; a
  // hold or resume keeps off what the answers left off (switched off, or declined as inactive).
  const bool keepDeclined = std::exchange(reofferKeepsDeclinedLines_, false);
  if (mediaNegotiationPhase_ == ZIVClientMediaNegotiationPhase::answering) {
    // An answer uses the incoming offer with no offer of its own, so only the offer's switched-off
    // lines are kept off.
    sdp = sdp::keepDeclinedLines(sdp, sdp::answeredLines(incomingSDP_));
  } else if (keepDeclined) {
    sdp = sdp::keepDeclinedLines(sdp, answeredLines_);
  }
  // Each mute flag is cleared as it is read, so a mute is applied to one outgoing description
  // only.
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
        // The offer is recorded and the phase advanced even when the phone is gone and nothing was
        // sent.
        co_await handler->offer(id, sdp);
      }
      sentOfferSDP_ = sdp;
      signallingIsOngoing_ = true;
      mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer;
      co_return;
    }
    case ZIVClientMediaNegotiationPhase::answering: {
      const S before = callStatusMachine_->state();
      // A ringing call is not moved. Only inCall or mediaPending, checked after the transition,
      // sends the answer; any other state reaches the end of the call below.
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
    // A description in no phase, or while an answer is awaited, matches nothing to send, so the
    // call is ended.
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
    // The phone is told whether the description has gone out yet, so that it can hold the
    // candidate back until it has.
    co_await ZIVClientPhone::Impl::of(*phone).sendICECandidate(std::move(callId), std::move(*candidate),
                                                               beforeDescription);
  }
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

// --- Hold and resume

bool Impl::mayHoldOrResume(std::string_view refusal) const {
  // The refusal text is only used in the log line below, followed by the offer type.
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
  // The offer type becomes hold even when the hold itself ends up queued.
  if (offerTypeMachine_->state() != OfferType::hold) offerTypeMachine_->transition(OfferType::hold);
  if (mediaNegotiationPhase_ != ZIVClientMediaNegotiationPhase::noPhase) {
    logger_.info("Attempt to hold whilst in SDP negotiation, so queuing hold operation.");
    // The queue has a single slot: a hold queued and then a resume queued leave only the resume.
    queuedOffer_ = QueuedOffer::hold;
    co_return;
  }
  logger_.info("Holding call with id: " + callIdValue());
  // holding_ is set before the offer is requested, so that the description it produces is
  // rewritten to inactive.
  holding_ = true;
  // The current directions become the last offered ones, so that settledDirection after the answer
  // starts from them.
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
  // holding_ is cleared first, so that the resume offer is sent without the hold rewrite.
  holding_ = false;
  mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::offering;
  lastOfferHadAudioDir_ = currentAudioDir_;
  lastOfferHadVideoDir_ = currentVideoDir_;
  reofferKeepsDeclinedLines_ = true;
  if (sdpHandler_) co_await sdpHandler_->retrieveSDPOffer(currentAudioDir_, currentVideoDir_);
}

void Impl::negotiationEnded() {
  // Taking and clearing the slot in one step makes a queued operation run once.
  const auto queued = std::exchange(queuedOffer_, std::nullopt);
  if (!queued) return;
  const std::weak_ptr<ZIVClientCall> weak = owner_.weak_from_this();
  // The operation is queued instead of awaited, so it runs after the current job finishes. A weak
  // pointer lets the call go if it is released meanwhile.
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

}  // namespace KorveliOS
