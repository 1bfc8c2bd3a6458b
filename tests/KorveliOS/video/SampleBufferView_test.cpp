/*
 * Tests the remote video view end to end. SampleBufferView::make builds the view and its
 * SampleBufferRenderer, renderFrame is fed frames as a track would, and settleMainActor lets the
 * main-actor work run before the metal view's presented texture is read. Frames are three grey
 * bands, given either as BGRA pixel buffers or as I420, so counting band columns in the middle row
 * shows how a frame was scaled, cropped or centred. Other tests reset the shared processors, use a
 * view without bounds, move output to the display layer for picture in picture, and give frames
 * for which no buffer can be made, which are logged as errors.
 */
#include "video/SampleBufferView.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <platform/CaptureSession.h>
#include <platform/LogCapture.h>
#include <platform/MTKView.h>
#include <platform/MainActor.h>
#include <platform/webrtc/RTCCVPixelBuffer.h>

#include "support/TestSupport.h"
#include "video/BufferMetalView.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"

namespace KorveliOS {
namespace {

using testsupport::runOn;

// Lets the main-actor tasks of a frame run: bounds, display, and the drawing view's two.
using testsupport::settleMainActor;

// Three vertical bands of the same width (the last takes what is left over): dark, mid, light.
constexpr std::array<std::uint8_t, 3> kGrey{0, 128, 255};
constexpr std::array<std::uint8_t, 3> kLuma{16, 126, 235};  // the same greys in video range

// At width 640, x = 214 is the first column of band 1 and x = 427 the first of band 2, giving 214,
// 213 and 213 columns.
int band(int x, int width) { return x * 3 / width; }

std::shared_ptr<const platform::RTCVideoFrameBuffer> pixelBands(int width, int height) {
  return std::make_shared<platform::RTCCVPixelBuffer>(testsupport::pixelsOf(width, height, [width](int x, int) {
    const std::uint32_t grey = kGrey[band(x, width)];
    return 0xff000000u | grey << 16 | grey << 8 | grey;
  }));
}

// Writes luma row by row through strideY and sets both chroma planes to 128, so the picture has no
// colour.
std::shared_ptr<const platform::RTCVideoFrameBuffer> i420Bands(int width, int height) {
  auto buffer = std::make_shared<platform::RTCI420Buffer>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) buffer->dataY()[y * buffer->strideY() + x] = kLuma[band(x, width)];
  }
  const int chroma = buffer->chromaWidth() * buffer->chromaHeight();
  std::fill(buffer->dataU(), buffer->dataU() + chroma, 128);
  std::fill(buffer->dataV(), buffer->dataV() + chroma, 128);
  return buffer;
}

platform::RTCVideoFrame frameOf(std::shared_ptr<const platform::RTCVideoFrameBuffer> buffer, std::int64_t ns = 0) {
  return platform::RTCVideoFrame(std::move(buffer), platform::RTCVideoRotation::rotation0, ns);
}

// The columns of the middle row of a picture: transparent (all four channels zero), dark, mid or
// light.
struct ColumnCounts {
  int transparent = 0;
  std::array<int, 3> bands{};
  int notTransparentBlack = 0;  // pixels without alpha whose colour is not zero
};

// Reads only the middle row. Opaque pixels are binned by their first byte at 64 and 192, so the
// greys 0, 128 and 255 land in different bins.
ColumnCounts countColumns(const platform::PixelBuffer& picture) {
  ColumnCounts counts;
  const int y = picture.height / 2;
  for (int x = 0; x < picture.width; ++x) {
    const auto* pixel = &picture.bgra[(static_cast<std::size_t>(y) * picture.width + x) * 4];
    if (pixel[3] == 0) {
      ++counts.transparent;
      if (pixel[0] || pixel[1] || pixel[2]) ++counts.notTransparentBlack;
    } else {
      ++counts.bands[pixel[0] < 64 ? 0 : pixel[0] < 192 ? 1 : 2];
    }
  }
  return counts;
}

struct RemoteView : ::testing::Test {
  void make(platform::Rect frame) {
    view = SampleBufferView::make(frame);
    renderer = view->renderer();
    settleMainActor();  // the set-up task
    // The renderer must have made its metal view during set-up, or nothing could be read from
    // surface().
    ASSERT_TRUE(renderer->bufferMetalView());
  }
  // Hands the frame over as the track's thread would, and lets its main-actor work run.
  void render(const platform::RTCVideoFrame& frame) {
    renderer->renderFrame(frame);
    settleMainActor();
  }
  // The first frame of a view records its bounds; it may come too early to be drawn.
  void renderMeasured(const platform::RTCVideoFrame& frame) {
    render(frame);
    render(frame);
  }
  const std::shared_ptr<platform::MTKView>& surface() const { return renderer->bufferMetalView()->metalView(); }
  std::vector<std::string> errors() const { return log.messages(platform::LogLevel::error, "SampleBufferRenderer - "); }

  platform::LogCapture log;
  std::shared_ptr<SampleBufferView> view;
  std::shared_ptr<SampleBufferRenderer> renderer;
};

struct Geometry {
  const char* what;
  bool i420;
  int frameWidth, frameHeight;
  double viewWidth, viewHeight;
  int transparent;
  std::array<int, 3> bands;  // columns of each band in the view
};

TEST_F(RemoteView, FramesAreScaledToTheViewHeightKeepingTheirShapeAndCentred) {
  // The frame is scaled so its height matches the view's, and its width follows its aspect. An
  // overflow is cut evenly from both sides, and a shortfall is left transparent. For example,
  // 640x480 in a 400x300 view becomes exactly 400 wide.
  const Geometry cases[] = {
      // 533 x 300, 66.5 cut off on each side.
      {"landscape frame in a landscape view", false, 1280, 720, 400, 300, 0, {111, 178, 111}},
      {"same aspect fills the view", true, 640, 480, 400, 300, 0, {133, 134, 133}},
      {"portrait frame in a portrait view", false, 480, 640, 300, 400, 0, {100, 100, 100}},
      // 225 x 300, 87.5 transparent on each side.
      {"portrait frame in a landscape view", true, 480, 640, 400, 300, 175, {75, 75, 75}},
      // 1066 x 600, 333 cut off on each side.
      {"landscape frame in a tall view", false, 1280, 720, 400, 600, 0, {22, 356, 22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make({0, 0, c.viewWidth, c.viewHeight});
    const auto buffer = c.i420 ? i420Bands(c.frameWidth, c.frameHeight) : pixelBands(c.frameWidth, c.frameHeight);
    renderMeasured(frameOf(buffer));
    const auto shown = surface()->presentedTexture();
    ASSERT_TRUE(shown);
    // The presented texture has the view's size, whatever the frame's size.
    EXPECT_EQ(shown->width(), static_cast<int>(c.viewWidth));
    EXPECT_EQ(shown->height(), static_cast<int>(c.viewHeight));
    const auto counts = countColumns(shown->pixels());
    // Two columns of slack on each count allow for rounding at band and crop edges.
    EXPECT_NEAR(counts.transparent, c.transparent, 2);
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(counts.bands[b], c.bands[b], 2) << "band " << b;
    // Transparent columns must be zero in all four bytes, not just in alpha.
    EXPECT_EQ(counts.notTransparentBlack, 0);
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(RemoteView, FramesAfterTheSharedProcessorsWereDroppedAreConvertedAlike) {
  make({0, 0, 120, 90});
  renderMeasured(frameOf(i420Bands(120, 90)));
  const auto before = countColumns(surface()->presentedTexture()->pixels());
  // What removing another remote view does; the next frame is converted by new instances.
  QORAccelerateProcessor::resetShared();
  QORVisionProcessor::resetShared();
  render(frameOf(i420Bands(120, 90)));
  const auto after = countColumns(surface()->presentedTexture()->pixels());
  EXPECT_EQ(after.bands, before.bands);
  EXPECT_EQ(after.bands, (std::array<int, 3>{40, 40, 40}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(RemoteView, AViewWithoutBoundsDrawsNothing) {
  make({});
  // With zero bounds nothing is presented, yet each of the three frames counts as rendered.
  for (int i = 0; i < 3; ++i) render(frameOf(i420Bands(64, 48)));
  EXPECT_EQ(surface()->presentedCount(), 0u);
  EXPECT_EQ(renderer->renderedFrameCount(), 3u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RemoteView, PictureInPictureMovesFramesToTheDisplayLayerAndBack) {
  make({0, 0, 160, 120});
  const auto controller = platform::PictureInPictureController::make();
  renderer->setPipController(controller);
  // Making the renderer the controller's delegate lets willStart and willStop reach it.
  controller->setDelegate(renderer);
  renderMeasured(frameOf(i420Bands(320, 240), 1));
  const auto drawn = surface()->presentedCount();
  ASSERT_GE(drawn, 1u);
  const auto layer = view->displayLayer();

  // After willStart the next frame goes to the display layer: the surface hides and nothing new is
  // drawn. The sample has the view's size, 160x120, not the frame's 320x240, and its time is the
  // frame's 2.5 s in nanoseconds.
  controller->willStart();
  render(frameOf(i420Bands(320, 240), 2'500'000'000));
  EXPECT_TRUE(surface()->isHidden());
  EXPECT_EQ(surface()->presentedCount(), drawn);
  ASSERT_EQ(layer->enqueuedCount(), 1u);
  const auto sample = layer->enqueuedSampleBuffers().back();
  ASSERT_TRUE(sample->imageBuffer);
  EXPECT_EQ(sample->imageBuffer->width, 160);
  EXPECT_EQ(sample->imageBuffer->height, 120);
  EXPECT_EQ(sample->timing.presentationTimeStamp, platform::CMTime::make(2'500'000'000, 1'000'000'000));
  EXPECT_FALSE(sample->timing.duration.valid);
  EXPECT_FALSE(sample->timing.decodeTimeStamp.valid);

  // willStop shows the surface again; the next frame is drawn once, and the layer receives nothing
  // more.
  controller->willStop();
  render(frameOf(pixelBands(320, 240), 3));
  EXPECT_FALSE(surface()->isHidden());
  EXPECT_EQ(surface()->presentedCount(), drawn + 1);
  EXPECT_EQ(layer->enqueuedCount(), 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RemoteView, FramesOfWhichNoBufferCanBeMadeAreLoggedAndNotShown) {
  struct Case {
    const char* what;
    std::shared_ptr<const platform::RTCVideoFrameBuffer> buffer;
    const char* error;
  };
  // A side one over kCVPixelBufferMaxSide cannot become a pixel buffer, while a pixel-buffer frame
  // without pixels fails at the sample buffer instead. Each logs exactly one error under the
  // renderer's prefix and draws nothing.
  const Case cases[] = {
      {"I420 frame wider than any pixel buffer",
       std::make_shared<platform::RTCI420Buffer>(platform::kCVPixelBufferMaxSide + 1, 2), "pixelBufferCreationError"},
      {"pixel-buffer frame without pixels", std::make_shared<platform::RTCCVPixelBuffer>(nullptr),
       "sampleBufferCreationError"},
  };
  make({0, 0, 160, 120});
  // A good frame first sets the drawn count that failed frames must leave unchanged.
  renderMeasured(frameOf(i420Bands(32, 24)));
  const auto drawn = surface()->presentedCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    render(frameOf(c.buffer));
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(surface()->presentedCount(), drawn);
  }
}

}  // namespace
}  // namespace KorveliOS
