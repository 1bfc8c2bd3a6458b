#include "video/PreviewBufferView.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <KorveliOS/SizeOrder.h>
#include <platform/Device.h>
#include <platform/Layer.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/SerialExecutor.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>
#include <platform/webrtc/RTCCVPixelBuffer.h>

#include "media/ZIVCaptureController.h"
#include "runtime/ZIVClientErrors.h"
#include "support/FixedMaskSegmenter.h"
#include "support/TestSupport.h"
#include "video/QORBlurProccessor.h"
#include "video/QORVisionProcessor.h"

namespace KorveliOS {
namespace {

using namespace std::chrono_literals;
using platform::CaptureVideoOrientation;
using platform::DeviceOrientation;
using platform::UserInterfaceIdiom;
using testsupport::runOn;

// Colours as pixelAt() reads them: byte i of a pixel (B, G, R, A) is bits 8i to 8i + 7.
constexpr std::uint32_t kRed = 0xffff0000;
constexpr std::uint32_t kBlue = 0xff0000ff;

using testsupport::settleMainActor;

using testsupport::pixelAt;

// A camera frame of `width` x `height`: its left quarter `left`, the rest `right`.
std::shared_ptr<platform::SampleBuffer> cameraFrame(int width, int height, std::uint32_t left, std::uint32_t right,
                                                    std::int64_t time = 7) {
  auto frame = std::make_shared<platform::SampleBuffer>();
  frame->imageBuffer = testsupport::pixelsOf(width, height, [&](int x, int) { return x < width / 4 ? left : right; });
  frame->timing.presentationTimeStamp = platform::CMTime::make(time, 30);
  return frame;
}

// Stands for the local video source: keeps the pixel buffers of the frames captured into it.
class RecordingSource final : public platform::RTCVideoCapturerDelegate {
 public:
  void capturerDidCaptureVideoFrame(platform::RTCVideoCapturer&, const platform::RTCVideoFrame& frame) override {
    const auto buffer = std::dynamic_pointer_cast<const platform::RTCCVPixelBuffer>(frame.buffer());
    std::lock_guard lock(mutex);
    frames.push_back(buffer ? buffer->pixelBuffer() : nullptr);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<const platform::PixelBuffer>> frames;
};

class PreviewRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    view = PreviewBufferView::make(platform::Rect{0, 0, 200, 400});
    renderer = view->renderer();
    controller->setQorCapturer(qorCapturer);
    renderer->setDelegate(controller);
    settleMainActor();
  }
  void TearDown() override { platform::Device::current().reset(); }

  // Delivers `frame` as the camera does and lets the drawing run.
  void deliver(const std::shared_ptr<platform::SampleBuffer>& frame) {
    renderer->captureOutput(output, *frame, connection);
    settleMainActor();
  }
  // The picture the drawing view's surface shows last; none before the first.
  std::shared_ptr<const platform::MTLTexture> shown() const {
    return renderer->bufferMetalView()->metalView()->presentedTexture();
  }
  std::uint64_t drawnCount() const { return renderer->bufferMetalView()->metalView()->presentedCount(); }

  platform::LogCapture log;
  platform::CaptureVideoDataOutput output;
  platform::CaptureConnection connection;
  // The capturer delegate: a capture controller whose camera frame capturer feeds `source`.
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  std::shared_ptr<QORCapturer> qorCapturer = std::make_shared<QORCapturer>(source);
  std::shared_ptr<ZIVCaptureController> controller = ZIVCaptureController::make(nullptr);
  std::shared_ptr<PreviewBufferView> view;
  std::shared_ptr<PreviewBufferRenderer> renderer;
};

TEST_F(PreviewRenderer, SetUpConfiguresTheSessionTheLayerShows) {
  const auto layer = std::dynamic_pointer_cast<platform::CaptureVideoPreviewLayer>(view->layer());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->session(), renderer->captureSession());
  EXPECT_EQ(renderer->session(), renderer->captureSession());
  EXPECT_EQ(renderer->captureSession()->sessionPreset(), platform::CaptureSessionPreset::high);
  ASSERT_TRUE(renderer->ciContext());
  EXPECT_EQ(renderer->ciContext()->name(), "preview-buffer-view-queue");
  EXPECT_FALSE(renderer->ciContext()->cacheIntermediates());
  ASSERT_TRUE(renderer->bufferMetalView());
  EXPECT_EQ(renderer->bufferMetalView()->view(), view);
  EXPECT_EQ(renderer->videoQueue().label(), "video");

  // Without its view the renderer has no preview layer to read a session from.
  view.reset();
  try {
    renderer->configureSession();
    ADD_FAILURE() << "configured without a preview layer";
  } catch (const ZIVClientError& error) {
    EXPECT_EQ(error.code(), ZIVClientErrors::captureSessionIsNil);
  }
  EXPECT_FALSE(renderer->session());
}

TEST_F(PreviewRenderer, AFrameIsStretchedToTheViewAndTheFullSizeCopyGoesToTheCapturer) {
  const auto frame = cameraFrame(1280, 720, kRed, kBlue);
  deliver(frame);  // records the bounds: until then they are empty and the scaling fails
  deliver(frame);
  const auto picture = shown();
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 200);
  ASSERT_EQ(picture->height(), 400);
  // Stretched, neither cut nor centred: the left quarter fills the view's left quarter from top
  // to bottom.
  for (const int y : {0, 200, 399}) {
    EXPECT_EQ(pixelAt(picture->pixels(), 0, y), kRed) << y;
    EXPECT_EQ(pixelAt(picture->pixels(), 45, y), kRed) << y;
    EXPECT_EQ(pixelAt(picture->pixels(), 55, y), kBlue) << y;
    EXPECT_EQ(pixelAt(picture->pixels(), 199, y), kBlue) << y;
  }
  // The video source gets a full-size copy of the frame through the capture controller.
  ASSERT_FALSE(source->frames.empty());
  const auto& handed = *source->frames.back();
  EXPECT_NE(&handed, frame->imageBuffer.get());
  EXPECT_EQ(handed.width, 1280);
  EXPECT_EQ(handed.bgra, frame->imageBuffer->bgra);
  EXPECT_EQ(qorCapturer->captureSession(), renderer->captureSession());
}

TEST_F(PreviewRenderer, WhilePausedBlankFramesOfTheCameraFramesSizeAreDrawnAndHandedOn) {
  deliver(cameraFrame(640, 480, kRed, kBlue));
  renderer->setPauseMetalRendering(true);
  const auto before = drawnCount();
  source->frames.clear();
  deliver(cameraFrame(640, 480, kRed, kBlue));
  EXPECT_EQ(drawnCount(), before + 1);
  const auto picture = shown();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 200);
  EXPECT_EQ(picture->height(), 400);
  for (const int x : {0, 150}) EXPECT_EQ(pixelAt(picture->pixels(), x, 100), 0u);
  ASSERT_EQ(source->frames.size(), 1u);
  const auto& blank = *source->frames[0];
  EXPECT_EQ(blank.width, 640);
  EXPECT_EQ(blank.height, 480);
  EXPECT_EQ(blank.bgra, std::vector<std::uint8_t>(640 * 480 * 4, 0));
}

TEST_F(PreviewRenderer, AFrameBeforeTheSetUpHasRunIsDroppedSilently) {
  log.clear();
  // The main actor is kept busy while a view is made and fed elsewhere: its set-up waits.
  std::promise<void> busy;
  std::promise<void> release;
  asio::post(platform::MainActor::shared().executor(), [&busy, done = release.get_future()]() mutable {
    busy.set_value();
    done.wait();
  });
  busy.get_future().wait();
  const auto early = PreviewBufferView::make(platform::Rect{0, 0, 200, 400});
  early->renderer()->setDelegate(controller);
  EXPECT_FALSE(early->renderer()->ciContext());
  early->renderer()->captureOutput(output, *cameraFrame(64, 48, kRed, kBlue), connection);
  release.set_value();
  settleMainActor();

  ASSERT_TRUE(early->renderer()->bufferMetalView());
  EXPECT_EQ(early->renderer()->bufferMetalView()->metalView()->presentedCount(), 0u);
  EXPECT_TRUE(source->frames.empty());
  EXPECT_TRUE(log.entries("PreviewBufferView").empty());
}

TEST_F(PreviewRenderer, OnATooOldSystemTheLineIsWrittenOnceAndNothingIsDrawn) {
  const std::string line =
      "This is not allowed on your operating system. Please use previewView located on the phone object instead.";
  struct Case {
    int majorVersion;
    bool draws;
  };
  for (const Case c : {Case{14, false}, Case{15, true}, Case{platform::kNewestOperatingSystemMajorVersion, true}}) {
    SCOPED_TRACE(c.majorVersion);
    log.clear();
    source->frames.clear();
    platform::Device::current().setOperatingSystemMajorVersion(c.majorVersion);
    const auto before = drawnCount();
    for (int frame = 0; frame < 3; ++frame) deliver(cameraFrame(64, 48, kRed, kBlue));
    EXPECT_EQ(log.messages(platform::LogLevel::critical, "PreviewBufferView"),
              c.draws ? std::vector<std::string>{} : std::vector<std::string>{line});
    EXPECT_EQ(drawnCount() > before, c.draws);
    EXPECT_EQ(source->frames.empty(), !c.draws);
  }
}

TEST(PreviewOrientation, TheConnectionFollowsTheDeviceAndThePictureIsAlwaysUp) {
  constexpr auto kept = CaptureVideoOrientation::landscapeLeft;  // what the connection had before
  struct Case {
    std::int64_t deviceOrientation;
    UserInterfaceIdiom idiom;
    CaptureVideoOrientation expected;
  };
  const Case cases[] = {
      {1, UserInterfaceIdiom::phone, CaptureVideoOrientation::portrait},
      {2, UserInterfaceIdiom::phone, CaptureVideoOrientation::portraitUpsideDown},
      {3, UserInterfaceIdiom::phone, CaptureVideoOrientation::landscapeRight},
      {4, UserInterfaceIdiom::pad, CaptureVideoOrientation::landscapeLeft},
      {0, UserInterfaceIdiom::pad, CaptureVideoOrientation::landscapeRight},
      {0, UserInterfaceIdiom::phone, CaptureVideoOrientation::portrait},
      {0, UserInterfaceIdiom::tv, kept},
      {5, UserInterfaceIdiom::phone, kept},  // face up
      {6, UserInterfaceIdiom::pad, kept},    // face down
      {42, UserInterfaceIdiom::phone, kept},
  };
  auto& device = platform::Device::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.deviceOrientation << " idiom " << static_cast<int>(c.idiom));
    device.setOrientationValue(c.deviceOrientation);
    device.setUserInterfaceIdiom(c.idiom);
    platform::CaptureConnection connection;
    connection.videoOrientation = kept;
    EXPECT_EQ(PreviewBufferRenderer::applyOrientation(connection), ImageOrientation::up);
    EXPECT_EQ(connection.videoOrientation, c.expected);
  }
  device.reset();
  EXPECT_EQ(device.orientation(), DeviceOrientation::unknown);
}

TEST_F(PreviewRenderer, ABackgroundImageBecomesPixels720HighKeepingTheRatioOfItsLongerSide) {
  struct Case {
    int width, height;
    int expectedWidth, expectedHeight;
  };
  for (const Case c : {Case{1280, 720, 1280, 720}, Case{1024, 768, 960, 720}, Case{720, 1280, 1280, 720},
                       Case{640, 360, 1280, 720}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const auto image = platform::Image::make(c.width, c.height, kBlue);
    runOn(platform::MainActor::shared().executor(), renderer->feedBackgroundImage(image, VirtualBackgroundMode::image));
    const auto pixels = renderer->backgroundPixels();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, c.expectedWidth);
    EXPECT_EQ(pixels->height, c.expectedHeight);
    EXPECT_EQ(pixels->pixelFormat, platform::kCVPixelFormatType_32BGRA);
    EXPECT_EQ(pixelAt(*pixels, pixels->width / 2, pixels->height / 2), kBlue);
  }
}

TEST_F(PreviewRenderer, StopPreviewStopsTheSessionWaitingBoundedForItToRun) {
  platform::SerialExecutor caller("caller");
  const auto clock = std::make_shared<platform::ManualTimeSource>();
  const platform::ScopedTimeSource useClock(clock);
  const auto session = renderer->captureSession();
  deliver(cameraFrame(64, 48, kRed, kBlue));
  deliver(cameraFrame(64, 48, kRed, kBlue));
  ASSERT_TRUE(renderer->bufferMetalView()->processedImage());
  const auto processor = QORVisionProcessor::shared();
  const auto blurProcessor = QORBlurProccessor::shared();

  // Stops in a task of its own; `stopped` turns true when it has finished.
  std::atomic<bool> stopped{false};
  const auto stop = [&] {
    stopped = false;
    platform::startTask(caller.executor(),
                        [](std::shared_ptr<PreviewBufferRenderer> target, std::atomic<bool>& done) -> asio::awaitable<void> {
                          co_await target->stopPreview();
                          done = true;
                        }(renderer, stopped),
                        platform::Logger("test"));
  };

  // A running session is stopped at once.
  session->startRunning();
  stop();
  ASSERT_TRUE(testsupport::waitUntil([&] { return stopped.load(); }));
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(session->commits(), 1);
  EXPECT_EQ(renderer->session(), session);  // read again from the preview layer
  EXPECT_FALSE(renderer->bufferMetalView()->processedImage());
  EXPECT_NE(QORVisionProcessor::shared(), processor);
  EXPECT_NE(QORBlurProccessor::shared(), blurProcessor);

  // A session that does not run is waited for for the whole limit on the kit's clock, then
  // stopped all the same.
  stop();
  const auto sleeping = [&] { return testsupport::waitUntil([&] { return clock->sleepers() > 0; }); };
  ASSERT_TRUE(sleeping());
  clock->advance(kStopPreviewRunningWait - 10ms);
  ASSERT_TRUE(sleeping());
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(session->commits(), 1);
  clock->advance(20ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return stopped.load(); }));
  EXPECT_EQ(session->commits(), 2);

  // The renderer stays usable.
  const auto before = drawnCount();
  deliver(cameraFrame(64, 48, kRed, kBlue));
  EXPECT_EQ(drawnCount(), before + 1);
}

// The person: an ellipse in the middle of the picture, as the segmenter finds it.
class PreviewWithBackground : public PreviewRenderer {
 protected:
  std::shared_ptr<testsupport::FixedMaskSegmenter> segmenter = std::make_shared<testsupport::FixedMaskSegmenter>(
      256, 256, [](int x, int y) { return testsupport::insideCentredEllipse(256, 256, x, y); });
  testsupport::ScopedSegmenter useSegmenter{segmenter};

  void feed(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode) {
    runOn(platform::MainActor::shared().executor(), renderer->feedBackgroundImage(std::move(image), mode));
  }
  // What the view shows in its middle (the person) and in its corner (the background); and the
  // same of the last frame handed to the video source.
  std::pair<std::uint32_t, std::uint32_t> shownMiddleAndCorner() const {
    const auto picture = shown();
    if (!picture) return {0, 0};
    return {pixelAt(picture->pixels(), 100, 200), pixelAt(picture->pixels(), 5, 5)};
  }
  std::pair<std::uint32_t, std::uint32_t> sentMiddleAndCorner() const {
    if (source->frames.empty()) return {0, 0};
    const auto& sent = *source->frames.back();
    return {pixelAt(sent, sent.width / 2, sent.height / 2), pixelAt(sent, 5, 5)};
  }
};

TEST_F(PreviewWithBackground, AFedImageShowsBehindThePersonInTheViewAndInTheVideoSent) {
  constexpr std::uint32_t kGreen = 0xff00ff00;
  feed(platform::Image::make(1024, 768, kGreen), VirtualBackgroundMode::image);
  const auto frame = cameraFrame(640, 480, kRed, kRed);
  deliver(frame);
  deliver(frame);
  EXPECT_EQ(shownMiddleAndCorner(), std::make_pair(kRed, kGreen));
  EXPECT_EQ(sentMiddleAndCorner(), std::make_pair(kRed, kGreen));
  EXPECT_EQ(source->frames.back()->width, 640);
  EXPECT_EQ(source->frames.back()->height, 480);

  // Removing the background shows the frame as it is, and asks the segmenter nothing more.
  const int asked = segmenter->calls.load();
  runOn(platform::MainActor::shared().executor(), renderer->removeBackgroundImage());
  deliver(frame);
  EXPECT_EQ(shownMiddleAndCorner(), std::make_pair(kRed, kRed));
  EXPECT_EQ(segmenter->calls.load(), asked);
}

// The background picture is stretched to the frames' size once, not per frame: what shows must
// still follow each newly fed image and each new frame size.
TEST_F(PreviewWithBackground, EachFedImageShowsAtEachFrameSize) {
  constexpr std::uint32_t kGreen = 0xff00ff00;
  struct Step {
    std::uint32_t fed;  // 0: nothing fed before this frame
    int width;
    int height;
  };
  const Step steps[] = {{kGreen, 640, 480}, {0, 640, 480}, {0, 320, 240}, {kBlue, 320, 240}, {0, 640, 480}};
  std::uint32_t background = 0;
  for (const auto& step : steps) {
    if (step.fed != 0) {
      feed(platform::Image::make(1024, 768, step.fed), VirtualBackgroundMode::image);
      background = step.fed;
    }
    deliver(cameraFrame(step.width, step.height, kRed, kRed));
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
    EXPECT_EQ(shownMiddleAndCorner(), std::make_pair(kRed, background));
    EXPECT_EQ(sentMiddleAndCorner(), std::make_pair(kRed, background));
    EXPECT_EQ(source->frames.back()->width, step.width);
    EXPECT_EQ(source->frames.back()->height, step.height);
  }
}

TEST_F(PreviewWithBackground, AFailingSegmentationDropsFramesAndIsLoggedOncePerRunOfFailures) {
  feed(platform::Image::make(1280, 720, kBlue), VirtualBackgroundMode::image);
  deliver(cameraFrame(64, 48, kRed, kRed));  // records the bounds
  const auto failRun = [&](int frames) {
    segmenter->failing = true;
    const auto drawn = drawnCount();
    source->frames.clear();
    for (int i = 0; i < frames; ++i) deliver(cameraFrame(64, 48, kRed, kRed));
    EXPECT_EQ(drawnCount(), drawn);
    EXPECT_TRUE(source->frames.empty());
    segmenter->failing = false;
  };
  log.clear();
  failRun(3);
  deliver(cameraFrame(64, 48, kRed, kRed));
  EXPECT_EQ(shownMiddleAndCorner(), std::make_pair(kRed, kBlue));
  failRun(2);
  EXPECT_EQ(log.messages(platform::LogLevel::error, "PreviewBufferView"),
            (std::vector<std::string>{"segmentation failed", "segmentation failed"}));
}

// Mean and standard deviation of one colour component (0 blue, 1 green, 2 red) over the pixels of
// `picture` outside the centred ellipse (the person) and at least `margin` from the edges.
std::pair<double, double> backgroundStatistics(const platform::PixelBuffer& picture, int component, int margin) {
  double sum = 0;
  double squares = 0;
  int count = 0;
  for (int y = margin; y < picture.height - margin; ++y) {
    for (int x = margin; x < picture.width - margin; ++x) {
      const double dx = (x + 0.5 - picture.width / 2.0) / (picture.width / 4.0);
      const double dy = (y + 0.5 - picture.height / 2.0) / (picture.height / 4.0);
      if (dx * dx + dy * dy < 1.5) continue;
      const double v = picture.bgra[(static_cast<std::size_t>(y) * picture.width + x) * 4 + component];
      sum += v;
      squares += v * v;
      ++count;
    }
  }
  const double mean = sum / count;
  return {mean, std::sqrt(std::max(0.0, squares / count - mean * mean))};
}

// A camera frame of fine noise around a colour: each component of `base` plus or minus up to 60.
std::shared_ptr<platform::SampleBuffer> noisyFrame(int width, int height, std::uint32_t base, unsigned seed) {
  auto frame = std::make_shared<platform::SampleBuffer>();
  std::uint32_t state = seed;
  frame->imageBuffer = testsupport::pixelsOf(width, height, [&](int, int) {
    std::uint32_t colour = 0xff000000u;
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525u + 1013904223u;
      const int v = static_cast<int>(base >> (8 * c) & 0xff) + static_cast<int>(state >> 24) % 121 - 60;
      colour |= static_cast<std::uint32_t>(std::clamp(v, 0, 255)) << (8 * c);
    }
    return colour;
  });
  frame->timing.presentationTimeStamp = platform::CMTime::make(seed, 30);
  return frame;
}

TEST_F(PreviewWithBackground, BlurFlattensEachNewFramesOwnBackgroundAndWinsOverAnEarlierImage) {
  constexpr std::uint32_t kGreen = 0xff00ff00;
  constexpr std::uint32_t kGrey = 0xff808080;
  // An image first, then blur: blur is what shows.
  feed(platform::Image::make(1280, 720, kGreen), VirtualBackgroundMode::image);
  feed(platform::Image::make(1280, 720, kGreen), VirtualBackgroundMode::blur);
  ASSERT_TRUE(renderer->backgroundPixels());

  const auto first = noisyFrame(1280, 720, kGrey, 1);
  deliver(first);
  ASSERT_FALSE(source->frames.empty());
  const auto& sent = *source->frames.back();
  ASSERT_EQ(sent.width, 1280);
  ASSERT_EQ(sent.height, 720);
  for (int component = 0; component < 3; ++component) {
    SCOPED_TRACE(component);
    const auto [frameMean, frameDeviation] = backgroundStatistics(*first->imageBuffer, component, 0);
    const auto [blurredMean, blurredDeviation] = backgroundStatistics(sent, component, 0);
    EXPECT_GT(frameDeviation, 10 * blurredDeviation);
    EXPECT_NEAR(blurredMean, frameMean, 4);  // the frame's own picture, not the green image
  }
  // The person is the frame itself.
  EXPECT_EQ(pixelAt(sent, 640, 360), pixelAt(*first->imageBuffer, 640, 360));

  // The next frame's background is blurred from that frame, not from the first.
  constexpr std::uint32_t kDarkBlue = 0xff202090;
  deliver(noisyFrame(1280, 720, kDarkBlue, 2));
  const auto& second = *source->frames.back();
  EXPECT_NEAR(backgroundStatistics(second, 0, 8).first, 0x90, 6);
  EXPECT_NEAR(backgroundStatistics(second, 2, 8).first, 0x20, 6);
}

TEST(SizeOrder, IsAStrictOrder) {
  using platform::Size;
  const Size sizes[] = {{0, 0}, {1, 2}, {2, 1}, {1, 3}, {2, 2}};
  for (const Size& a : sizes) {
    EXPECT_FALSE(a < a);
    for (const Size& b : sizes) {
      if (a == b) continue;
      EXPECT_NE(a < b, b < a) << a.width << "x" << a.height << " and " << b.width << "x" << b.height;
      for (const Size& c : sizes) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
      }
    }
  }
}

}  // namespace
}  // namespace KorveliOS
