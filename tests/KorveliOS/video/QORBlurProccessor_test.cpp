/*
 * Tests the background blur processor. blur() shrinks a frame to a quarter in each dimension,
 * smooths it, and returns an image plus a BGRA pixel buffer holding the same bytes. The processor
 * keeps the last frame and its blur object, and reuses them only when it is given the identical
 * buffer; a frame too small to shrink fails and clears that kept state. Each convolution mode,
 * called directly through blurredImage, must keep a plain colour and reduce noise. OpenCV
 * statistics over the raw bytes serve as the measure of flattening.
 */
#include "video/QORBlurProccessor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <platform/CGImage.h>

#include "support/TestSupport.h"
#include "runtime/ZIVClientErrors.h"
#include "video/BufferMetalView.h"

namespace KorveliOS {
namespace {

using Modes = QORBlurProccessor::ConvolutionModes;

// Wraps the bytes without copying, so the Mat is valid only while the owning buffer lives. No step
// is given, so rows are taken as tightly packed, width * 4 bytes each. The const_cast is needed by
// the Mat constructor; the tests only read through these Mats.
cv::Mat matOf(const std::uint8_t* bgra, int width, int height) {
  return cv::Mat(height, width, CV_8UC4, const_cast<std::uint8_t*>(bgra));
}

// Mean and standard deviation of blue, green and red over the whole picture.
struct Spread {
  double mean;
  double deviation;
};

// Averages the statistics of channels 0 to 2, so alpha does not count. For the 1280x720
// checkerboard, half the squares are black and half white, giving a mean and a deviation of about
// 127.5.
Spread spreadOf(const cv::Mat& picture) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(picture, mean, deviation);
  return {(mean[0] + mean[1] + mean[2]) / 3, (deviation[0] + deviation[1] + deviation[2]) / 3};
}

// Black and white squares of 16 pixels: the quarter-size copy still shows them clearly.
std::shared_ptr<platform::PixelBuffer> checkerboard(int width, int height) {
  // The parity of x/16 + y/16 picks black or white. At 1280x720 that is 80 by 45 squares, which
  // become 4-pixel squares in the 320x180 result.
  return testsupport::pixelsOf(width, height, [](int x, int y) {
    return ((x / 16 + y / 16) % 2 == 0) ? 0xFF000000u : 0xFFFFFFFFu;
  });
}

std::shared_ptr<platform::PixelBuffer> filled(int width, int height, std::uint32_t colour) {
  return testsupport::pixelsOf(width, height, [colour](int, int) { return colour; });
}

// gtest builds the fixture anew for each test, so no kept frame or blur state carries over between
// tests.
class BackgroundBlur : public ::testing::Test {
 protected:
  std::shared_ptr<platform::CIContext> context = makeRenderContext("test");
  std::shared_ptr<QORBlurProccessor> processor = std::make_shared<QORBlurProccessor>();
};

TEST_F(BackgroundBlur, TexturedFrameIsFlattenedAtAQuarterOfItsSize) {
  const auto frame = checkerboard(1280, 720);
  const Spread before = spreadOf(matOf(frame->bgra.data(), 1280, 720));

  // false is the rerender flag. The next test shows that the flag does not change which frame gets
  // blurred.
  const auto blurred = processor->blur(frame, *context, false);

  ASSERT_TRUE(blurred.image);
  ASSERT_TRUE(blurred.pixelBuffer);
  EXPECT_EQ(blurred.image->width(), 320);
  EXPECT_EQ(blurred.image->height(), 180);
  EXPECT_EQ(blurred.pixelBuffer->width, 320);
  EXPECT_EQ(blurred.pixelBuffer->height, 180);
  EXPECT_EQ(blurred.pixelBuffer->pixelFormat, platform::kCVPixelFormatType_32BGRA);
  // The image and the pixel buffer must hold the same 320 * 180 * 4 = 230400 bytes.
  EXPECT_EQ(std::memcmp(blurred.pixelBuffer->bgra.data(), blurred.image->bgra(), 320 * 180 * 4), 0);
  const Spread after = spreadOf(matOf(blurred.pixelBuffer->bgra.data(), 320, 180));
  // The deviation must fall more than tenfold, from about 127.5 to under 12.75.
  EXPECT_LT(after.deviation * 10, before.deviation) << before.deviation << " -> " << after.deviation;
  EXPECT_NEAR(after.mean, before.mean, 8);  // grey, not darkened or brightened
  // Opaque stays opaque.
  cv::Mat alpha;
  // Channel 3 is alpha in BGRA order.
  cv::extractChannel(matOf(blurred.pixelBuffer->bgra.data(), 320, 180), alpha, 3);
  EXPECT_EQ(cv::countNonZero(alpha != 255), 0);
  // blur() records the mode it used, and box is the one expected here.
  EXPECT_EQ(processor->mode(), Modes::box);
}

// The blurred background comes from the frame being shown, whatever the rerender flag; only the
// very same pixel buffer reuses the blur object it gave.
TEST_F(BackgroundBlur, EveryNewFrameGivesItsOwnBackgroundAndTheSameFrameReusesIt) {
  const std::uint32_t red = 0xFF1020E0u;
  const std::uint32_t blue = 0xFFE02010u;
  // In a solid frame the centre pixel (160, 90) of the 320x180 result keeps the input colour, so
  // it shows directly which frame was blurred. Its byte offset is (90 * 320 + 160) * 4 = 115840.
  const auto centreOf = [](const QORBlurProccessor::BlurredImage& blurred) {
    std::uint32_t pixel;
    std::memcpy(&pixel, blurred.pixelBuffer->bgra.data() + (90 * 320 + 160) * 4, 4);
    return pixel;
  };
  // Both flag values run against the same processor, so the second pass starts from the state the
  // first pass left.
  for (const bool rerender : {false, true}) {
    SCOPED_TRACE(rerender ? "rerender on" : "rerender off");
    const auto first = filled(1280, 720, red);
    const auto second = filled(1280, 720, blue);
    EXPECT_EQ(centreOf(processor->blur(first, *context, rerender)), red);
    // CGImageRef values are compared by identity, which tells a fresh blur object from a reused
    // one.
    const platform::CGImageRef firstImage = processor->blurObject()->image();

    EXPECT_EQ(centreOf(processor->blur(second, *context, rerender)), blue);
    EXPECT_NE(processor->blurObject()->image(), firstImage);
    EXPECT_EQ(processor->pixelBuffer(), second);
    const platform::CGImageRef secondImage = processor->blurObject()->image();

    // Passing the very same shared_ptr again reuses the blur object and leaves blurState at once.
    EXPECT_EQ(centreOf(processor->blur(second, *context, rerender)), blue);
    EXPECT_EQ(processor->blurObject()->image(), secondImage);
    EXPECT_EQ(processor->blurState(), QORBlurProccessor::BlurState::once);
  }
}

TEST_F(BackgroundBlur, FramesWithoutAQuarterSizeFailAndTheNextFrameTriesAgain) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::PixelBuffer> frame;
    int sourceWidth, sourceHeight;  // of the blur source; 0 when the blur fails
    const char* printed;
  };
  // The source size is the frame size divided by four, with the remainder dropped: 642/4 = 160 and
  // 483/4 = 120. A side of 3 gives 0, which fails and prints a message, while 4x4 still gives 1x1.
  const Case cases[] = {
      {"1280x720", filled(1280, 720, 0xFF808080u), 320, 180, ""},
      {"remainders dropped", filled(642, 483, 0xFF808080u), 160, 120, ""},
      {"3 wide", filled(3, 720, 0xFF808080u), 0, 0, "Can't create source buffer.\n"},
      {"3 high", filled(1280, 3, 0xFF808080u), 0, 0, "Can't create source buffer.\n"},
      {"4x4", filled(4, 4, 0xFF808080u), 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good frame first, so that a failure is seen to drop what was kept.
    processor->blur(filled(64, 64, 0xFF000000u), *context, false);
    std::string printed;
    // Stdout is captured around the call so the failure message can be compared. Both the success
    // and the catch branch read it back, which ends the capture.
    testing::internal::CaptureStdout();
    try {
      const auto blurred = processor->blur(c.frame, *context, false);
      printed = testing::internal::GetCapturedStdout();
      // A case meant to fail that succeeds stops the whole test here.
      ASSERT_NE(c.sourceWidth, 0) << "blur did not fail";
      EXPECT_EQ(blurred.pixelBuffer->width, c.sourceWidth);
      EXPECT_EQ(blurred.pixelBuffer->height, c.sourceHeight);
      EXPECT_EQ(processor->blurObject()->blurSourceBuffer().width, static_cast<std::size_t>(c.sourceWidth));
      EXPECT_EQ(processor->blurObject()->blurSourceBuffer().height, static_cast<std::size_t>(c.sourceHeight));
    } catch (const ZIVClientError& error) {
      printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.sourceWidth, 0) << "blur failed";
      EXPECT_EQ(error.code(), ZIVClientErrors::cannotProcessBackgroundImage);
      // A failure clears the kept blur object and pixel buffer and sets the state to rerender, so
      // the next frame is blurred from scratch.
      EXPECT_EQ(processor->blurObject(), nullptr);
      EXPECT_EQ(processor->pixelBuffer(), nullptr);
      EXPECT_EQ(processor->blurState(), QORBlurProccessor::BlurState::rerender);
    }
    EXPECT_EQ(printed, c.printed);
  }
  // The frame after a failure is blurred as usual.
  EXPECT_EQ(processor->blur(filled(1280, 720, 0xFF808080u), *context, false).pixelBuffer->width, 320);
}

TEST_F(BackgroundBlur, FramesThatGiveNoPictureFailWithTheScalingError) {
  auto empty = std::make_shared<platform::PixelBuffer>();
  // An empty buffer and a null pointer both throw the platform scaling exception, not
  // ZIVClientError. An 8x8 frame afterwards still gives 8/4 = 2 wide.
  EXPECT_THROW(processor->blur(empty, *context, false), platform::VImageException);
  EXPECT_THROW(processor->blur(nullptr, *context, false), platform::VImageException);
  EXPECT_EQ(processor->blur(filled(8, 8, 0xFF808080u), *context, false).pixelBuffer->width, 2);
}

TEST(BlurModes, TextValuesRoundTrip) {
  std::vector<std::string_view> texts;
  for (const Modes mode : allCases<Modes>()) {
    texts.push_back(rawValue(mode));
    // rawValue and fromRawValue must map each mode to its exact text and back. Matching is
    // case-sensitive, so "Box" finds no mode.
    EXPECT_EQ(fromRawValue<Modes>(rawValue(mode)), mode);
  }
  EXPECT_EQ(texts, (std::vector<std::string_view>{"hann1D", "hann2D", "box", "tent", "multi"}));
  EXPECT_EQ(fromRawValue<Modes>("Box"), std::nullopt);
  EXPECT_EQ(fromRawValue<Modes>(""), std::nullopt);
}

// The modes the kit never selects: each keeps a plain colour as it is (its weights sum to one),
// smooths noise, and the Hann modes time themselves; hann1D leaves alpha alone.
TEST_F(BackgroundBlur, EveryModeSmoothsAndKeepsPlainColours) {
  // Describes 8-bit channels in 32-bit pixels with alpha last, the format blurredImage is given
  // for every case.
  const platform::vImage_CGImageFormat format{8, 32, true, platform::kCGImageAlphaLast, 0,
                                              platform::CGColorRenderingIntent::defaultIntent};
  // A fixed seed makes the noise identical on every run, alpha bytes included.
  std::mt19937 random(3);
  const auto noise =
      testsupport::pixelsOf(96, 64, [&random](int, int) { return static_cast<std::uint32_t>(random()); });
  const auto plain = filled(96, 64, 0xFF1E140Au);
  // Builds a vImage_Buffer over the pixel buffer's own bytes, in the order data, height, width,
  // then row bytes.
  const auto bufferOf = [](platform::PixelBuffer& pixels) {
    return platform::vImage_Buffer{pixels.bgra.data(), static_cast<platform::vImagePixelCount>(pixels.height),
                                   static_cast<platform::vImagePixelCount>(pixels.width), pixels.bytesPerRow()};
  };
  struct Case {
    Modes mode;
    const char* timing;  // what the printed line starts with
    bool keepsAlpha;
  };
  const Case cases[] = {
      {Modes::box, "", false},         {Modes::tent, "", false},   {Modes::hann2D, "hann2D ", false},
      {Modes::hann1D, "hann1D ", true}, {Modes::multi, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.mode)));
    testing::internal::CaptureStdout();
    const auto smoothed = processor->blurredImage(c.mode, bufferOf(*noise), format, *context);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(processor->mode(), c.mode);
    // Modes with no timing must print nothing. The Hann modes print one line that begins with
    // their name and ends in a newline.
    if (*c.timing == '\0') {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed.rfind(c.timing, 0), 0u) << printed;
      EXPECT_EQ(printed.back(), '\n');
    }
    ASSERT_EQ(smoothed.pixelBuffer->width, 96);
    ASSERT_EQ(smoothed.pixelBuffer->height, 64);
    const cv::Mat in = matOf(noise->bgra.data(), 96, 64);
    const cv::Mat out = matOf(smoothed.pixelBuffer->bgra.data(), 96, 64);
    std::vector<cv::Mat> inChannels, outChannels;
    cv::split(in, inChannels);
    cv::split(out, outChannels);
    for (int k = 0; k < 3; ++k) {
      cv::Scalar inMean, inDeviation, outMean, outDeviation;
      cv::meanStdDev(inChannels[k], inMean, inDeviation);
      cv::meanStdDev(outChannels[k], outMean, outDeviation);
      // Each colour channel's deviation must fall more than fourfold, while its mean moves by at
      // most 6.
      EXPECT_LT(outDeviation[0] * 4, inDeviation[0]) << "channel " << k;
      EXPECT_NEAR(outMean[0], inMean[0], 6) << "channel " << k;
    }
    // The noise's alpha varies too. Only a mode that leaves alpha alone keeps every alpha byte
    // equal; in every other mode at least one alpha byte must change.
    EXPECT_EQ(cv::countNonZero(inChannels[3] != outChannels[3]) == 0, c.keepsAlpha);

    testing::internal::CaptureStdout();
    const auto same = processor->blurredImage(c.mode, bufferOf(*plain), format, *context);
    testing::internal::GetCapturedStdout();
    cv::Mat difference;
    cv::absdiff(matOf(same.pixelBuffer->bgra.data(), 96, 64), matOf(plain->bgra.data(), 96, 64), difference);
    double largest = 0;
    // reshape(1) views the four channels as one, so the largest difference in any channel is
    // found. A limit of 1 allows for rounding.
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
    EXPECT_LE(largest, 1);
  }
}

}  // namespace
}  // namespace KorveliOS
