/*
 * Makes the media handler and its peer connection, and runs the handler's renderers, kit-made
 * views and statistics notices. Handlers share one peer connection factory per process unless
 * their options bring their own. The cameras found go into process-wide records, which keep the
 * first device seen at each position. make builds the connection on the transport actor, registers
 * the handler as its delegate, and either makes the renderers at once or waits for the application
 * to become active. Kit-made views are added to their video track when it exists and queued
 * otherwise, and statistics notices move onto the transport actor before reaching the call.
 */
#include "media/WebRTCHandlerImpl.h"

#include <asio/co_spawn.hpp>
#include <mutex>
#include <utility>

#include <platform/Application.h>
#include <platform/Bundle.h>
#include <platform/webrtc/CaptureDeviceDiscoverySession.h>
#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "media/AwaitCompletion.h"
#include "media/QORVideoEncoderFactory.h"
#include "media/RTCIceConversion.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/OnMainActor.h"
#include "runtime/OnTransportActor.h"
#include "runtime/ZIVClientErrors.h"
#include "video/BufferMetalView.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"

namespace KorveliOS {

using platform::RTCMediaConstraints;

// An empty tag that make passes to the constructor; it carries no data.
struct WebRTCHandlerImpl::Private {};

namespace {

// The view's renderer, read on the main actor.
asio::awaitable<std::shared_ptr<platform::RTCVideoRenderer>> rendererOf(std::shared_ptr<VideoRenderingView> view) {
  auto reading = onMainActor([view] { return view->videoRenderer(); });
  co_return co_await std::move(reading);
}

// Takes `view` out of `queue` and its renderer off `track`: the view shows nothing any more.
asio::awaitable<void> detachBufferView(std::shared_ptr<VideoRenderingView> view, RenderViewJobQueue& queue,
                                       std::shared_ptr<platform::RTCVideoTrack> track) {
  // Leaving the queue first stops a view that was still waiting for its track from being attached
  // when the track comes later.
  queue.remove(view);
  const auto renderer = co_await rendererOf(std::move(view));
  // Without a renderer or a track, nothing is taken off any track.
  if (renderer && track) track->removeRenderer(renderer);
}

}  // namespace

// --- Making a handler

std::shared_ptr<platform::RTCPeerConnectionFactory> WebRTCHandlerImpl::peerConnectionFactory() {
  // A function-local static, so SSL set-up and the factory happen once per process, on the first
  // call, and every later call returns the same factory; the language runs that first
  // initialisation only once even when calls race.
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
  // Each STUN URL becomes a server of its own with that single URL, and the converted TURN servers
  // follow. Two STUN URLs and one TURN server give three servers, STUN first; two empty lists give
  // an empty vector.
  for (const std::string& url : stunServers) servers.emplace_back(std::vector<std::string>{url});
  for (auto& server : toFramework(turnServers)) servers.push_back(std::move(server));
  return servers;
}

namespace {

// Records shared by every handler in the process; every read and write of them in this file takes
// cameraMutex.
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
    // Every device is logged, but a device is kept only while the record for its position is still
    // empty. A later device or listing never replaces a recorded camera, so the records hold the
    // first front and the first back camera seen.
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
  // Returns a copy taken under the lock, so the caller's copy does not change when a later listing
  // fills more records.
  std::lock_guard lock(cameraMutex);
  return cameras;
}

asio::awaitable<void> WebRTCHandlerImpl::cameraSetUp() {
  using Found = std::vector<platform::CaptureDeviceDescription>;
  // With the engine ready, the listing is awaited and recorded before make goes on. Otherwise make
  // does not wait, and the records can still be empty while the first handlers are made.
  if (!platform::rtcMediaEngineCounts().initialised) {
    // GStreamer is still starting (seconds in a process without its plugin registry): the call
    // is not held back for it; the listing is logged and recorded when it comes.
    platform::CaptureDeviceDiscoverySession::discover(platform::CaptureDevicePosition::front, [](Found found) {
      // The recording is not done in the callback itself; it is posted to the transport actor,
      // where recordCameras is documented to run.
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
  // When called off the transport actor, make starts itself again there and waits for that run, so
  // everything below runs on the actor.
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(
        make(std::move(stunServers), std::move(turnServers), std::move(deviceInfo), std::move(options)));
  }
  // Cameras are listed before the connection is made.
  co_await cameraSetUp();
  const platform::Logger logger = componentLogger("WebRTCHandler -");
  auto servers = iceServers(stunServers, turnServers);
  logger.info("init(stunServers:turnServers:deviceInfo:)", {{"STUN servers", std::to_string(stunServers.size())},
                                                              {"TURN servers", std::to_string(turnServers.size())},
                                                              {"total", std::to_string(servers.size())}});
  platform::RTCConfiguration configuration;
  // An empty server list leaves the configuration's servers untouched rather than setting an empty
  // list.
  if (!servers.empty()) configuration.setIceServers(std::move(servers));
  configuration.setSdpSemantics(platform::RTCSdpSemantics::unifiedPlan);
  configuration.setContinualGatheringPolicy(platform::RTCContinualGatheringPolicy::gatherContinually);
  configuration.setDisableIPV6OnWiFi(false);
  configuration.setBundlePolicy(platform::RTCBundlePolicy::balanced);
  configuration.setRtcpMuxPolicy(platform::RTCRtcpMuxPolicy::require);
  configuration.setTcpCandidatePolicy(platform::RTCTcpCandidatePolicy::enabled);
  // Local addresses are set only when the options give some.
  if (!options.localAddresses.empty()) configuration.setLocalAddresses(options.localAddresses);
  logger.info("Creating PeerConnection with", {{"googIPv6", platform::kRTCMediaConstraintsValueTrue}});
  const RTCMediaConstraints constraints(RTCMediaConstraints::Map{},
                                        RTCMediaConstraints::Map{
                                            {"DtlsSrtpKeyAgreement", platform::kRTCMediaConstraintsValueTrue},
                                            {"googIPv6", platform::kRTCMediaConstraintsValueTrue}});
  // A factory given in the options replaces the process-wide one, and the process-wide one is then
  // not made here.
  auto factory = options.factory ? options.factory : peerConnectionFactory();
  auto connection = factory->peerConnection(configuration, constraints, {}, KorvelTransportActor::shared().executor());
  // A factory that returns no connection makes make throw peerConnectionIsNil, and no handler is
  // built.
  if (!connection) throw ZIVClientError(ZIVClientErrors::peerConnectionIsNil);

  auto handler = std::make_shared<WebRTCHandlerImpl>(Private{}, std::move(factory), std::move(connection),
                                                     std::move(configuration), std::move(deviceInfo));
  // The connection reports its events, such as local candidates, to this handler from now on.
  handler->peerConnection_->setDelegate(handler);
  handler->logger_.info("WebRTCHandler activated in normal mode.");

  // The application state is read on the main actor; it decides whether renderers can be made now.
  auto readState = onMainActor([] { return platform::Application::shared().applicationState(); });
  const platform::ApplicationState state = co_await std::move(readState);
  auto& center = platform::NotificationCenter::defaultCenter();
  if (state != platform::ApplicationState::active) {
    // Inactive: no renderers yet. The flag lets the first later activation notice create them, and
    // until then attachLocalView and attachRemoteView find no renderer and do nothing.
    handler->renderersNeedInit_.store(true);
  } else {
    handler->makeRenderers();
    // Other handlers still waiting for an active application make their renderers now; this
    // one is not registered yet and does not hear its own notice.
    center.post(platform::Notification{kMediaHandlerApplicationActiveNotification, {}});
  }
  // The observers capture a weak pointer so they do not keep the handler alive; once the handler
  // is gone, a notice finds nothing to lock and does nothing.
  std::weak_ptr<WebRTCHandlerImpl> weak = handler;
  const auto wake = [weak](const platform::Notification&) {
    if (const auto self = weak.lock()) self->applicationDidBecomeActive();
  };
  // Both the handlers' own notice and the application's notice lead to applicationDidBecomeActive.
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
  // Passed to make by value on every call, so every handler made by one factory gets the same
  // options.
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
  // Wraps the engine factory in the std::function type that calls use; prepareMediaEngine can
  // still recognise it by its target type.
  return EngineHandlerFactory{std::move(options)};
}

void prepareMediaEngine(const WebRTCHandlerFactory& factory) {
  // target returns null for any other callable, so a factory that is not the engine's does nothing
  // here, and so does one whose options bring their own peer connection factory.
  const auto* engine = factory.target<EngineHandlerFactory>();
  // Making the process's factory starts the engine's set-up and its preparation for calls.
  if (engine && !engine->options.factory) WebRTCHandlerImpl::peerConnectionFactory();
}

void WebRTCHandlerImpl::applicationDidBecomeActive() {
  // exchange clears the flag and returns its old value in one step, so only the first notice after
  // a deferral makes renderers. For example, with the flag true the first notice makes them and
  // leaves it false, and the second returns at once.
  if (!renderersNeedInit_.exchange(false)) return;
  makeRenderers();
}

void WebRTCHandlerImpl::makeRenderers() {
  // Both renderers are built before the lock is taken, so the lock covers only the two
  // assignments; any renderers made earlier are replaced.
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
  // Every notice to the call passes through here: once terminated_ is set, or the call is gone, it
  // returns null and the notice is dropped.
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
  // With no servers there is no change and no log.
  if (servers.empty()) return;
  auto all = configuration_.iceServers();
  for (auto& server : toFramework(servers)) all.push_back(std::move(server));
  platform::RTCConfiguration next = configuration_;
  next.setIceServers(std::move(all));
  // The converted servers are appended to those already configured, and the result is tried on a
  // copy. configuration_ changes only when the connection accepts the copy, so it stays what the
  // connection last took.
  if (peerConnection_->setConfiguration(next)) {
    configuration_ = std::move(next);
    logger_.info("Added ICE servers to the peer connection", {{"count", std::to_string(servers.size())}});
  } else {
    logger_.info("ICE servers arrived after negotiation began: they reach only later calls");
  }
}

asio::awaitable<void> WebRTCHandlerImpl::attachLocalView(std::shared_ptr<platform::View> view) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(attachLocalView(std::move(view)));
  auto self = shared_from_this();
  // Before the application has been active there is no renderer, and the view is dropped without
  // being shown.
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
  // The track is read afresh on each use because it can appear or change while this method waits.
  const auto track = [this, remote] { return remote ? remoteVideoTrack() : localVideoTrack(); };
  // The new view becomes the attached one at once, and a different earlier view is taken off its
  // queue and its track. A null view therefore only detaches the previous one.
  if (const auto previous = std::exchange(attached, view); previous && previous != attached) {
    co_await detachBufferView(previous, queue, track());
  }
  if (!view) co_return;
  if (!track()) {
    queue.enqueue(view);  // attached when the track comes
    co_return;
  }
  // Once the renderer has been read on the main actor, the track and the attached view are checked
  // again. If another call replaced the view during the wait, this stale view is not added.
  const auto renderer = co_await rendererOf(view);
  const auto current = track();
  if (renderer && current && attached == view) current->addRenderer(renderer);
}

asio::awaitable<void> WebRTCHandlerImpl::removeRemoteBufferView() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(removeRemoteBufferView());
  auto self = shared_from_this();
  // Works on the view stored in the handler rather than on attachedSampleView_; the attached
  // record is cleared only when it holds this same view.
  const auto view = sampleBufferView();
  if (!view || !view->renderer()) co_return;
  co_await detachBufferView(view, sampleBufferJobQueue_, remoteVideoTrack());
  if (attachedSampleView_ == std::static_pointer_cast<VideoRenderingView>(view)) attachedSampleView_.reset();
  // The drawing view's processed image is cleared on the main actor, so the last frame is no
  // longer shown.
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
  // The preview is stopped only after its renderer is off the track and out of the queue.
  co_await detachBufferView(view, previewBufferJobQueue_, localVideoTrack());
  if (attachedPreviewView_ == std::static_pointer_cast<VideoRenderingView>(view)) attachedPreviewView_.reset();
  co_await renderer->stopPreview();
  setPreviewBufferView(nullptr);
}

// --- Statistics

asio::awaitable<void> WebRTCHandlerImpl::inboundQualityChanged(std::int64_t quality) {
  // These three are called from the statistics' executor. Each moves its work onto the transport
  // actor and keeps the handler alive until the work finishes.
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
  // The call hears of zero microphone input only while audio is enabled; with audio switched off,
  // nothing is sent.
  if (!audioEnabled_.load()) co_return;
  if (const auto call = callDelegate()) call->onZeroAudioInput();
}

asio::awaitable<void> WebRTCHandlerImpl::zeroVideoOnActor() {
  // Likewise, the notice that no video packets were sent goes out only while video is enabled.
  if (!videoEnabled_.load()) co_return;
  if (const auto call = callDelegate()) call->onZeroVideoPacketsSent();
}

}  // namespace KorveliOS
