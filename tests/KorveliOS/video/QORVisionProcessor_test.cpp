/*
 * Tests the vision processor's buffer helpers and its background replacement. makePixelBuffer
 * gives zeroed BGRA buffers with a single IOSurface attribute entry, renderToPixelBuffer copies a
 * CI image into a new buffer, and makeSampleBuffer wraps a buffer with only a presentation time.
 * replaceBackground asks the segmenter installed by ScopedSegmenter for a person mask, keeps the
 * frame's pixels inside the mask, and fills the rest from the background stretched to the frame's
 * size. Segmentation errors and empty results throw, while a background that cannot be copied
 * gives no result.
 */
#include "video/QORVisionProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/ZIVClientErrors.h"
#include "support/FixedMaskSegmenter.h"
#include "support/TestSupport.h"
#include "video/BufferMetalView.h"

namespace KorveliOS {
namespace {

class PixelBufferOperations : public ::testing::Test {
 protected:
  std::shared_ptr<platform::CIContext> context = makeRenderContext("test");
  QORVisionProcessor processor;
};

TEST_F(PixelBufferOperations, MadeBuffersAreBGRAWithTheOneEntryAttributes) {
  const platform::PixelBufferAttributes expected{
      {"IOSurfaceProperties",
       {{"CGImageCompatibility", true},
        {"CGBitmapContextCompatibility", true},
        {"MetalCompatibility", true},
        {"DisplayImmediately", true}}}};
  // pixelAttributes holds one key whose value is the four compatibility flags.
  EXPECT_EQ(processor.pixelAttributes(), expected);

  const auto made = processor.makePixelBuffer(7, 3, *context);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->width, 7);
  EXPECT_EQ(made->height, 3);
  EXPECT_EQ(made->pixelFormat, platform::kCVPixelFormatType_32BGRA);
  EXPECT_EQ(made->attributes, expected);
  // A new 7x3 buffer is 7 * 3 * 4 = 84 zero bytes.
  EXPECT_EQ(made->bgra, std::vector<std::uint8_t>(7 * 3 * 4, 0));

  // A picture of 5x2 at fractional extent is copied into a buffer of its whole size.
  auto source = processor.makePixelBuffer(5, 2, *context);
  // Fills bytes 0 to 39 in order, so any reordering or change of stride in the copy would show.
  for (std::size_t i = 0; i < source->bgra.size(); ++i) source->bgra[i] = static_cast<std::uint8_t>(i);
  const auto rendered = processor.renderToPixelBuffer(*platform::CIImage::make(source), *context);
  ASSERT_TRUE(rendered);
  // The result is a new buffer, not the source handed back.
  EXPECT_NE(rendered, source);
  EXPECT_EQ(rendered->width, 5);
  EXPECT_EQ(rendered->height, 2);
  EXPECT_EQ(rendered->bgra, source->bgra);
  EXPECT_EQ(rendered->attributes, expected);
}

TEST_F(PixelBufferOperations, BuffersThatCannotBeMadeAreNone) {
  // A zero or negative side gives no buffer rather than an exception. Rendering an image of an
  // empty buffer and wrapping a null buffer also give nothing.
  EXPECT_FALSE(processor.makePixelBuffer(0, 10, *context));
  EXPECT_FALSE(processor.makePixelBuffer(10, -1, *context));
  EXPECT_FALSE(processor.renderToPixelBuffer(*platform::CIImage::make(std::make_shared<platform::PixelBuffer>()), *context));
  EXPECT_FALSE(processor.makeSampleBuffer(nullptr, platform::CMTime::make(1, 1000)));
}

TEST_F(PixelBufferOperations, SampleBuffersCarryThePictureAndItsPresentationTimeOnly) {
  const auto picture = processor.makePixelBuffer(4, 2, *context);
  // 1.5 s expressed in nanoseconds. The duration and decode time of the sample must stay invalid.
  const platform::CMTime time = platform::CMTime::make(1'500'000'000, 1'000'000'000);
  const auto sample = processor.makeSampleBuffer(picture, time);
  ASSERT_TRUE(sample);
  EXPECT_EQ(platform::CMSampleBufferGetImageBuffer(*sample), picture);
  EXPECT_EQ(sample->timing.presentationTimeStamp, time);
  EXPECT_FALSE(sample->timing.duration.valid);
  EXPECT_FALSE(sample->timing.decodeTimeStamp.valid);
  EXPECT_TRUE(sample->dataReady);
  ASSERT_TRUE(sample->formatDescription);
  // The format description repeats the buffer's pixel format and its 4x2 size.
  EXPECT_EQ(*sample->formatDescription, (platform::CMVideoFormatDescription{platform::kCVPixelFormatType_32BGRA, 4, 2}));
}

// A frame of 640 x 480 whose every pixel differs from its neighbours, and a background of
// 1280 x 720 in eight blocks (four across, two down) of distinct colours.
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

std::uint32_t frameColour(int x, int y) {
  // x and y are multiplied by different constants and combined with XOR. Moving one step in x or y
  // changes the low 24 bits, so neighbouring pixels always differ and a pixel taken from the wrong
  // place is caught. Alpha is forced to 0xff.
  const std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
  return 0xff000000u | (h & 0x00ffffffu);
}

// Bits 16 to 23 grow by 0x30 per column and bits 0 to 7 by 0x70 per row, so the eight blocks
// differ. Column 0, row 0 gives 0xff300070.
std::uint32_t blockColour(int column, int row) { return 0xff000000u | (0x30u * (column + 1)) << 16 | (0x70u * (row + 1)); }

using testsupport::pixelAt;

// Frame and background differ in size, so replaceBackground must scale the background by 1280/640
// = 2 across and 720/480 = 1.5 down.
class BackgroundReplacement : public PixelBufferOperations {
 protected:
  std::shared_ptr<platform::PixelBuffer> frame = testsupport::pixelsOf(kFrameWidth, kFrameHeight, frameColour);
  std::shared_ptr<platform::PixelBuffer> background =
      testsupport::pixelsOf(1280, 720, [](int x, int y) { return blockColour(x / 320, y / 360); });
};

TEST_F(BackgroundReplacement, ThePersonComesFromTheFrameAndTheRestFromTheStretchedBackground) {
  struct Case {
    int maskWidth, maskHeight;
    double margin;  // how far from the ellipse's edge, in its normalised radius, pixels are checked
  };
  // A mask of the frame's own size, and one of another shape that is stretched (its edge blurs).
  for (const Case c : {Case{kFrameWidth, kFrameHeight, 0.0}, Case{256, 256, 0.1}}) {
    SCOPED_TRACE(::testing::Message() << "mask " << c.maskWidth << "x" << c.maskHeight);
    const auto segmenter = std::make_shared<testsupport::FixedMaskSegmenter>(
        c.maskWidth, c.maskHeight,
        [&](int x, int y) { return testsupport::insideCentredEllipse(c.maskWidth, c.maskHeight, x, y); });
    const testsupport::ScopedSegmenter use(segmenter);
    const auto replaced = processor.replaceBackground(frame, background, *context);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->pixelBuffer);
    ASSERT_TRUE(replaced->image);
    const auto& out = *replaced->pixelBuffer;
    ASSERT_EQ(out.width, kFrameWidth);
    ASSERT_EQ(out.height, kFrameHeight);
    // One replacement must call the segmenter exactly once.
    EXPECT_EQ(segmenter->calls.load(), 1);
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < kFrameHeight; ++y) {
      for (int x = 0; x < kFrameWidth; ++x) {
        // The test takes the ellipse's radii as a quarter of the frame's sides, 160 by 120, so a
        // radius of 1 is the ellipse's edge.
        const double dx = (x + 0.5 - kFrameWidth / 2.0) / (kFrameWidth / 4.0);
        const double dy = (y + 0.5 - kFrameHeight / 2.0) / (kFrameHeight / 4.0);
        const double radius = std::sqrt(dx * dx + dy * dy);
        // The background's point behind this pixel, 2 across and 1.5 down per pixel: away from
        // the blocks' edges its colour is the block's.
        const double bx = (x + 0.5) * 2.0;
        const double by = (y + 0.5) * 1.5;
        // Pixels whose background point lies within 2 of a block boundary are skipped. For
        // example, x = 159 gives bx = 319, and fmod(321, 320) = 1 < 4, so that pixel is skipped.
        const bool nearBlockEdge = std::fmod(bx + 2, 320) < 4 || std::fmod(by + 2, 360) < 4;
        if (radius <= 1.0 - c.margin) {
          ++inside;
          ASSERT_EQ(pixelAt(out, x, y), frameColour(x, y)) << x << "," << y;
        } else if (radius > 1.0 + c.margin && !nearBlockEdge) {
          ++outside;
          ASSERT_EQ(pixelAt(out, x, y), blockColour(static_cast<int>(bx) / 320, static_cast<int>(by) / 360))
              << x << "," << y;
        }
      }
    }
    // Enough pixels must have been checked: more than an eighth (38400) inside, and more than half
    // outside. The ellipse's area is about 60300 pixels.
    EXPECT_GT(inside, kFrameWidth * kFrameHeight / 8);
    EXPECT_GT(outside, kFrameWidth * kFrameHeight / 2);
  }
}

TEST_F(BackgroundReplacement, FailuresOfTheSegmentationReachTheCaller) {
  const auto segmenter =
      std::make_shared<testsupport::FixedMaskSegmenter>(8, 8, [](int, int) { return std::uint8_t{255}; });
  const testsupport::ScopedSegmenter use(segmenter);

  // The segmenter's own error, unchanged.
  segmenter->failing = true;
  // The segmenter's std::runtime_error must come through unchanged. The ZIVClientError catch comes
  // first, so a wrapped error is reported as a failure instead of matching.
  try {
    processor.replaceBackground(frame, background, *context);
    ADD_FAILURE() << "a failed segmentation replaced the background";
  } catch (const ZIVClientError& error) {
    ADD_FAILURE() << "the segmentation's error was replaced by " << error.what();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "segmentation failed");
  }

  // No observation.
  segmenter->failing = false;
  // An empty segmentation result becomes cannotProcessBackgroundImage, with its message text.
  segmenter->empty = true;
  try {
    processor.replaceBackground(frame, background, *context);
    ADD_FAILURE() << "a segmentation without result replaced the background";
  } catch (const ZIVClientError& error) {
    EXPECT_EQ(error.code(), ZIVClientErrors::cannotProcessBackgroundImage);
    EXPECT_EQ(std::string(error.what()), "There is a problem processing the virtual background image");
  }

  // An input that cannot be copied gives no result at all.
  segmenter->empty = false;
  // A background buffer without pixels gives an empty result, not an exception. The good
  // background afterwards still works.
  EXPECT_FALSE(processor.replaceBackground(frame, std::make_shared<platform::PixelBuffer>(), *context));
  EXPECT_TRUE(processor.replaceBackground(frame, background, *context));
}

}  // namespace
}  // namespace KorveliOS
