#include "media/WebRTCHandlerImpl.h"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include <platform/Application.h>
#include <platform/Bundle.h>
#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/Task.h>
#include <platform/webrtc/CaptureDeviceDiscoverySession.h>
#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "media/AwaitCompletion.h"
#include "media/QORVideoEncoderFactory.h"
#include "media/RTCIceConversion.h"
#include "media/SDPHelper.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/OnMainActor.h"
#include "runtime/OnTransportActor.h"
#include "runtime/WeakTask.h"
#include "runtime/ZIVClientErrors.h"
#include "video/BufferMetalView.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"
#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {

using platform::RTCMediaConstraints;
using platform::RTCMediaStreamTrack;
using platform::RTCSdpType;
using FrameworkDescription = platform::RTCSessionDescription;
using DescriptionResult = std::pair<std::optional<FrameworkDescription>, std::optional<platform::RTCError>>;

struct WebRTCHandlerImpl::Private {};

namespace {

constexpr const char* kStreamId = "Local";
constexpr platform::ScaleTransform kMirrored{-1, 1};
constexpr platform::ScaleTransform kPlain{1, 1};
constexpr std::chrono::duration<double> kStatisticsInterval{5.0};

const char* flag(bool value) { return value ? "true" : "false"; }

std::string typeText(const std::optional<FrameworkDescription>& description) {
  return description ? std::string(FrameworkDescription::stringForType(description->type())) : "nil";
}

RTCSessionDescription toKit(const FrameworkDescription& description) {
  return RTCSessionDescription{description.type() == RTCSdpType::answer ? RTCSessionDescription::Type::answer
                                                                        : RTCSessionDescription::Type::offer,
                               description.sdp()};
}

// The sender tracks of a connection, in transceiver order.
std::vector<std::shared_ptr<RTCMediaStreamTrack>> senderTracks(const platform::RTCPeerConnection& connection) {
  std::vector<std::shared_ptr<RTCMediaStreamTrack>> tracks;
  for (const auto& transceiver : connection.transceivers()) {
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
    if (track && track->kind() == kind) return sender;
  }
  return nullptr;
}

std::string trackList(const std::vector<std::shared_ptr<RTCMediaStreamTrack>>& tracks, const std::string& kind) {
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

RTCMediaConstraints createConstraints(const platform::Logger& logger, ZIVMediaDirection audio,
                                      ZIVMediaDirection video) {
  logger.trace("Creating Constraints from directions received - Audio: " + std::string(rawValue(audio)) +
               ", Video: " + std::string(rawValue(video)));
  return RTCMediaConstraints(RTCMediaConstraints::Map{
      {platform::kRTCMediaConstraintsOfferToReceiveAudio, flag(receives(audio))},
      {platform::kRTCMediaConstraintsOfferToReceiveVideo, flag(receives(video))}});
}

// Statistics steps, each run on PacketStatisticsActor.
asio::awaitable<std::shared_ptr<PacketStatisticsGenerator>> makeGenerator(
    std::shared_ptr<platform::RTCPeerConnection> connection, ZIVMediaDirection audio, ZIVMediaDirection video,
    std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate) {
  auto generator = std::make_shared<PacketStatisticsGenerator>(std::move(connection), audio, video);
  generator->setDelegate(std::move(delegate));
  co_return generator;
}

asio::awaitable<void> startGenerator(std::shared_ptr<PacketStatisticsGenerator> generator) {
  generator->start(kStatisticsInterval);
  co_return;
}

// The view's renderer, read on the main actor.
asio::awaitable<std::shared_ptr<platform::RTCVideoRenderer>> rendererOf(std::shared_ptr<VideoRenderingView> view) {
  auto reading = onMainActor([view] { return view->videoRenderer(); });
  co_return co_await std::move(reading);
}

// Takes `view` out of `queue` and its renderer off `track`: the view shows nothing any more.
asio::awaitable<void> detachBufferView(std::shared_ptr<VideoRenderingView> view, RenderViewJobQueue& queue,
                                       std::shared_ptr<platform::RTCVideoTrack> track) {
  queue.remove(view);
  const auto renderer = co_await rendererOf(std::move(view));
  if (renderer && track) track->removeRenderer(renderer);
}

// The handler's remote video track, read on the transport actor; none once the handler is gone.
asio::awaitable<std::shared_ptr<platform::RTCVideoTrack>> readRemoteVideoTrack(std::weak_ptr<WebRTCHandlerImpl> weak) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(readRemoteVideoTrack(std::move(weak)));
  const auto self = weak.lock();
  co_return self ? self->remoteVideoTrack() : nullptr;
}

asio::awaitable<void> finishGenerator(std::shared_ptr<PacketStatisticsGenerator> generator) {
  generator->stop();
  co_await generator->logFinalStatistics();
}

}  // namespace

// --- Making a handler

std::shared_ptr<platform::RTCPeerConnectionFactory> WebRTCHandlerImpl::peerConnectionFactory() {
  static const std::shared_ptr<platform::RTCPeerConnectionFactory> factory = [] {
    platform::RTCInitializeSSL();
    auto encoderFactory = std::make_shared<QORVideoEncoderFactory>(false, false);
    // The codec list needs the media engine's set-up, which runs on the engine's thread while
    // signalling goes on: the list is written from there once the set-up has finished.
    platform::RTCWhenInitialized([encoderFactory] {
      const platform::Logger logger = componentLogger("ZIVClientPhone");
      for (const auto& codec : encoderFactory->supportedCodecs()) logger.info("SUPPORTED CODEC " + codec.name());
    });
    return platform::RTCPeerConnectionFactory::make(std::move(encoderFactory));
  }();
  return factory;
}

std::vector<platform::RTCIceServer> WebRTCHandlerImpl::iceServers(const std::vector<std::string>& stunServers,
                                                                  const std::vector<RTCIceServer>& turnServers) {
  std::vector<platform::RTCIceServer> servers;
  for (const std::string& url : stunServers) servers.emplace_back(std::vector<std::string>{url});
  for (auto& server : toFramework(turnServers)) servers.push_back(std::move(server));
  return servers;
}

namespace {

std::mutex cameraMutex;
WebRTCHandlerImpl::CameraRecords cameras;

// Logs the cameras found and fills the records still empty, on KorvelTransportActor.
void recordCameras(const std::vector<platform::CaptureDeviceDescription>& found) {
  const platform::Logger logger(platform::Bundle::main().bundleIdentifier(), componentLogLevel());
  for (const auto& device : found) {
    logger.info(" - WebRTCHandler Static Initializer: AVCaptureDevice device " +
                std::to_string(static_cast<std::int64_t>(device.position)) + " " + device.localizedName + " " +
                device.uniqueID);
    std::lock_guard lock(cameraMutex);
    if (device.position == platform::CaptureDevicePosition::front && cameras.frontCameraUniqueID.empty()) {
      cameras.frontCameraName = device.localizedName;
      cameras.frontCameraUniqueID = device.uniqueID;
    }
    if (device.position == platform::CaptureDevicePosition::back && cameras.backCameraUniqueID.empty()) {
      cameras.backCameraName = device.localizedName;
      cameras.backCameraUniqueID = device.uniqueID;
    }
  }
}

}  // namespace

WebRTCHandlerImpl::CameraRecords WebRTCHandlerImpl::cameraRecords() {
  std::lock_guard lock(cameraMutex);
  return cameras;
}

asio::awaitable<void> WebRTCHandlerImpl::cameraSetUp() {
  using Found = std::vector<platform::CaptureDeviceDescription>;
  if (!platform::rtcMediaEngineCounts().initialised) {
    // GStreamer is still starting (seconds in a process without its plugin registry): the call
    // is not held back for it; the listing is logged and recorded when it comes.
    platform::CaptureDeviceDiscoverySession::discover(platform::CaptureDevicePosition::front, [](Found found) {
      asio::post(KorvelTransportActor::shared().executor(), [found = std::move(found)] { recordCameras(found); });
    });
    co_return;
  }
  auto listing = awaitCompletion<Found>(
      [](auto done) { platform::CaptureDeviceDiscoverySession::discover(platform::CaptureDevicePosition::front, std::move(done)); });
  recordCameras(co_await std::move(listing));
}

asio::awaitable<std::shared_ptr<WebRTCHandlerImpl>> WebRTCHandlerImpl::make(std::vector<std::string> stunServers,
                                                                            std::vector<RTCIceServer> turnServers,
                                                                            std::shared_ptr<ZIVDeviceInfoIos> deviceInfo,
                                                                            Options options) {
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(
        make(std::move(stunServers), std::move(turnServers), std::move(deviceInfo), std::move(options)));
  }
  co_await cameraSetUp();
  const platform::Logger logger = componentLogger("WebRTCHandler -");
  auto servers = iceServers(stunServers, turnServers);
  logger.info("init(stunServers:turnServers:deviceInfo:)", {{"STUN servers", std::to_string(stunServers.size())},
                                                              {"TURN servers", std::to_string(turnServers.size())},
                                                              {"total", std::to_string(servers.size())}});
  platform::RTCConfiguration configuration;
  if (!servers.empty()) configuration.setIceServers(std::move(servers));
  configuration.setSdpSemantics(platform::RTCSdpSemantics::unifiedPlan);
  configuration.setContinualGatheringPolicy(platform::RTCContinualGatheringPolicy::gatherContinually);
  configuration.setDisableIPV6OnWiFi(false);
  configuration.setBundlePolicy(platform::RTCBundlePolicy::balanced);
  configuration.setRtcpMuxPolicy(platform::RTCRtcpMuxPolicy::require);
  configuration.setTcpCandidatePolicy(platform::RTCTcpCandidatePolicy::enabled);
  if (!options.localAddresses.empty()) configuration.setLocalAddresses(options.localAddresses);
  logger.info("Creating PeerConnection with", {{"googIPv6", platform::kRTCMediaConstraintsValueTrue}});
  const RTCMediaConstraints constraints(RTCMediaConstraints::Map{},
                                        RTCMediaConstraints::Map{
                                            {"DtlsSrtpKeyAgreement", platform::kRTCMediaConstraintsValueTrue},
                                            {"googIPv6", platform::kRTCMediaConstraintsValueTrue}});
  auto factory = options.factory ? options.factory : peerConnectionFactory();
  auto connection = factory->peerConnection(configuration, constraints, {}, KorvelTransportActor::shared().executor());
  if (!connection) throw ZIVClientError(ZIVClientErrors::peerConnectionIsNil);

  auto handler = std::make_shared<WebRTCHandlerImpl>(Private{}, std::move(factory), std::move(connection),
                                                     std::move(configuration), std::move(deviceInfo));
  handler->peerConnection_->setDelegate(handler);
  handler->logger_.info("WebRTCHandler activated in normal mode.");

  auto readState = onMainActor([] { return platform::Application::shared().applicationState(); });
  const platform::ApplicationState state = co_await std::move(readState);
  auto& center = platform::NotificationCenter::defaultCenter();
  if (state != platform::ApplicationState::active) {
    handler->renderersNeedInit_.store(true);
  } else {
    handler->makeRenderers();
    // Other handlers still waiting for an active application make their renderers now; this
    // one is not registered yet and does not hear its own notice.
    center.post(platform::Notification{kMediaHandlerApplicationActiveNotification, {}});
  }
  std::weak_ptr<WebRTCHandlerImpl> weak = handler;
  const auto wake = [weak](const platform::Notification&) {
    if (const auto self = weak.lock()) self->applicationDidBecomeActive();
  };
  handler->kitActiveObservation_ = center.addObserver(kMediaHandlerApplicationActiveNotification, wake);
  handler->applicationActiveObservation_ = center.addObserver(kApplicationDidBecomeActiveNotification, wake);
  co_return handler;
}

WebRTCHandlerImpl::WebRTCHandlerImpl(Private, std::shared_ptr<platform::RTCPeerConnectionFactory> factory,
                                     std::shared_ptr<platform::RTCPeerConnection> peerConnection,
                                     platform::RTCConfiguration configuration,
                                     std::shared_ptr<ZIVDeviceInfoIos> deviceInfo)
    : logger_(componentLogger("WebRTCHandler -")),
      factory_(std::move(factory)),
      peerConnection_(std::move(peerConnection)),
      configuration_(std::move(configuration)),
      deviceInfo_(std::move(deviceInfo)) {}

WebRTCHandlerImpl::~WebRTCHandlerImpl() {
  // A handler dropped without its tear-down still stops its capture.
  if (captureController_) captureController_->stopCapture();
}

namespace {

// The factory of handlers on the media engine, recognisable among other handler factories.
struct EngineHandlerFactory {
  WebRTCHandlerImpl::Options options;

  asio::awaitable<std::shared_ptr<WebRTCHandler>> operator()(std::vector<std::string> stunServers,
                                                            std::vector<RTCIceServer> turnServers,
                                                            std::shared_ptr<ZIVDeviceInfoIos> deviceInfo) const {
    auto made = WebRTCHandlerImpl::make(std::move(stunServers), std::move(turnServers), std::move(deviceInfo), options);
    co_return co_await std::move(made);
  }
};

}  // namespace

WebRTCHandlerFactory makeWebRTCHandlerFactory(WebRTCHandlerImpl::Options options) {
  return EngineHandlerFactory{std::move(options)};
}

void prepareMediaEngine(const WebRTCHandlerFactory& factory) {
  const auto* engine = factory.target<EngineHandlerFactory>();
  // Making the process's factory starts the engine's set-up and its preparation for calls.
  if (engine && !engine->options.factory) WebRTCHandlerImpl::peerConnectionFactory();
}

void WebRTCHandlerImpl::applicationDidBecomeActive() {
  if (!renderersNeedInit_.exchange(false)) return;
  makeRenderers();
}

void WebRTCHandlerImpl::makeRenderers() {
  auto remote = ZIVVideoRenderer::make();
  auto local = ZIVVideoRenderer::make();
  std::lock_guard lock(trackMutex_);
  remoteVideoRenderer_ = std::move(remote);
  localVideoRenderer_ = std::move(local);
}

std::shared_ptr<ZIVVideoRenderer> WebRTCHandlerImpl::localVideoRenderer() const {
  std::lock_guard lock(trackMutex_);
  return localVideoRenderer_;
}

std::shared_ptr<ZIVVideoRenderer> WebRTCHandlerImpl::remoteVideoRenderer() const {
  std::lock_guard lock(trackMutex_);
  return remoteVideoRenderer_;
}

std::shared_ptr<WebRTCHandlerDelegate> WebRTCHandlerImpl::callDelegate() const {
  if (terminated_.load()) return nullptr;
  return delegate().lock();
}

std::shared_ptr<platform::RTCVideoTrack> WebRTCHandlerImpl::localVideoTrack() const {
  std::lock_guard lock(trackMutex_);
  return localVideoTrack_;
}

std::shared_ptr<platform::RTCVideoTrack> WebRTCHandlerImpl::remoteVideoTrack() const {
  std::lock_guard lock(trackMutex_);
  return remoteVideoTrack_;
}

void WebRTCHandlerImpl::addIceServers(const std::vector<RTCIceServer>& servers) {
  if (servers.empty()) return;
  auto all = configuration_.iceServers();
  for (auto& server : toFramework(servers)) all.push_back(std::move(server));
  platform::RTCConfiguration next = configuration_;
  next.setIceServers(std::move(all));
  if (peerConnection_->setConfiguration(next)) {
    configuration_ = std::move(next);
    logger_.info("Added ICE servers to the peer connection", {{"count", std::to_string(servers.size())}});
  } else {
    logger_.info("ICE servers arrived after negotiation began: they reach only later calls");
  }
}

// --- Offer and answer

asio::awaitable<std::optional<FrameworkDescription>> WebRTCHandlerImpl::offerPeerConnection(RTCMediaConstraints c) {
  auto connection = peerConnection_;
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
  if (!isOnTransportActor()) co_return co_await onTransportActor(retrieveSDPOffer(audio, video));
  auto self = shared_from_this();
  logger_.info("Retrieve SDP offer");
  sent_.store(false);
  co_await setupMedia(audio, video);
  if (const auto call = callDelegate()) co_await call->notifyDidAddLocalMediaStream();
  const RTCMediaConstraints constraints = createConstraints(logger_, audio, video);
  logger_.info("We set the Media Constraints in retrieveSDPOffer(withAudioDirection:videoDirection:)");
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
    co_await setRemoteDescription(FrameworkDescription(RTCSdpType::offer, offerSDP));
    didSetSessionDescription();
    co_await remoteVideoTrackChanged();
    const RTCMediaConstraints constraints = createConstraints(logger_, audio, video);
    auto answer = co_await answerPeerConnection(constraints);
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
  didSetSessionDescription();
  co_await remoteVideoTrackChanged();
  co_await reportSSRCs(std::move(sdp));
}

asio::awaitable<void> WebRTCHandlerImpl::didCreateSessionDescription(std::optional<FrameworkDescription> description) {
  logger_.info("didCreateSessionDescription(_:sdp:) called for: " + typeText(description));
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
  if (const auto call = callDelegate()) co_await call->sessionDescriptionCreated(toKit(*description));
}

void WebRTCHandlerImpl::didSetSessionDescription() {
  logger_.info("didSetSessionDescription() called");
  if (const auto manager = audioDeviceManager()) manager->refreshSpeakerphoneSetting();
}

asio::awaitable<void> WebRTCHandlerImpl::reportSSRCs(std::string sdp) {
  std::vector<std::string> audio;
  std::vector<std::string> video;
  SDPHelper::parseSSRCs(sdp, audio, video);
  if (audio.empty() && video.empty()) co_return;
  if (const auto call = callDelegate()) co_await call->notifyDidReceiveSSRCs(std::move(audio), std::move(video));
}

// --- Local media

asio::awaitable<void> WebRTCHandlerImpl::setupMedia(ZIVMediaDirection audio, ZIVMediaDirection video) {
  if (terminated_.load()) co_return;  // the connection is closed: no new media
  co_await setAudioTrack(audio);
  co_await setVideoTrack(video);
  if (!statisticsGenerator_) {
    std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate = shared_from_this();
    auto made = platform::hop(PacketStatisticsActor::shared().executor(),
                              makeGenerator(peerConnection_, audio, video, std::move(delegate)));
    statisticsGenerator_ = co_await std::move(made);
  }
  if (statisticsGenerator_ && !terminated_.load()) {
    auto started = platform::hop(PacketStatisticsActor::shared().executor(), startGenerator(statisticsGenerator_));
    co_await std::move(started);
  }
}

asio::awaitable<void> WebRTCHandlerImpl::setAudioTrack(ZIVMediaDirection audio) {
  const auto sender = senderOfKind(*peerConnection_, platform::kRTCMediaStreamTrackKindAudio);
  if (sends(audio)) {
    if (sender) co_return;
    const RTCMediaConstraints constraints(RTCMediaConstraints::Map{
        {platform::kRTCMediaConstraintsOfferToReceiveAudio, platform::kRTCMediaConstraintsValueTrue},
        {platform::kRTCMediaConstraintsOfferToReceiveVideo, platform::kRTCMediaConstraintsValueTrue}});
    auto track = factory_->audioTrack(factory_->audioSource(constraints), "LocalAudio");
    track->setIsEnabled(audioEnabled_.load());
    peerConnection_->addTrack(track, {kStreamId});
    co_return;
  }
  if (!sender) {
    logger_.trace("Could not set Audio Track");
    co_return;
  }
  peerConnection_->removeTrack(sender);
}

asio::awaitable<void> WebRTCHandlerImpl::setVideoTrack(ZIVMediaDirection video) {
  const auto sender = senderOfKind(*peerConnection_, platform::kRTCMediaStreamTrackKindVideo);
  if (sends(video) && SDPHelper::isCameraAvailable()) {
    if (sender) {
      // Sending again after a direction that did not send: the preview shows the track again.
      sender->track()->setIsEnabled(videoEnabled_.load());
      const auto track = std::dynamic_pointer_cast<platform::RTCVideoTrack>(sender->track());
      if (const auto renderer = localVideoRenderer(); renderer && track) co_await renderer->addTrack(track);
      co_return;
    }
    auto track = createLocalVideoTrack();
    try {
      auto draining = attachQueuedPreviewViews(previewBufferJobQueue_, track);
      co_await std::move(draining);
    } catch (const std::exception& error) {
      logger_.info(std::string("Attaching the queued preview views failed: ") + error.what());
    }
    {
      std::lock_guard lock(trackMutex_);
      localVideoTrack_ = track;
    }
    peerConnection_->addTrack(track, {kStreamId});
    setTracksEnabled(videoEnabled_.load(), platform::kRTCMediaStreamTrackKindVideo);
    if (const auto renderer = localVideoRenderer()) co_await renderer->addTrack(track);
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
  auto controller = ZIVCaptureController::make(std::make_shared<platform::RTCFileVideoCapturer>(source));
  controller->setVideoResolution(videoResolution_.load());
  if (videoFrameRate_ > 0) controller->setKFramerateLimit(videoFrameRate_);
  // The controller replaced stops its capture rather than feed a source nobody sends.
  if (captureController_) captureController_->stopCapture();
  captureController_ = controller;
  controller->startCapture(capturingFrontCamera_);
  return factory_->videoTrack(std::move(source), "LocalVideo");
}

bool WebRTCHandlerImpl::setTracksEnabled(bool enabled, const std::string& kind) {
  if (peerConnection_->transceivers().empty()) return false;
  for (const auto& track : senderTracks(*peerConnection_)) {
    if (track->kind() == kind) track->setIsEnabled(enabled);
  }
  return true;
}

void WebRTCHandlerImpl::lookUpRemoteVideoTrack() {
  std::shared_ptr<platform::RTCVideoTrack> found;
  for (const auto& transceiver : peerConnection_->transceivers()) {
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
  RemoteVideoTrackReader reader = [weak] { return readRemoteVideoTrack(weak); };
  try {
    auto draining = attachQueuedRemoteViews(sampleBufferJobQueue_, std::move(reader));
    co_await std::move(draining);
  } catch (const std::exception& error) {
    logger_.info(std::string("Attaching the queued remote views failed: ") + error.what());
  }
  const auto track = remoteVideoTrack();
  const auto renderer = remoteVideoRenderer();
  if (!track || !renderer || (track == shownRemoteTrack_ && renderer == shownRemoteRenderer_)) co_return;
  shownRemoteTrack_ = track;
  shownRemoteRenderer_ = renderer;
  co_await renderer->addTrack(track);
}

asio::awaitable<bool> WebRTCHandlerImpl::setAudioTracksEnabled(bool enabled) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setAudioTracksEnabled(enabled));
  co_return setTracksEnabled(enabled, platform::kRTCMediaStreamTrackKindAudio);
}

asio::awaitable<bool> WebRTCHandlerImpl::setLocalVideoEnabled(bool enabled) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setLocalVideoEnabled(enabled));
  videoEnabled_.store(enabled);
  const bool applied = setTracksEnabled(enabled, platform::kRTCMediaStreamTrackKindVideo);
  // The preview pauses while a video sender track is switched off; audio tracks play no part.
  bool paused = false;
  for (const auto& track : senderTracks(*peerConnection_)) {
    if (track->kind() == platform::kRTCMediaStreamTrackKindVideo && !track->isEnabled()) paused = true;
  }
  const auto view = previewBufferView();
  if (!view) co_return applied;
  auto pausing = onMainActor([view, paused] {
    if (const auto renderer = view->renderer()) renderer->setPauseMetalRendering(paused);
  });
  co_await std::move(pausing);
  co_return applied;
}

void WebRTCHandlerImpl::updateCaptureSettings(const ZIVVideoCaptureSetting& settings) {
  videoResolution_.store(settings.resolution());
  if (captureController_) captureController_->setVideoResolution(settings.resolution());
  videoFrameRate_ = settings.frameRate();
  if (captureController_) captureController_->setKFramerateLimit(settings.frameRate());
}

asio::awaitable<void> WebRTCHandlerImpl::setCamera(platform::CaptureDevicePosition position) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setCamera(position));
  auto self = shared_from_this();
  if (!SDPHelper::isCameraAvailable()) {
    logger_.info("Camera not authorized - check iOS privacy settings for your application");
    co_return;
  }
  capturingFrontCamera_ = position;
  co_await applyPreviewMirroring();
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
  const bool mirrored = preferPreviewMirrored_ && capturingFrontCamera_ == platform::CaptureDevicePosition::front;
  auto mirroring = onMainActor([renderer, mirrored] {
    if (const auto view = renderer->renderView()) view->setTransform(mirrored ? kMirrored : kPlain);
  });
  co_await std::move(mirroring);
}

asio::awaitable<void> WebRTCHandlerImpl::attachLocalView(std::shared_ptr<platform::View> view) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(attachLocalView(std::move(view)));
  auto self = shared_from_this();
  if (const auto renderer = localVideoRenderer()) co_await renderer->setAppView(std::move(view));
}

asio::awaitable<void> WebRTCHandlerImpl::attachRemoteView(std::shared_ptr<platform::View> view) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(attachRemoteView(std::move(view)));
  auto self = shared_from_this();
  if (const auto renderer = remoteVideoRenderer()) co_await renderer->setAppView(std::move(view));
}

asio::awaitable<void> WebRTCHandlerImpl::remoteBufferView(std::shared_ptr<SampleBufferView> view) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(remoteBufferView(std::move(view)));
  auto self = shared_from_this();
  co_await attachBufferView(std::move(view), attachedSampleView_, sampleBufferJobQueue_, true);
}

asio::awaitable<void> WebRTCHandlerImpl::localBufferView(std::shared_ptr<PreviewBufferView> view) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(localBufferView(std::move(view)));
  auto self = shared_from_this();
  co_await attachBufferView(std::move(view), attachedPreviewView_, previewBufferJobQueue_, false);
}

asio::awaitable<void> WebRTCHandlerImpl::attachBufferView(std::shared_ptr<VideoRenderingView> view,
                                                          std::shared_ptr<VideoRenderingView>& attached,
                                                          RenderViewJobQueue& queue, bool remote) {
  const auto track = [this, remote] { return remote ? remoteVideoTrack() : localVideoTrack(); };
  if (const auto previous = std::exchange(attached, view); previous && previous != attached) {
    co_await detachBufferView(previous, queue, track());
  }
  if (!view) co_return;
  if (!track()) {
    queue.enqueue(view);  // attached when the track comes
    co_return;
  }
  const auto renderer = co_await rendererOf(view);
  const auto current = track();
  if (renderer && current && attached == view) current->addRenderer(renderer);
}

asio::awaitable<void> WebRTCHandlerImpl::removeRemoteBufferView() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(removeRemoteBufferView());
  auto self = shared_from_this();
  const auto view = sampleBufferView();
  if (!view || !view->renderer()) co_return;
  co_await detachBufferView(view, sampleBufferJobQueue_, remoteVideoTrack());
  if (attachedSampleView_ == std::static_pointer_cast<VideoRenderingView>(view)) attachedSampleView_.reset();
  auto clearing = onMainActor([view] {
    const auto renderer = view->renderer();
    if (const auto drawing = renderer ? renderer->bufferMetalView() : nullptr) drawing->setProcessedImage(nullptr);
  });
  co_await std::move(clearing);
  // Renderers still at work keep the instances they hold; the next use makes new ones.
  QORAccelerateProcessor::resetShared();
  QORVisionProcessor::resetShared();
  setSampleBufferView(nullptr);
}

asio::awaitable<void> WebRTCHandlerImpl::removeLocalBufferView() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(removeLocalBufferView());
  auto self = shared_from_this();
  const auto view = previewBufferView();
  const auto renderer = view ? view->renderer() : nullptr;
  if (!renderer) co_return;
  co_await detachBufferView(view, previewBufferJobQueue_, localVideoTrack());
  if (attachedPreviewView_ == std::static_pointer_cast<VideoRenderingView>(view)) attachedPreviewView_.reset();
  co_await renderer->stopPreview();
  setPreviewBufferView(nullptr);
}

// --- Tear-down

asio::awaitable<void> WebRTCHandlerImpl::terminateStreaming() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(terminateStreaming());
  auto self = shared_from_this();
  terminated_.store(true);
  if (const auto generator = statisticsGenerator_) {
    // The last statistics are fetched while the connection is still open, so that the call
    // report holds them.
    auto finished = platform::hop(PacketStatisticsActor::shared().executor(), finishGenerator(generator));
    co_await std::move(finished);
  }
  if (const auto renderer = localVideoRenderer()) co_await renderer->removeFromTracks();
  if (const auto renderer = remoteVideoRenderer()) co_await renderer->removeFromTracks();
  const auto tracks = senderTracks(*peerConnection_);
  logger_.info("Closing PeerConnection");
  logger_.info("terminateStreaming",
               {{"\n audioTracks", trackList(tracks, platform::kRTCMediaStreamTrackKindAudio) + "\n"},
                {"videoTracks", trackList(tracks, platform::kRTCMediaStreamTrackKindVideo) + "\n"}});
  peerConnection_->close();
  if (captureController_) captureController_->stopCapture();
  releaseMediaResources();
  kitActiveObservation_.reset();
  applicationActiveObservation_.reset();
  setSampleBufferView(nullptr);
}

void WebRTCHandlerImpl::releaseMediaResources() {
  {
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
  statisticsGenerator_.reset();
}

// --- Peer-connection events

void WebRTCHandlerImpl::peerConnectionDidChangeSignalingState(platform::RTCPeerConnection&,
                                                              platform::RTCSignalingState state) {
  logger_.info("peerConnection(_:didChange:) didChangeSignalingState called: " +
               std::to_string(static_cast<int>(state)));
  if (state != platform::RTCSignalingState::stable || !callDelegate()) return;
  startWeakTask(weak_from_this(), logger_, [](const auto& self) { return self->announceRemoteMediaStream(); },
                "Remote media stream notice");
}

asio::awaitable<void> WebRTCHandlerImpl::announceRemoteMediaStream() {
  if (const auto call = callDelegate()) co_await call->notifyDidAddRemoteMediaStream();
}

void WebRTCHandlerImpl::peerConnectionDidChangeIceConnectionState(platform::RTCPeerConnection&,
                                                                  platform::RTCIceConnectionState state) {
  logger_.info("peerConnection(_:didChange:) didChangeIceConnectionState called: " +
               std::to_string(static_cast<int>(state)));
  if (state != platform::RTCIceConnectionState::failed) return;
  // Without an ICE restart, failed is final: the call fails.
  logger_.error("ICE connection failed: the call has lost its media path");
  startWeakTask(weak_from_this(), logger_, [](const auto& self) { return self->reportIceFailure(); }, "ICE failure");
}

asio::awaitable<void> WebRTCHandlerImpl::reportIceFailure() {
  if (const auto call = callDelegate()) co_await call->notifyCallFailure(ZIVClientCallErrorCode::callFailure);
}

void WebRTCHandlerImpl::peerConnectionDidChangeIceGatheringState(platform::RTCPeerConnection&,
                                                                 platform::RTCIceGatheringState state) {
  logger_.info("peerConnection(_:didChange:) didChangeIceGatheringState called: " +
               std::to_string(static_cast<int>(state)));
  if (state != platform::RTCIceGatheringState::complete || !callDelegate()) return;
  if (sent_.exchange(true)) return;
  startWeakTask(weak_from_this(), logger_, [](const auto& self) { return self->logLocalDescription(); },
                "Local description log");
}

asio::awaitable<void> WebRTCHandlerImpl::logLocalDescription() {
  if (const auto description = peerConnection_->localDescription()) {
    logger_.info("SDP generated by PeerConnection: " + platform::loggable(description->sdp()));
  }
  co_return;
}

void WebRTCHandlerImpl::peerConnectionDidGenerateIceCandidate(platform::RTCPeerConnection&,
                                                              const platform::RTCIceCandidate& candidate) {
  startWeakTask(
      weak_from_this(), logger_,
      [candidate](const auto& self) { return self->forwardLocalCandidate(candidate); }, "Local candidate");
}

asio::awaitable<void> WebRTCHandlerImpl::forwardLocalCandidate(platform::RTCIceCandidate candidate) {
  logger_.info("peerConnection(_:didGenerate:) didGenerateIceCandidateState called: " +
               platform::loggable(candidate.description()));
  if (const auto call = callDelegate()) co_await call->gotLocalICECandidate(fromFramework(candidate));
}

void WebRTCHandlerImpl::peerConnectionDidRemoveIceCandidates(platform::RTCPeerConnection&,
                                                             const std::vector<platform::RTCIceCandidate>& candidates) {
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) list += ", ";
    list += candidates[i].description();
  }
  logger_.info("peerConnection(_:didRemove:) didRemoveIceCandidates called: " + platform::loggable(list + "]"));
}

void WebRTCHandlerImpl::peerConnectionDidAddStream(platform::RTCPeerConnection&,
                                                   std::shared_ptr<platform::RTCMediaStream>) {
  logger_.info("didAddMediaStream called");
}

void WebRTCHandlerImpl::peerConnectionDidRemoveStream(platform::RTCPeerConnection&,
                                                      std::shared_ptr<platform::RTCMediaStream> stream) {
  startWeakTask(
      weak_from_this(), logger_, [stream](const auto& self) { return self->streamRemoved(stream); },
      "Removed stream");
}

asio::awaitable<void> WebRTCHandlerImpl::streamRemoved(std::shared_ptr<platform::RTCMediaStream> stream) {
  logger_.info("peerConnection(_:didRemove:) didRemoveMediaStream called");
  if (!stream) co_return;
  for (const auto& track : stream->videoTracks()) {
    const auto renderer = remoteVideoRenderer();
    if (!renderer) continue;
    co_await renderer->detachTrack(track);
    if (track == shownRemoteTrack_) shownRemoteTrack_.reset();
  }
}

void WebRTCHandlerImpl::peerConnectionShouldNegotiate(platform::RTCPeerConnection&) {
  logger_.info("peerConnectionShouldNegotiate(_:) called");
}

void WebRTCHandlerImpl::peerConnectionDidOpenDataChannel(platform::RTCPeerConnection&,
                                                         std::shared_ptr<platform::RTCDataChannel>) {
  logger_.info("peerConnection(_:didOpen:) didOpenDataChannel called");
}

bool WebRTCHandlerImpl::peerConnectionDidStartReceivingOnTransceiver(
    platform::RTCPeerConnection&, std::shared_ptr<platform::RTCRtpTransceiver> transceiver) {
  const auto& receiver = transceiver ? transceiver->receiver() : nullptr;
  if (receiver && receiver->track()) {
    logger_.info("Now receiving " + receiver->track()->kind() + " on track " + receiver->track()->trackId());
  }
  return true;
}

void WebRTCHandlerImpl::receivedRemoteICECandidate(const RTCIceCandidate& candidate) {
  const platform::RTCIceCandidate framework = toFramework(candidate);
  logger_.info("receivedRemoteICECandidate(_:) called and added remote ICE candidate " +
               platform::loggable(framework.description()));
  auto self = shared_from_this();
  peerConnection_->addIceCandidateAsync(framework, [self](std::optional<platform::RTCError> error) {
    if (error) self->logger_.error(std::string(" Could not add Ice Candidate: ") + error->what());
  });
}

// --- Statistics

asio::awaitable<void> WebRTCHandlerImpl::inboundQualityChanged(std::int64_t quality) {
  auto self = shared_from_this();
  co_await onTransportActor(qualityOnActor(quality));
}

asio::awaitable<void> WebRTCHandlerImpl::zeroAudioInputDetected() {
  auto self = shared_from_this();
  co_await onTransportActor(zeroAudioOnActor());
}

asio::awaitable<void> WebRTCHandlerImpl::zeroVideoPacketsDetected() {
  auto self = shared_from_this();
  co_await onTransportActor(zeroVideoOnActor());
}

asio::awaitable<void> WebRTCHandlerImpl::qualityOnActor(std::int64_t quality) {
  if (const auto call = callDelegate()) co_await call->inboundQualityChanged(quality);
}

asio::awaitable<void> WebRTCHandlerImpl::zeroAudioOnActor() {
  if (!audioEnabled_.load()) co_return;
  if (const auto call = callDelegate()) call->onZeroAudioInput();
}

asio::awaitable<void> WebRTCHandlerImpl::zeroVideoOnActor() {
  if (!videoEnabled_.load()) co_return;
  if (const auto call = callDelegate()) call->onZeroVideoPacketsSent();
}

}  // namespace KorveliOS
