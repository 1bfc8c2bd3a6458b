// The media handler with its renderers, capture controller, buffer-view queues and audio device
// manager, over the scripted peer connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <platform/Application.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/NotificationCenter.h>
#include <platform/webrtc/RTCPeerConnection.h>

#include "handler_TestSupport.h"
#include "media/WebRTCHandlerImpl.h"
#include "runtime/Actors.h"
#include "support/FakeWebRTC.h"
#include "support/TestSupport.h"
#include "video/BufferMetalView.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"
#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {
namespace {

using platform::RTCSdpType;
using testsupport::FakePeerConnection;
using testsupport::runOn;
using D = ZIVMediaDirection;

// Handler calls run on the transport actor. Rendering work goes to the main actor, so tests settle
// that actor separately.
auto actor() { return KorvelTransportActor::shared().executor(); }

// An empty coroutine: running it on the main actor returns only after the work queued there before
// it.
asio::awaitable<void> nothing() { co_return; }
// Lets the work queued on the main actor (render views, view transforms) run.
void settleMainActor() { runOn(platform::MainActor::shared().executor(), nothing()); }

// One small I420 frame with no rotation, enough for a renderer to count one frame.
void deliver(platform::RTCVideoTrack& track) {
  track.deliverFrame(platform::RTCVideoFrame(std::make_shared<platform::RTCI420Buffer>(4, 2),
                                             platform::RTCVideoRotation::rotation0, 0));
}

bool isRendererOf(const platform::RTCVideoTrack& track, const std::shared_ptr<platform::RTCVideoRenderer>& renderer) {
  const auto renderers = track.renderers();
  return std::find(renderers.begin(), renderers.end(), renderer) != renderers.end();
}

// Counts the speakerphone refreshes; everything else does nothing.
class CountingAudioDeviceManager final : public ZIVAudioDeviceManager {
 public:
  void start() override {}
  void stop() override {}
  void setAudioDevice(ZIVAudioDevice) override {}
  std::vector<ZIVAudioDevice> audioDevices() const override { return {}; }
  ZIVAudioDevice selectedAudioDevice() const override { return ZIVAudioDevice::none; }
  void setDefaultAudio(ZIVAudioDevice) override {}
  // The only behaviour this manager has; tests count how many description steps led to a refresh.
  void refreshSpeakerphoneSetting() override { refreshes.fetch_add(1); }
  void releaseAudioSession() override {}
  std::atomic<int> refreshes{0};
};

// make() also settles the main actor, so the renderers made there exist before a test reads them.
class MediaHandlerWiring : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void TearDown() override {
    if (handler) runOn(actor(), handler->terminateStreaming());
    // Tests that move the application to the background restore it here, so later handlers make
    // their renderers at once.
    platform::Application::shared().setApplicationState(platform::ApplicationState::active);
  }

  void make() {
    WebRTCHandlerImpl::Options options;
    options.factory = factory;
    handler = runOn(actor(), WebRTCHandlerImpl::make({}, {}, std::make_shared<ZIVDeviceInfoIos>(), options));
    handler->setDelegate(delegate);
    settleMainActor();
  }
  FakePeerConnection& connection() { return *factory->connections().back(); }
  // The transform of the local renderer's render view.
  platform::ScaleTransform localTransform() {
    settleMainActor();
    return handler->localVideoRenderer()->renderView()->transform();
  }

  platform::LogCapture capture;
  std::shared_ptr<testsupport::EventLog> log = std::make_shared<testsupport::EventLog>();
  std::shared_ptr<testsupport::RecordingHandlerDelegate> delegate =
      std::make_shared<testsupport::RecordingHandlerDelegate>(log);
  std::shared_ptr<testsupport::FakePeerConnectionFactory> factory =
      std::make_shared<testsupport::FakePeerConnectionFactory>();
  std::shared_ptr<WebRTCHandlerImpl> handler;
};

TEST_F(MediaHandlerWiring, RenderersShowBothTracksHostTheAppViewsAndLetGoAtTearDown) {
  const auto localRenderer = handler->localVideoRenderer();
  const auto remoteRenderer = handler->remoteVideoRenderer();
  ASSERT_TRUE(localRenderer && remoteRenderer);
  const auto localHost = platform::View::make("local host");
  // The host view is attached before any track exists; after the offer, the renderer's view is its
  // only subview.
  runOn(actor(), handler->attachLocalView(localHost));
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  settleMainActor();
  const auto local = handler->localVideoTrack();
  const auto remote = handler->remoteVideoTrack();
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(localRenderer->tracks(), (std::vector<std::shared_ptr<platform::RTCVideoTrack>>{local}));
  EXPECT_EQ(remoteRenderer->tracks(), (std::vector<std::shared_ptr<platform::RTCVideoTrack>>{remote}));
  ASSERT_EQ(localHost->subviews().size(), 1u);
  EXPECT_EQ(localHost->subviews()[0], localRenderer->renderView());
  // The answer looks the remote track up again and does not give the renderer the same track twice.
  runOn(actor(), handler->answerReceived(FakePeerConnection::description(RTCSdpType::answer).sdp()));
  EXPECT_EQ(remoteRenderer->tracks().size(), 1u);

  const auto localView = localRenderer->renderView();
  const auto remoteView = remoteRenderer->renderView();
  // Each renderer counts frames from its own track only.
  deliver(*local);
  deliver(*remote);
  EXPECT_EQ(localView->renderedFrameCount(), 1u);
  EXPECT_EQ(remoteView->renderedFrameCount(), 1u);

  // A direction that stops sending video takes the local track out of the preview only.
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::receiveOnly));
  // The remote renderer keeps its track; only the preview loses the local one.
  EXPECT_TRUE(localRenderer->tracks().empty());
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  EXPECT_EQ(localRenderer->tracks().size(), 1u);

  // A stream the remote party removes leaves the remote renderer.
  auto stream = std::make_shared<platform::RTCMediaStream>("remote");
  stream->addVideoTrack(remote);
  // Passed as a connection callback on the test thread; the removal is done only after the actor
  // has yielded.
  handler->peerConnectionDidRemoveStream(connection(), stream);
  runOn(actor(), testsupport::yieldTimes(20));
  EXPECT_TRUE(remoteRenderer->tracks().empty());
  deliver(*remote);
  // The count stays at 1: frames of the removed track no longer reach the view.
  EXPECT_EQ(remoteView->renderedFrameCount(), 1u);

  // After tear-down the local view gets no frames, the host loses its subview, and the handler no
  // longer holds renderers or a capture controller.
  runOn(actor(), handler->terminateStreaming());
  settleMainActor();
  deliver(*local);
  EXPECT_EQ(localView->renderedFrameCount(), 1u);
  EXPECT_TRUE(localHost->subviews().empty());
  EXPECT_FALSE(handler->localVideoRenderer());
  EXPECT_FALSE(handler->remoteVideoRenderer());
  EXPECT_FALSE(handler->captureController());
}

TEST_F(MediaHandlerWiring, AHandlerMadeInTheBackgroundMakesItsRenderersOnceOnBecomingActive) {
  // Ends the fixture's handler before a new one is made while the application is in the
  // background.
  runOn(actor(), handler->terminateStreaming());
  platform::Application::shared().setApplicationState(platform::ApplicationState::background);
  make();
  // Creation in the background defers the renderers: the flag is set and none exist yet.
  EXPECT_TRUE(handler->renderersNeedInit());
  EXPECT_FALSE(handler->localVideoRenderer());
  auto& center = platform::NotificationCenter::defaultCenter();
  // The renderers exist right after the post returns. A second post keeps the same local renderer,
  // so they are made only once.
  center.post(platform::Notification{kApplicationDidBecomeActiveNotification, {}});
  const auto local = handler->localVideoRenderer();
  ASSERT_TRUE(local && handler->remoteVideoRenderer());
  center.post(platform::Notification{kApplicationDidBecomeActiveNotification, {}});
  EXPECT_EQ(handler->localVideoRenderer(), local);
}

TEST_F(MediaHandlerWiring, TheCaptureControllerFollowsTheCameraTheSettingsAndTheMirroring) {
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  const auto controller = handler->captureController();
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->capturer());
  // 640x480 at 15 frames per second reaches the controller as its resolution and its frame limit.
  handler->updateCaptureSettings(*ZIVVideoCaptureSettingFactory::captureSettingWithResolution(
      ZIVVideoCapture::resolution640x480, 15));
  EXPECT_EQ(controller->videoResolution(), ZIVVideoCapture::resolution640x480);
  EXPECT_EQ(controller->kFramerateLimit(), 15);

  // Mirroring flips x by -1 and leaves y as it is.
  const platform::ScaleTransform mirrored{-1, 1};
  const platform::ScaleTransform plain{1, 1};
  using P = platform::CaptureDevicePosition;
  // Mirroring applies to the front camera only. The back camera shows plain even with mirroring
  // on, and going back to the front camera restores the flip.
  runOn(actor(), handler->setPreviewMirrored(true));
  EXPECT_EQ(localTransform(), mirrored);
  runOn(actor(), handler->setCamera(P::back));
  EXPECT_EQ(localTransform(), plain);
  EXPECT_EQ(controller->cameraPosition(), P::back);
  runOn(actor(), handler->setCamera(P::front));
  EXPECT_EQ(localTransform(), mirrored);
  EXPECT_EQ(controller->cameraPosition(), P::front);
  runOn(actor(), handler->setPreviewMirrored(false));
  EXPECT_EQ(localTransform(), plain);
}

TEST_F(MediaHandlerWiring, BufferViewsGivenBeforeTheTracksAreAttachedWhenTheTracksComeAndReplacedOnesLetGo) {
  // replacedPreview is queued first and then superseded by preview, so one view of each kind waits
  // in the queues.
  const auto replacedPreview = PreviewBufferView::make();
  const auto preview = PreviewBufferView::make();
  const auto sample = SampleBufferView::make({0, 0, 40, 30});
  runOn(actor(), handler->localBufferView(replacedPreview));
  handler->setPreviewBufferView(preview);
  runOn(actor(), handler->localBufferView(preview));
  handler->setSampleBufferView(sample);
  runOn(actor(), handler->remoteBufferView(sample));
  EXPECT_EQ(handler->queuedPreviewViews(), 1u);  // the replaced view left the queue
  EXPECT_EQ(handler->queuedSampleViews(), 1u);

  // The offer creates the tracks, and attaching the queued views empties both queues.
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  EXPECT_EQ(handler->queuedPreviewViews(), 0u);
  EXPECT_EQ(handler->queuedSampleViews(), 0u);
  // The preview renderer is on the local track (attaching it draws nothing: it draws camera frames).
  EXPECT_TRUE(isRendererOf(*handler->localVideoTrack(), preview->renderer()));
  EXPECT_FALSE(isRendererOf(*handler->localVideoTrack(), replacedPreview->renderer()));
  deliver(*handler->remoteVideoTrack());
  EXPECT_EQ(sample->renderer()->renderedFrameCount(), 1u);
  settleMainActor();  // the view's bounds are recorded; the next frame is drawn
  deliver(*handler->remoteVideoTrack());
  settleMainActor();
  settleMainActor();
  const auto drawing = sample->renderer()->bufferMetalView();
  ASSERT_TRUE(drawing && drawing->processedImage());
  // The shared processors are kept so the test can show that removal replaces them.
  const auto accelerate = QORAccelerateProcessor::shared();
  const auto vision = QORVisionProcessor::shared();

  // Removed views stop rendering; the preview stops its capture session. The remote view's
  // drawing view lets go of its picture and the shared image processors are made anew.
  const auto session = preview->renderer()->captureSession();
  // The capture session is started by hand so its stop on removal can be seen.
  session->startRunning();
  runOn(actor(), handler->removeLocalBufferView());
  runOn(actor(), handler->removeRemoteBufferView());
  EXPECT_FALSE(drawing->processedImage());
  EXPECT_NE(QORAccelerateProcessor::shared(), accelerate);
  EXPECT_NE(QORVisionProcessor::shared(), vision);
  // A frame delivered after removal leaves the count at 2, the two frames delivered before.
  deliver(*handler->remoteVideoTrack());
  EXPECT_FALSE(isRendererOf(*handler->localVideoTrack(), preview->renderer()));
  EXPECT_EQ(sample->renderer()->renderedFrameCount(), 2u);
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(handler->previewBufferView());
  EXPECT_FALSE(handler->sampleBufferView());

  // With the tracks there, a new view is attached at once.
  const auto later = SampleBufferView::make();
  runOn(actor(), handler->remoteBufferView(later));
  EXPECT_EQ(handler->queuedSampleViews(), 0u);
  deliver(*handler->remoteVideoTrack());
  EXPECT_EQ(later->renderer()->renderedFrameCount(), 1u);
}

TEST_F(MediaHandlerWiring, TheSpeakerphoneSettingIsRefreshedAfterEachDescriptionIsSet) {
  // Refreshes are counted across three handlers: offer plus answer gives 2, a refused remote offer
  // adds none, and a successful answer adds 2 more, for 4 in all.
  const auto manager = std::make_shared<CountingAudioDeviceManager>();
  handler->setAudioDeviceManager(manager);
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::none));
  EXPECT_EQ(manager->refreshes.load(), 1);  // the local offer
  runOn(actor(), handler->answerReceived(FakePeerConnection::description(RTCSdpType::answer).sdp()));
  EXPECT_EQ(manager->refreshes.load(), 2);  // the remote answer

  runOn(actor(), handler->terminateStreaming());
  make();
  handler->setAudioDeviceManager(manager);
  // The remote offer is refused, so neither the remote nor the local description gets set.
  connection().script(FakePeerConnection::Operation::setRemote, {std::nullopt, "refused"});
  const std::string offer = FakePeerConnection::description(RTCSdpType::offer).sdp();
  EXPECT_ANY_THROW(runOn(actor(), handler->retrieveSDPAnswer(offer, D::sendAndReceive, D::none)));
  EXPECT_EQ(manager->refreshes.load(), 2);  // nothing for a description that was not set
  runOn(actor(), handler->terminateStreaming());
  make();
  handler->setAudioDeviceManager(manager);
  runOn(actor(), handler->retrieveSDPAnswer(offer, D::sendAndReceive, D::none));
  EXPECT_EQ(manager->refreshes.load(), 4);  // the remote offer and the local answer
}

// Only the video switch pauses the preview: muting audio keeps it drawing, disabling local video
// pauses it, and enabling video resumes it.
TEST_F(MediaHandlerWiring, OnlyTheVideoSenderTracksPauseThePreview) {
  const auto preview = PreviewBufferView::make();
  handler->setPreviewBufferView(preview);
  runOn(actor(), handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  EXPECT_TRUE(runOn(actor(), handler->setAudioTracksEnabled(false)));
  EXPECT_TRUE(runOn(actor(), handler->setLocalVideoEnabled(true)));
  // The pause flag is set on the main actor, hence a settle before each read.
  settleMainActor();
  EXPECT_FALSE(preview->renderer()->pauseMetalRendering());  // muted audio leaves the preview drawing
  EXPECT_TRUE(runOn(actor(), handler->setLocalVideoEnabled(false)));
  settleMainActor();
  EXPECT_TRUE(preview->renderer()->pauseMetalRendering());
  EXPECT_TRUE(runOn(actor(), handler->setLocalVideoEnabled(true)));
  settleMainActor();
  EXPECT_FALSE(preview->renderer()->pauseMetalRendering());
}

}  // namespace
}  // namespace KorveliOS
