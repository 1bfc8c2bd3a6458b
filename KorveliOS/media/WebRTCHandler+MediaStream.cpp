// The media handler's local media: the local audio and video tracks in the directions asked for,
// the views waiting for a track, the statistics started, the local video switched, mirrored and
// moved to another camera, and the streams torn down when the call ends.
#include "media/WebRTCHandlerImpl.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <platform/Task.h>
#include <platform/webrtc/RTCMediaConstraints.h>

#include "media/SDPHelper.h"
#include "runtime/Actors.h"
#include "runtime/OnMainActor.h"
#include "runtime/OnTransportActor.h"
#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {

using platform::RTCMediaConstraints;
using platform::RTCMediaStreamTrack;

namespace {

// Both local tracks are added under this one stream id.
constexpr const char* kStreamId = "Local";
// A scale of -1 on x flips the preview horizontally; kPlain undoes it.
constexpr platform::ScaleTransform kMirrored{-1, 1};
constexpr platform::ScaleTransform kPlain{1, 1};
// Statistics are polled every five seconds.
constexpr std::chrono::duration<double> kStatisticsInterval{5.0};

// The sender tracks of a connection, in transceiver order.
std::vector<std::shared_ptr<RTCMediaStreamTrack>> senderTracks(const platform::RTCPeerConnection& connection) {
  std::vector<std::shared_ptr<RTCMediaStreamTrack>> tracks;
  for (const auto& transceiver : connection.transceivers()) {
    // Transceivers without a sender, and senders without a track, are skipped.
    if (!transceiver->sender()) continue;
    if (auto track = transceiver->sender()->track()) tracks.push_back(std::move(track));
  }
  return tracks;
}

// The sender whose track is of `kind`, or none.
std::shared_ptr<platform::RTCRtpSender> senderOfKind(const platform::RTCPeerConnection& connection,
                                                     const std::string& kind) {
  for (const auto& transceiver : connection.transceivers()) {
    const auto& sender = transceiver->sender();
    if (!sender) continue;
    const auto track = sender->track();
    // The first match in transceiver order is returned.
    if (track && track->kind() == kind) return sender;
  }
  return nullptr;
}

std::string trackList(const std::vector<std::shared_ptr<RTCMediaStreamTrack>>& tracks, const std::string& kind) {
  // For example, an audio track and a video track listed for kind audio give "[" plus the audio
  // track's description plus "]". No match gives "[]".
  std::string text = "[";
  bool first = true;
  for (const auto& track : tracks) {
    if (track->kind() != kind) continue;
    if (!first) text += ", ";
    first = false;
    text += track->description();
  }
  return text + "]";
}

// Statistics steps, each run on PacketStatisticsActor.
asio::awaitable<std::shared_ptr<PacketStatisticsGenerator>> makeGenerator(
    std::shared_ptr<platform::RTCPeerConnection> connection, ZIVMediaDirection audio, ZIVMediaDirection video,
    std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate) {
  // The generator is built on PacketStatisticsActor, where its state lives.
  auto generator = std::make_shared<PacketStatisticsGenerator>(std::move(connection), audio, video);
  generator->setDelegate(std::move(delegate));
  co_return generator;
}

asio::awaitable<void> startGenerator(std::shared_ptr<PacketStatisticsGenerator> generator) {
  generator->start(kStatisticsInterval);
  co_return;
}

// The handler's remote video track, read on the transport actor; none once the handler is gone.
asio::awaitable<std::shared_ptr<platform::RTCVideoTrack>> readRemoteVideoTrack(std::weak_ptr<WebRTCHandlerImpl> weak) {
  // Called off the transport actor, the read re-runs itself there and returns that result.
  if (!isOnTransportActor()) co_return co_await onTransportActor(readRemoteVideoTrack(std::move(weak)));
  const auto self = weak.lock();
  co_return self ? self->remoteVideoTrack() : nullptr;
}

asio::awaitable<void> finishGenerator(std::shared_ptr<PacketStatisticsGenerator> generator) {
  generator->stop();
  co_await generator->logFinalStatistics();
}

}  // namespace

// --- Local media

asio::awaitable<void> WebRTCHandlerImpl::setupMedia(ZIVMediaDirection audio, ZIVMediaDirection video) {
  if (terminated_.load()) co_return;  // the connection is closed: no new media
  co_await setAudioTrack(audio);
  co_await setVideoTrack(video);
  // The generator is made once, with the directions of the first setupMedia. Later calls keep its
  // receive and send choices and only start it again.
  if (!statisticsGenerator_) {
    std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate = shared_from_this();
    auto made = platform::hop(PacketStatisticsActor::shared().executor(),
                              makeGenerator(peerConnection_, audio, video, std::move(delegate)));
    statisticsGenerator_ = co_await std::move(made);
  }
  // terminated_ is tested again because termination may have begun during the awaits above.
  // Starting a running generator only re-arms its checks.
  if (statisticsGenerator_ && !terminated_.load()) {
    auto started = platform::hop(PacketStatisticsActor::shared().executor(), startGenerator(statisticsGenerator_));
    co_await std::move(started);
  }
}

asio::awaitable<void> WebRTCHandlerImpl::setAudioTrack(ZIVMediaDirection audio) {
  const auto sender = senderOfKind(*peerConnection_, platform::kRTCMediaStreamTrackKindAudio);
  if (sends(audio)) {
    // An existing audio sender is kept as it is, so no second audio track is added.
    if (sender) co_return;
    const RTCMediaConstraints constraints(RTCMediaConstraints::Map{
        {platform::kRTCMediaConstraintsOfferToReceiveAudio, platform::kRTCMediaConstraintsValueTrue},
        {platform::kRTCMediaConstraintsOfferToReceiveVideo, platform::kRTCMediaConstraintsValueTrue}});
    auto track = factory_->audioTrack(factory_->audioSource(constraints), "LocalAudio");
    // The new track takes the current audio switch, so a muted call stays muted.
    track->setIsEnabled(audioEnabled_.load());
    peerConnection_->addTrack(track, {kStreamId});
    co_return;
  }
  if (!sender) {
    logger_.trace("Could not set Audio Track");
    co_return;
  }
  // A direction that does not send removes the audio sender, unlike video, whose sender is only
  // disabled.
  peerConnection_->removeTrack(sender);
}

asio::awaitable<void> WebRTCHandlerImpl::setVideoTrack(ZIVMediaDirection video) {
  const auto sender = senderOfKind(*peerConnection_, platform::kRTCMediaStreamTrackKindVideo);
  // Without camera permission, a sending direction is handled like a non-sending one: an existing
  // sender is disabled.
  if (sends(video) && SDPHelper::isCameraAvailable()) {
    if (sender) {
      // Sending again after a direction that did not send: the preview shows the track again.
      sender->track()->setIsEnabled(videoEnabled_.load());
      const auto track = std::dynamic_pointer_cast<platform::RTCVideoTrack>(sender->track());
      if (const auto renderer = localVideoRenderer(); renderer && track) co_await renderer->addTrack(track);
      co_return;
    }
    auto track = createLocalVideoTrack();
    // Queued preview views are attached before the track is stored and sent. A failure is only
    // logged, so the call still gets its video.
    try {
      auto draining = attachQueuedPreviewViews(previewBufferJobQueue_, track);
      co_await std::move(draining);
    } catch (const std::exception& error) {
      logger_.info(std::string("Attaching the queued preview views failed: ") + error.what());
    }
    {
      // The track fields are written under trackMutex_, as in releaseMediaResources.
      std::lock_guard lock(trackMutex_);
      localVideoTrack_ = track;
    }
    peerConnection_->addTrack(track, {kStreamId});
    // The stored video switch is applied to every video sender track, the new one included.
    setTracksEnabled(videoEnabled_.load(), platform::kRTCMediaStreamTrackKindVideo);
    if (const auto renderer = localVideoRenderer()) co_await renderer->addTrack(track);
    // The remote video track is looked up again, and queued remote views are attached once it
    // exists.
    co_await remoteVideoTrackChanged();
    co_return;
  }
  if (!sender) {
    logger_.trace("Could not set Video Track");
    co_return;
  }
  // The video sender stays on the connection and sends no pictures until a direction sends again;
  // the preview lets go of its track.
  sender->track()->setIsEnabled(false);
  const auto track = std::dynamic_pointer_cast<platform::RTCVideoTrack>(sender->track());
  if (const auto renderer = localVideoRenderer(); renderer && track) co_await renderer->detachTrack(track);
}

std::shared_ptr<platform::RTCVideoTrack> WebRTCHandlerImpl::createLocalVideoTrack() {
  auto source = factory_->videoSource();
  // Each new track gets its own source and capture controller, with a file video capturer feeding
  // that source.
  auto controller = ZIVCaptureController::make(std::make_shared<platform::RTCFileVideoCapturer>(source));
  controller->setVideoResolution(videoResolution_.load());
  // A frame rate of 0 or less leaves the controller's own limit in place.
  if (videoFrameRate_ > 0) controller->setKFramerateLimit(videoFrameRate_);
  // The controller replaced stops its capture rather than feed a source nobody sends.
  if (captureController_) captureController_->stopCapture();
  captureController_ = controller;
  // capturingFrontCamera_ holds a camera position, so capture starts on whichever camera setCamera
  // last chose.
  controller->startCapture(capturingFrontCamera_);
  return factory_->videoTrack(std::move(source), "LocalVideo");
}

bool WebRTCHandlerImpl::setTracksEnabled(bool enabled, const std::string& kind) {
  // Returns false when the connection has no transceivers yet, so the caller knows nothing was
  // applied. Otherwise it returns true, even when no track of the kind exists.
  if (peerConnection_->transceivers().empty()) return false;
  for (const auto& track : senderTracks(*peerConnection_)) {
    if (track->kind() == kind) track->setIsEnabled(enabled);
  }
  return true;
}

void WebRTCHandlerImpl::lookUpRemoteVideoTrack() {
  std::shared_ptr<platform::RTCVideoTrack> found;
  for (const auto& transceiver : peerConnection_->transceivers()) {
    // Only the first video transceiver is looked at. The loop breaks after it whether or not it
    // has a receiver, and found stays empty if it has none.
    if (transceiver->mediaType() != platform::RTCRtpMediaType::video) continue;
    if (transceiver->receiver()) found = std::dynamic_pointer_cast<platform::RTCVideoTrack>(transceiver->receiver()->track());
    break;
  }
  std::lock_guard lock(trackMutex_);
  remoteVideoTrack_ = std::move(found);
}

asio::awaitable<void> WebRTCHandlerImpl::remoteVideoTrackChanged() {
  lookUpRemoteVideoTrack();
  if (!remoteVideoTrack()) co_return;  // queued views wait on
  const std::weak_ptr<WebRTCHandlerImpl> weak = weak_from_this();
  // The reader holds the handler weakly, so a queued job cannot keep it alive and gets no track
  // once it is gone.
  RemoteVideoTrackReader reader = [weak] { return readRemoteVideoTrack(weak); };
  try {
    auto draining = attachQueuedRemoteViews(sampleBufferJobQueue_, std::move(reader));
    co_await std::move(draining);
  } catch (const std::exception& error) {
    logger_.info(std::string("Attaching the queued remote views failed: ") + error.what());
  }
  const auto track = remoteVideoTrack();
  const auto renderer = remoteVideoRenderer();
  // The renderer gets the track only when the pair differs from the one last shown, so repeated
  // calls do not add the same track twice.
  if (!track || !renderer || (track == shownRemoteTrack_ && renderer == shownRemoteRenderer_)) co_return;
  shownRemoteTrack_ = track;
  shownRemoteRenderer_ = renderer;
  co_await renderer->addTrack(track);
}

asio::awaitable<bool> WebRTCHandlerImpl::setAudioTracksEnabled(bool enabled) {
  // Off the transport actor, the call re-runs there and returns that result.
  if (!isOnTransportActor()) co_return co_await onTransportActor(setAudioTracksEnabled(enabled));
  co_return setTracksEnabled(enabled, platform::kRTCMediaStreamTrackKindAudio);
}

asio::awaitable<bool> WebRTCHandlerImpl::setLocalVideoEnabled(bool enabled) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setLocalVideoEnabled(enabled));
  // The switch is stored before it is applied, so a track created later starts in this state.
  videoEnabled_.store(enabled);
  const bool applied = setTracksEnabled(enabled, platform::kRTCMediaStreamTrackKindVideo);
  // The preview pauses while a video sender track is switched off; audio tracks play no part.
  bool paused = false;
  // One disabled video sender track is enough to pause. With no video sender, paused stays false.
  for (const auto& track : senderTracks(*peerConnection_)) {
    if (track->kind() == platform::kRTCMediaStreamTrackKindVideo && !track->isEnabled()) paused = true;
  }
  const auto view = previewBufferView();
  if (!view) co_return applied;
  // The renderer is touched on the main actor. A view without a renderer is left as it is.
  auto pausing = onMainActor([view, paused] {
    if (const auto renderer = view->renderer()) renderer->setPauseMetalRendering(paused);
  });
  co_await std::move(pausing);
  co_return applied;
}

void WebRTCHandlerImpl::updateCaptureSettings(const ZIVVideoCaptureSetting& settings) {
  videoResolution_.store(settings.resolution());
  // The settings are stored even without a controller, so the next createLocalVideoTrack uses
  // them.
  if (captureController_) captureController_->setVideoResolution(settings.resolution());
  videoFrameRate_ = settings.frameRate();
  if (captureController_) captureController_->setKFramerateLimit(settings.frameRate());
}

asio::awaitable<void> WebRTCHandlerImpl::setCamera(platform::CaptureDevicePosition position) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setCamera(position));
  // self keeps the handler alive until the coroutine ends.
  auto self = shared_from_this();
  if (!SDPHelper::isCameraAvailable()) {
    logger_.info("Camera not authorized - check iOS privacy settings for your application");
    co_return;
  }
  // The position is stored before mirroring, so applyPreviewMirroring sees the new camera.
  capturingFrontCamera_ = position;
  co_await applyPreviewMirroring();
  // The phone is told the current resolution and frame rate with the new position before capture
  // moves to that camera.
  auto setting = ZIVVideoCaptureSettingFactory::captureSettingWithResolution(videoResolution_.load(), videoFrameRate_);
  if (const auto call = callDelegate()) co_await call->notifyPhoneOfSettingsChange(std::move(setting), position);
  if (captureController_) captureController_->startCapture(position);
}

asio::awaitable<void> WebRTCHandlerImpl::setPreviewMirrored(bool mirrored) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setPreviewMirrored(mirrored));
  auto self = shared_from_this();
  preferPreviewMirrored_ = mirrored;
  co_await applyPreviewMirroring();
}

asio::awaitable<void> WebRTCHandlerImpl::applyPreviewMirroring() {
  const auto renderer = localVideoRenderer();
  if (!renderer) co_return;
  // Only a front camera with mirroring preferred mirrors. For example, preferring mirroring on the
  // back camera still gives the plain transform.
  const bool mirrored = preferPreviewMirrored_ && capturingFrontCamera_ == platform::CaptureDevicePosition::front;
  auto mirroring = onMainActor([renderer, mirrored] {
    if (const auto view = renderer->renderView()) view->setTransform(mirrored ? kMirrored : kPlain);
  });
  co_await std::move(mirroring);
}

// --- Tear-down

asio::awaitable<void> WebRTCHandlerImpl::terminateStreaming() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(terminateStreaming());
  auto self = shared_from_this();
  // Set first, so that a setupMedia resuming after this adds no media and starts no generator.
  terminated_.store(true);
  if (const auto generator = statisticsGenerator_) {
    // The last statistics are fetched while the connection is still open, so that the call
    // report holds them.
    auto finished = platform::hop(PacketStatisticsActor::shared().executor(), finishGenerator(generator));
    co_await std::move(finished);
  }
  // Renderers let go of their tracks before the connection closes.
  if (const auto renderer = localVideoRenderer()) co_await renderer->removeFromTracks();
  if (const auto renderer = remoteVideoRenderer()) co_await renderer->removeFromTracks();
  // The sender tracks are collected for the log while the connection is still open.
  const auto tracks = senderTracks(*peerConnection_);
  logger_.info("Closing PeerConnection");
  logger_.info("terminateStreaming",
               {{"\n audioTracks", trackList(tracks, platform::kRTCMediaStreamTrackKindAudio) + "\n"},
                {"videoTracks", trackList(tracks, platform::kRTCMediaStreamTrackKindVideo) + "\n"}});
  peerConnection_->close();
  // Capture stops after the close, then releaseMediaResources drops the controller, tracks,
  // renderers and generator.
  if (captureController_) captureController_->stopCapture();
  releaseMediaResources();
  // The kit and application activity observations end with the streams.
  kitActiveObservation_.reset();
  applicationActiveObservation_.reset();
  setSampleBufferView(nullptr);
}

void WebRTCHandlerImpl::releaseMediaResources() {
  {
    // Tracks and renderers are cleared in two locked scopes. The audio device manager is unset
    // between them, without the lock held.
    std::lock_guard lock(trackMutex_);
    remoteVideoTrack_.reset();
    localVideoTrack_.reset();
  }
  captureController_.reset();
  setAudioDeviceManager(nullptr);
  {
    std::lock_guard lock(trackMutex_);
    remoteVideoRenderer_.reset();
    localVideoRenderer_.reset();
  }
  shownRemoteRenderer_.reset();
  shownRemoteTrack_.reset();
  // In terminateStreaming the generator has already been stopped and its final statistics logged
  // by this point.
  statisticsGenerator_.reset();
}

}  // namespace KorveliOS
