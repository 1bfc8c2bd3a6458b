// The media handler's offers and answers: the local description made and handed to the call, the
// remote one applied, the media constraints built from the directions, and the SSRCs reported.
#include "media/WebRTCHandlerImpl.h"

#include <exception>
#include <utility>

#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/webrtc/RTCMediaConstraints.h>

#include "media/AwaitCompletion.h"
#include "media/SDPHelper.h"
#include "runtime/OnTransportActor.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {

using platform::RTCMediaConstraints;
using platform::RTCSdpType;
using FrameworkDescription = platform::RTCSessionDescription;
using DescriptionResult = std::pair<std::optional<FrameworkDescription>, std::optional<platform::RTCError>>;

namespace {

// Spells a boolean as the text a constraint value takes: true gives "true", false gives "false".
const char* flag(bool value) { return value ? "true" : "false"; }

// Names the type for the log through the framework's own naming; an absent description reads
// "nil".
std::string typeText(const std::optional<FrameworkDescription>& description) {
  return description ? std::string(FrameworkDescription::stringForType(description->type())) : "nil";
}

// Converts to the handler's own type for the delegate. An answer stays an answer, every other
// framework type becomes an offer, and the SDP text is carried over unchanged.
RTCSessionDescription toKit(const FrameworkDescription& description) {
  return RTCSessionDescription{description.type() == RTCSdpType::answer ? RTCSessionDescription::Type::answer
                                                                        : RTCSessionDescription::Type::offer,
                               description.sdp()};
}

// Builds the receive constraints for an offer or an answer. For example, an audio direction for
// which receives() is true and a video direction for which it is false give OfferToReceiveAudio
// "true" and OfferToReceiveVideo "false".
RTCMediaConstraints createConstraints(const platform::Logger& logger, ZIVMediaDirection audio,
                                      ZIVMediaDirection video) {
  logger.trace("Creating Constraints from directions received - Audio: " + std::string(rawValue(audio)) +
               ", Video: " + std::string(rawValue(video)));
  return RTCMediaConstraints(RTCMediaConstraints::Map{
      {platform::kRTCMediaConstraintsOfferToReceiveAudio, flag(receives(audio))},
      {platform::kRTCMediaConstraintsOfferToReceiveVideo, flag(receives(video))}});
}

}  // namespace

// --- Offer and answer

asio::awaitable<std::optional<FrameworkDescription>> WebRTCHandlerImpl::offerPeerConnection(RTCMediaConstraints c) {
  auto connection = peerConnection_;
  // Turns the connection's callback-style offer into an awaitable; the lambda holds its own copies
  // of the connection pointer and the constraints. An error wins: it is thrown even when a
  // description came with it, and otherwise the description is returned, which may be empty.
  auto operation = awaitCompletion<DescriptionResult>([connection, c](auto done) {
    connection->offerAsync(c, [done](std::optional<FrameworkDescription> description,
                                     std::optional<platform::RTCError> error) { done({description, error}); });
  });
  DescriptionResult result = co_await std::move(operation);
  if (result.second) throw *result.second;
  co_return std::move(result.first);
}

asio::awaitable<std::optional<FrameworkDescription>> WebRTCHandlerImpl::answerPeerConnection(RTCMediaConstraints c) {
  auto connection = peerConnection_;
  // Same pattern for an answer, which the engine makes only against a remote offer that is already
  // set.
  auto operation = awaitCompletion<DescriptionResult>([connection, c](auto done) {
    connection->answerAsync(c, [done](std::optional<FrameworkDescription> description,
                                      std::optional<platform::RTCError> error) { done({description, error}); });
  });
  DescriptionResult result = co_await std::move(operation);
  if (result.second) throw *result.second;
  co_return std::move(result.first);
}

asio::awaitable<void> WebRTCHandlerImpl::setLocalDescription(FrameworkDescription description) {
  auto connection = peerConnection_;
  auto operation = awaitCompletion<std::optional<platform::RTCError>>(
      [connection, description](auto done) { connection->setLocalDescriptionAsync(description, done); });
  // A reported error is thrown, so returning normally means the engine accepted the description;
  // setRemoteDescription works the same way.
  const auto error = co_await std::move(operation);
  if (error) throw *error;
}

asio::awaitable<void> WebRTCHandlerImpl::setRemoteDescription(FrameworkDescription description) {
  auto connection = peerConnection_;
  auto operation = awaitCompletion<std::optional<platform::RTCError>>(
      [connection, description](auto done) { connection->setRemoteDescriptionAsync(description, done); });
  const auto error = co_await std::move(operation);
  if (error) throw *error;
}

asio::awaitable<void> WebRTCHandlerImpl::retrieveSDPOffer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  // When called off the transport actor, the method starts itself again there and waits for that
  // run.
  if (!isOnTransportActor()) co_return co_await onTransportActor(retrieveSDPOffer(audio, video));
  // Keeps the handler alive across every suspension below.
  auto self = shared_from_this();
  logger_.info("Retrieve SDP offer");
  sent_.store(false);
  // Tracks for the directions are set up before the offer is made, so the offer describes them.
  co_await setupMedia(audio, video);
  if (const auto call = callDelegate()) co_await call->notifyDidAddLocalMediaStream();
  const RTCMediaConstraints constraints = createConstraints(logger_, audio, video);
  logger_.info("We set the Media Constraints in retrieveSDPOffer(withAudioDirection:videoDirection:)");
  // The error is handled after the try block because co_await may not appear inside a catch
  // handler.
  std::exception_ptr failure;
  try {
    auto offer = co_await offerPeerConnection(constraints);
    co_await didCreateSessionDescription(std::move(offer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  logger_.info("retrieveSDPOffer(withAudioDirection:videoDirection:) called with error: " +
               platform::describeError(failure));
  // The failure is reported to the call as a description creation error and not rethrown, so the
  // caller of this method sees it finish normally.
  if (const auto call = callDelegate()) co_await call->notifyCallFailure(ZIVClientCallErrorCode::sessionDescriptionCreationError);
}

asio::awaitable<void> WebRTCHandlerImpl::retrieveSDPAnswer(std::string offerSDP, ZIVMediaDirection audio,
                                                           ZIVMediaDirection video) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(retrieveSDPAnswer(std::move(offerSDP), audio, video));
  auto self = shared_from_this();
  logger_.info("Received offer SDP: " + platform::loggable(offerSDP));
  co_await setupMedia(audio, video);
  std::exception_ptr failure;
  try {
    // The remote offer must be in force before an answer can exist.
    co_await setRemoteDescription(FrameworkDescription(RTCSdpType::offer, offerSDP));
    didSetSessionDescription();
    co_await remoteVideoTrackChanged();
    const RTCMediaConstraints constraints = createConstraints(logger_, audio, video);
    auto answer = co_await answerPeerConnection(constraints);
    // Getting neither an answer nor an error counts as a failure with sessionDescriptionNil,
    // reported like the others.
    if (!answer) throw ZIVClientError(ZIVClientErrors::sessionDescriptionNil);
    co_await didCreateSessionDescription(std::move(answer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.info("retrieveSDPAnswer(toSDPOffer:withAudioDirection:videoDirection:) called with error: " +
                 platform::describeError(failure));
    if (const auto call = callDelegate()) {
      co_await call->notifyCallFailure(ZIVClientCallErrorCode::sessionDescriptionCreationError);
    }
    // The call goes no further with an answer that was not made.
    std::rethrow_exception(failure);
  }
  // Unlike the offer, the stream notice comes only after success, and the SSRCs are read from the
  // remote offer text.
  if (const auto call = callDelegate()) co_await call->notifyDidAddLocalMediaStream();
  co_await reportSSRCs(std::move(offerSDP));
}

asio::awaitable<void> WebRTCHandlerImpl::answerReceived(std::string sdp) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(answerReceived(std::move(sdp)));
  auto self = shared_from_this();
  logger_.info("Received answer SDP: " + platform::loggable(sdp));
  std::exception_ptr failure;
  try {
    co_await setRemoteDescription(FrameworkDescription(RTCSdpType::answer, sdp));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An answer that cannot be set (a repeated one, say) leaves the call as it is.
    logger_.info("answerReceived(_:) called with error: " + platform::describeError(failure));
    co_return;
  }
  // Reached only when the answer was set; a refused answer skips the speakerphone refresh, the
  // remote track and the SSRCs.
  didSetSessionDescription();
  co_await remoteVideoTrackChanged();
  co_await reportSSRCs(std::move(sdp));
}

asio::awaitable<void> WebRTCHandlerImpl::didCreateSessionDescription(std::optional<FrameworkDescription> description) {
  logger_.info("didCreateSessionDescription(_:sdp:) called for: " + typeText(description));
  // An empty description fails before anything is set, and both callers catch it with their other
  // failures.
  if (!description) throw ZIVClientError(ZIVClientErrors::sessionDescriptionNil);
  std::exception_ptr failure;
  try {
    co_await setLocalDescription(*description);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A description that is not in force is not sent: the caller reports the failure.
    logger_.info("didCreateSessionDescription(_:sdp:) called with error: " + platform::describeError(failure));
    std::rethrow_exception(failure);
  }
  didSetSessionDescription();
  // The delegate hears only of a description that is in force locally, and not at all once the
  // handler is terminated or the call is gone.
  if (const auto call = callDelegate()) co_await call->sessionDescriptionCreated(toKit(*description));
}

void WebRTCHandlerImpl::didSetSessionDescription() {
  logger_.info("didSetSessionDescription() called");
  // Runs after each local or remote description is set; without a manager it only logs.
  if (const auto manager = audioDeviceManager()) manager->refreshSpeakerphoneSetting();
}

asio::awaitable<void> WebRTCHandlerImpl::reportSSRCs(std::string sdp) {
  std::vector<std::string> audio;
  std::vector<std::string> video;
  SDPHelper::parseSSRCs(sdp, audio, video);
  // A description without SSRCs sends no notice, so the call never receives two empty lists.
  if (audio.empty() && video.empty()) co_return;
  if (const auto call = callDelegate()) co_await call->notifyDidReceiveSSRCs(std::move(audio), std::move(video));
}

}  // namespace KorveliOS
