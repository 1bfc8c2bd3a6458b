/*
 * Test doubles for the media layer. FakeWebRTCHandler writes each call into a shared EventLog as
 * "media.<call> …" and answers offer and answer requests with a fixed two-line SDP built from the
 * asked directions. It then passes that description and its preset ICE candidates to its delegate.
 * FakeMediaEngine's factory makes one handler per call and records the handler and its TURN
 * servers in State under a mutex, so tests can inspect them afterwards. FakeAudioDeviceManager
 * only logs.
 */
#include "support/FakeMediaEngine.h"

#include <utility>
#include <platform/Logger.h>
#include <platform/Task.h>

#include "runtime/Actors.h"

namespace testsupport {

using KorveliOS::RTCIceCandidate;
using KorveliOS::RTCIceServer;
using KorveliOS::RTCSessionDescription;
using KorveliOS::ZIVMediaDirection;

namespace {

// Maps each direction to its SDP attribute name. The return after the switch covers a value
// outside the four enumerators.
std::string attribute(ZIVMediaDirection direction) {
  switch (direction) {
    case ZIVMediaDirection::sendAndReceive:
      return "sendrecv";
    case ZIVMediaDirection::sendOnly:
      return "sendonly";
    case ZIVMediaDirection::receiveOnly:
      return "recvonly";
    case ZIVMediaDirection::none:
      return "inactive";
  }
  return "inactive";
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The text is fixed except for the two direction attributes: audio is mid 0 with opus on 111,
// video is mid 1 with VP8 on 96, both are bundled, and each has a fixed ssrc. Offers and answers
// share this text.
std::string FakeWebRTCHandler::sdp(ZIVMediaDirection audio, ZIVMediaDirection video) {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=" +
         attribute(audio) +
         "\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=ssrc:1111 cname:fakecname\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:1\r\n"
         "a=" +
         attribute(video) +
         "\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=ssrc:2222 cname:fakecname\r\n";
}

std::string FakeWebRTCHandler::remoteAnswer() const {
  // remoteAnswer_ is read and written only under mutex_, and callers get a copy.
  std::lock_guard lock(mutex_);
  return remoteAnswer_;
}

asio::awaitable<void> FakeWebRTCHandler::produce(RTCSessionDescription description) {
  // Set even when no delegate is left. From here on, setAudioTracksEnabled and
  // setLocalVideoEnabled return true.
  hasTransceivers_.store(true);
  const auto delegate = this->delegate().lock();
  if (delegate) {
    co_await delegate->sessionDescriptionCreated(std::move(description));
    // The candidates go out after the description, in their stored order, each awaited before the
    // next.
    for (const RTCIceCandidate& candidate : candidates_) co_await delegate->gotLocalICECandidate(candidate);
  }
}

asio::awaitable<void> FakeWebRTCHandler::retrieveSDPOffer(ZIVMediaDirection audio, ZIVMediaDirection video) {
  // The call is logged before anything can fail, so a failed answer still shows in the log.
  log_->add("media.retrieveSDPOffer " + std::string(rawValue(audio)) + " " + std::string(rawValue(video)));
  RTCSessionDescription offer{RTCSessionDescription::Type::offer, sdp(audio, video)};
  co_await produce(std::move(offer));
}

asio::awaitable<void> FakeWebRTCHandler::retrieveSDPAnswer(std::string /*offerSDP*/, ZIVMediaDirection audio,
                                                           ZIVMediaDirection video) {
  log_->add("media.retrieveSDPAnswer " + std::string(rawValue(audio)) + " " + std::string(rawValue(video)));
  // Throws before produce, so no description reaches the delegate and hasTransceivers_ stays as it
  // was.
  if (failAnswers_.load()) throw std::runtime_error("answer failed");
  RTCSessionDescription answer{RTCSessionDescription::Type::answer, sdp(audio, video)};
  co_await produce(std::move(answer));
}

void FakeWebRTCHandler::reportCallFailure() {
  log_->add("media.reportCallFailure");
  // The failure notice runs as a separate task on the transport actor's executor instead of
  // inline. The delegate is held weakly and locked only when the task runs, so a delegate gone by
  // then is not notified.
  platform::startTask(
      KorveliOS::KorvelTransportActor::shared().executor(),
      [](std::weak_ptr<KorveliOS::WebRTCHandlerDelegate> weak) -> asio::awaitable<void> {
        if (const auto delegate = weak.lock()) co_await delegate->notifyCallFailure(KorveliOS::ZIVClientCallErrorCode::callFailure);
      }(delegate()),
      platform::Logger("FakeWebRTCHandler"), "Reported failure");
}

asio::awaitable<void> FakeWebRTCHandler::answerReceived(std::string sdp) {
  log_->add("media.answerReceived");
  std::lock_guard lock(mutex_);
  // Kept for remoteAnswer(). The lock is released as the coroutine finishes.
  remoteAnswer_ = std::move(sdp);
  co_return;
}

void FakeWebRTCHandler::receivedRemoteICECandidate(const RTCIceCandidate& candidate) {
  log_->add("media.receivedRemoteICECandidate " + candidate.sdp);
}

void FakeWebRTCHandler::addIceServers(const std::vector<RTCIceServer>& servers) {
  log_->add("media.addIceServers " + std::to_string(servers.size()));
}

asio::awaitable<void> FakeWebRTCHandler::terminateStreaming() {
  log_->add("media.terminateStreaming");
  co_return;
}

void FakeWebRTCHandler::setAudioEnabled(bool enabled) { log_->add("media.setAudioEnabled " + flag(enabled)); }

asio::awaitable<bool> FakeWebRTCHandler::setAudioTracksEnabled(bool enabled) {
  log_->add("media.setAudioTracksEnabled " + flag(enabled));
  // Reports whether a description has been produced yet.
  co_return hasTransceivers_.load();
}

asio::awaitable<bool> FakeWebRTCHandler::setLocalVideoEnabled(bool enabled) {
  log_->add("media.setLocalVideoEnabled " + flag(enabled));
  co_return hasTransceivers_.load();
}

void FakeWebRTCHandler::updateCaptureSettings(const KorveliOS::ZIVVideoCaptureSetting& settings) {
  log_->add("media.updateCaptureSettings " + std::string(rawValue(settings.resolution())) + " " +
            std::to_string(settings.frameRate()));
  // Stored so tests can read back the last resolution asked for.
  resolution_.store(settings.resolution());
}

asio::awaitable<void> FakeWebRTCHandler::setCamera(platform::CaptureDevicePosition position) {
  log_->add("media.setCamera " + std::to_string(static_cast<int>(position)));
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::setPreviewMirrored(bool mirrored) {
  log_->add("media.setPreviewMirrored " + flag(mirrored));
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::attachLocalView(std::shared_ptr<platform::View> view) {
  log_->add("media.attachLocalView " + view->name());
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::attachRemoteView(std::shared_ptr<platform::View> view) {
  log_->add("media.attachRemoteView " + view->name());
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::remoteBufferView(std::shared_ptr<KorveliOS::SampleBufferView> view) {
  log_->add("media.remoteBufferView " + view->name());
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::localBufferView(std::shared_ptr<KorveliOS::PreviewBufferView> view) {
  log_->add("media.localBufferView " + view->name());
  co_return;
}

asio::awaitable<void> FakeWebRTCHandler::removeRemoteBufferView() {
  // Logged only when a view is set, so a second removal adds nothing to the log.
  if (!sampleBufferView()) co_return;
  log_->add("media.removeRemoteBufferView");
  setSampleBufferView(nullptr);
}

asio::awaitable<void> FakeWebRTCHandler::removeLocalBufferView() {
  const auto view = previewBufferView();
  // Without a renderer there is nothing to stop, and the view is left as it is. Otherwise the
  // preview is stopped before the view is cleared.
  const auto renderer = view ? view->renderer() : nullptr;
  if (!renderer) co_return;
  log_->add("media.removeLocalBufferView");
  co_await renderer->stopPreview();
  setPreviewBufferView(nullptr);
}

FakeMediaEngine::FakeMediaEngine(std::shared_ptr<EventLog> log, std::vector<RTCIceCandidate> candidates)
    : log_(std::move(log)), candidates_(std::move(candidates)), state_(std::make_shared<State>()) {}

KorveliOS::WebRTCHandlerFactory FakeMediaEngine::factory() {
  // The lambda holds copies of the log, the candidates and the State pointer. Handlers made
  // through it record into the same State even after this engine object is gone, and every handler
  // gets the same candidate list.
  return [log = log_, candidates = candidates_, state = state_](
             std::vector<std::string> stunServers, std::vector<RTCIceServer> turnServers,
             std::shared_ptr<KorveliOS::ZIVDeviceInfoIos>) -> asio::awaitable<std::shared_ptr<KorveliOS::WebRTCHandler>> {
    log->add("media.make stun=" + std::to_string(stunServers.size()) + " turn=" + std::to_string(turnServers.size()));
    auto handler = std::make_shared<FakeWebRTCHandler>(log, candidates);
    {
      std::lock_guard lock(state->mutex);
      state->handlers.push_back(handler);
      // Pushed together with the handler under one lock, so entry i of turnServersSeen belongs to
      // handler i.
      state->turnServers.push_back(std::move(turnServers));
    }
    co_return handler;
  };
}

std::vector<std::shared_ptr<FakeWebRTCHandler>> FakeMediaEngine::handlers() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so later factory calls do not change it.
  return state_->handlers;
}

std::vector<std::vector<RTCIceServer>> FakeMediaEngine::turnServersSeen() const {
  std::lock_guard lock(state_->mutex);
  return state_->turnServers;
}

void FakeAudioDeviceManager::setAudioDevice(KorveliOS::ZIVAudioDevice device) {
  // The device is logged as its integer value.
  log_->add("audio.setAudioDevice " + std::to_string(static_cast<int>(device)));
}

void FakeAudioDeviceManager::releaseAudioSession() { log_->add("audio.releaseAudioSession"); }

}  // namespace testsupport
