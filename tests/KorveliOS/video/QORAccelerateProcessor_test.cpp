/*
 * Tests the I420-to-BGRA conversion, aspect-keeping scaling, vImage error logging and the shared
 * singletons of the image processors. Each fixture test builds a fresh render context, processor
 * and work buffer. Its convert helper asks the shared vision processor for a BGRA template of the
 * frame's size, and convertI420 then fills one like it, reusing the work buffer. Expected colours
 * come either from fixed BT.601 video-range values or from OpenCV's own conversion, compared per
 * channel within a small tolerance.
 */
#include "video/QORAccelerateProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <platform/LogCapture.h>

#include "runtime/ZIVClientErrors.h"
#include "video/BufferMetalView.h"
#include "video/QORVisionProcessor.h"

namespace KorveliOS {
namespace {

using Bgra = std::array<int, 4>;

Bgra pixelAt(const platform::PixelBuffer& buffer, int x, int y) {
  // Row-major, four bytes a pixel with no row padding; the size_t cast keeps large frames from
  // overflowing int. For x=2, y=1 in a 6-wide buffer the offset is (6+2)*4 = 32.
  const std::uint8_t* p = buffer.bgra.data() + (static_cast<std::size_t>(y) * buffer.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Bgra pixelAt(const platform::CGImage& image, int x, int y) {
  const std::uint8_t* p = image.bgra().data() + (static_cast<std::size_t>(y) * image.width() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// OpenCV's own conversion of one (Y, U, V) sample, an independent reference.
Bgra reference(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  // A 2x2 picture: four luma samples, one U and one V.
  cv::Mat i420(3, 2, CV_8UC1);
  // Rows 0–1 hold the four luma bytes, and row 2 holds U then V, which is the I420 layout cvtColor
  // expects for a 2x2 image.
  std::uint8_t* data = i420.ptr<std::uint8_t>();
  std::memset(data, y, 4);
  data[4] = u;
  data[5] = v;
  cv::Mat bgra;
  cv::cvtColor(i420, bgra, cv::COLOR_YUV2BGRA_I420);
  // All four outputs are equal because every luma sample is the same, so pixel (0,0) stands for
  // the sample.
  const auto p = bgra.at<cv::Vec4b>(0, 0);
  return {p[0], p[1], p[2], p[3]};
}

// Alpha is compared with the same tolerance as the colour channels.
bool near(const Bgra& a, const Bgra& b, int tolerance) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

std::string text(const Bgra& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// The work buffer lives as long as one test, so successive convert calls in a test share it and
// let it grow.
class ImageConversion : public ::testing::Test {
 protected:
  std::shared_ptr<platform::CIContext> context = makeRenderContext("test");
  std::shared_ptr<QORAccelerateProcessor> processor = std::make_shared<QORAccelerateProcessor>();
  I420WorkBuffer work;

  platform::CVPixelBufferRef convert(const platform::RTCI420Buffer& frame) {
    // The template only fixes size and format; convertI420 checks that it is BGRA.
    const auto templateBuffer = QORVisionProcessor::shared()->makePixelBuffer(frame.width(), frame.height(), *context);
    return processor->convertI420(frame, templateBuffer, *context, work);
  }
};

TEST_F(ImageConversion, I420ColoursBecomeBT601VideoRangeBGRA) {
  struct Case {
    const char* name;
    std::uint8_t y, u, v;
    Bgra expected;
  };
  // Video range maps luma 16 to 0 and 235 to 255 with neutral chroma 128, and luma 0 clamps to
  // black rather than going negative.
  const Case cases[] = {
      {"black", 16, 128, 128, {0, 0, 0, 255}},
      {"white", 235, 128, 128, {255, 255, 255, 255}},
      {"below black stays black", 0, 128, 128, {0, 0, 0, 255}},
      {"red", 81, 90, 240, {0, 0, 255, 255}},
      {"blue", 41, 240, 110, {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RTCI420Buffer frame(6, 4);
    std::memset(frame.dataY(), c.y, 6 * 4);
    // A 6x4 frame has 3x2 chroma planes, half the size in each direction.
    std::memset(frame.dataU(), c.u, 3 * 2);
    std::memset(frame.dataV(), c.v, 3 * 2);
    const auto out = convert(frame);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixelFormat, platform::kCVPixelFormatType_32BGRA);
    ASSERT_EQ(out->width, 6);
    ASSERT_EQ(out->height, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 6; ++x) {
        ASSERT_TRUE(near(pixelAt(*out, x, y), c.expected, 1)) << x << "," << y << ": " << text(pixelAt(*out, x, y));
      }
    }
  }
}

// Frames of odd sizes and frames larger than the first work buffer: every pixel takes its own
// luma and the chroma of its 2x2 block (the last row and column of an odd frame have a block of
// their own); the planes are exactly sized, so the sanitizer build sees any read outside them.
TEST_F(ImageConversion, FramesOfAnySizeConvertPixelByPixel) {
  struct Case {
    int width, height;
  };
  // The last 641x481 repeats the first, to check that a smaller frame still converts after the
  // work buffer has grown to 2000x1200.
  const Case cases[] = {{641, 481}, {1, 1}, {3, 5}, {1280, 720}, {1921, 1081}, {2000, 1200}, {641, 481}};
  // A fixed seed makes every run use the same samples.
  std::mt19937 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    platform::RTCI420Buffer frame(c.width, c.height);
    // Chroma dimensions round up for odd sizes, so 3x5 gives 15 + 2*2*3 = 27 bytes.
    EXPECT_EQ(frame.bytes().size(), static_cast<std::size_t>(c.width * c.height +
                                                             2 * frame.chromaWidth() * frame.chromaHeight()));
    // Samples within the video range (beyond it the two conversions clamp differently).
    auto* bytes = const_cast<std::uint8_t*>(frame.bytes().data());
    const std::size_t lumaSize = static_cast<std::size_t>(c.width) * c.height;
    for (std::size_t i = 0; i < frame.bytes().size(); ++i) {
      // Luma lands in 16..235 and chroma in 16..240. This one loop fills Y, U and V through the
      // single byte span checked above.
      bytes[i] = static_cast<std::uint8_t>(16 + random() % (i < lumaSize ? 220 : 225));
    }
    const auto out = convert(frame);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width, c.width);
    ASSERT_EQ(out->height, c.height);
    const auto check = [&](int x, int y) {
      // U and V share strideU here, and x/2, y/2 picks the 2x2 block, so pixel (5,3) uses chroma
      // row 1, column 2.
      const int chroma = (y / 2) * frame.strideU() + x / 2;
      const Bgra expected = reference(frame.dataY()[y * frame.strideY() + x], frame.dataU()[chroma], frame.dataV()[chroma]);
      return near(pixelAt(*out, x, y), expected, 2);
    };
    int wrong = 0;
    // The first and last rows and columns are checked in full because odd edges are where a block
    // of one row or column appears. For 1x1 every check lands on the same pixel.
    for (int x = 0; x < c.width; ++x) wrong += !check(x, c.height - 1) + !check(x, 0);
    for (int y = 0; y < c.height; ++y) wrong += !check(c.width - 1, y) + !check(0, y);
    // The interior is sampled every 17 rows and 13 columns. Failures are counted rather than
    // asserted so that one bad frame reports once.
    for (int y = 1; y < c.height; y += 17) {
      for (int x = 1; x < c.width; x += 13) wrong += !check(x, y);
    }
    EXPECT_EQ(wrong, 0);
  }
  // The work buffer has grown to the largest frame and did not shrink for the final smaller one.
  EXPECT_GE(work.buffer().width, 2000u);
  EXPECT_GE(work.buffer().height, 1200u);
}

// The conversion needs no set-up from its callers, and a failed one changes nothing.
TEST_F(ImageConversion, ConversionIsSetUpWhenTheProcessorIsMade) {
  platform::vImage_YpCbCrPixelRange broken = kVideoRangeBT601;
  // Setting the maximum luma equal to the bias gives a luma range of zero width.
  broken.YpRangeMax = broken.Yp_bias;
  // This regeneration is expected to fail. White output below shows that the conversion made when
  // the processor was built is still the one used.
  processor->generateConversion(*platform::kvImage_YpCbCrToARGBMatrix_ITU_R_601_4, broken,
                                platform::kvImage422CbYpCrYp8, platform::kvImageARGB8888, platform::kvImageNoFlags);
  platform::RTCI420Buffer frame(2, 2);
  std::memset(frame.dataY(), 235, 4);
  std::memset(frame.dataU(), 128, 1);
  std::memset(frame.dataV(), 128, 1);
  const auto out = convert(frame);
  ASSERT_TRUE(out);
  EXPECT_EQ(pixelAt(*out, 1, 1), (Bgra{255, 255, 255, 255}));
}

TEST_F(ImageConversion, ATemplateThatIsNotBGRAFailsTheFrame) {
  platform::RTCI420Buffer frame(4, 4);
  auto wrongFormat = QORVisionProcessor::shared()->makePixelBuffer(4, 4, *context);
  // Any format other than 32BGRA should be refused.
  wrongFormat->pixelFormat = 0x34323076;  // '420v'
  // A wrong-format template and a null one must both throw invalidCVImageFormat. Other exception
  // types escape and fail the test.
  for (const auto& templateBuffer : {wrongFormat, platform::CVPixelBufferRef()}) {
    try {
      processor->convertI420(frame, templateBuffer, *context, work);
      ADD_FAILURE() << "no error";
    } catch (const platform::VImageException& error) {
      EXPECT_EQ(error.code(), platform::VImageError::invalidCVImageFormat);
    }
  }
}

// A picture whose left half is red and right half blue, 8-bit BGRA.
platform::PixelBuffer halves(int width, int height) {
  platform::PixelBuffer buffer;
  buffer.width = width;
  buffer.height = height;
  // resize zero-fills, so green stays 0 and only blue, red and alpha are set.
  buffer.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = buffer.bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // For width 640, columns 0–319 are red and 320–639 are blue.
      const bool left = x < width / 2;
      p[0] = left ? 0 : 255;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  }
  return buffer;
}

TEST_F(ImageConversion, ScaledImagesKeepTheirAspectAndAreCentred) {
  const Bgra red{0, 0, 255, 255}, blue{255, 0, 0, 255}, clear{0, 0, 0, 0};
  struct Case {
    const char* name;
    int sourceWidth, sourceHeight;
    double width, height, ratio;
    bool keepAspect, centre;
    int expectedWidth, expectedHeight;
    // Pixels of the middle row: x and colour.
    std::vector<std::pair<int, Bgra>> row;
  };
  const Case cases[] = {
      {"4:3 into 16:9 has bands of 160 pixels", 640, 480, 1280, 720, 4.0 / 3, true, true, 1280, 720,
       {{0, clear}, {159, clear}, {160, red}, {630, red}, {650, blue}, {1119, blue}, {1120, clear}, {1279, clear}}},
      {"without keeping the aspect the ratio is ignored", 640, 480, 1280, 720, 4.0 / 3, false, false, 1280, 720,
       {{0, red}, {1279, blue}}},
      {"kept aspect without centring", 640, 480, 1280, 720, 4.0 / 3, true, false, 960, 720, {{0, red}, {470, red}, {490, blue}, {959, blue}}},
      {"16:9 into 4:3 is cut on both sides", 1280, 720, 400, 300, 1280.0 / 720, true, true, 400, 300,
       {{0, red}, {197, red}, {203, blue}, {399, blue}}},
      {"upright frame widened by its long-side ratio", 480, 640, 300, 400, 640.0 / 480, true, true, 300, 400,
       {{0, red}, {147, red}, {153, blue}, {299, blue}}},
      {"fractions dropped", 640, 480, 320.9, 240.9, 4.0 / 3, false, false, 320, 240, {{0, red}, {319, blue}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = processor->scaledImage(c.width, c.height, c.ratio, halves(c.sourceWidth, c.sourceHeight),
                                              c.keepAspect, c.centre);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), c.expectedWidth);
    ASSERT_EQ(image->height(), c.expectedHeight);
    // Output alpha is stored last, matching the BGRA layout read by pixelAt.
    EXPECT_EQ(image->format().bitmapInfo, platform::kCGImageAlphaLast);
    for (const auto& [x, colour] : c.row) {
      // The halves pattern is the same in every row, so the top, middle and bottom rows must all
      // match.
      for (const int y : {0, c.expectedHeight / 2, c.expectedHeight - 1}) {
        EXPECT_TRUE(near(pixelAt(*image, x, y), colour, 2)) << x << "," << y << ": " << text(pixelAt(*image, x, y));
      }
    }
  }
}

TEST_F(ImageConversion, ScalingFailuresAreVImageErrors) {
  platform::PixelBuffer notBgra = halves(8, 8);
  notBgra.pixelFormat = 0x34323076;
  struct Case {
    const char* name;
    platform::PixelBuffer source;
    double width, height;
    platform::VImageError expected;
  };
  const Case cases[] = {
      {"empty bounds", halves(8, 8), 0, 0, platform::VImageError::invalidParameter},
      {"empty width with centring", halves(8, 8), 0, 10, platform::VImageError::invalidParameter},
      {"not a BGRA buffer", notBgra, 4, 4, platform::VImageError::invalidCVImageFormat},
      {"no pixels", platform::PixelBuffer{}, 4, 4, platform::VImageError::invalidImageObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Every case uses ratio 1 and no kept aspect, with centring on.
      processor->scaledImage(c.width, c.height, 1, c.source, false, true);
      ADD_FAILURE() << "no error";
    } catch (const platform::VImageException& error) {
      EXPECT_EQ(error.code(), c.expected);
    }
  }
}

TEST_F(ImageConversion, VImageErrorsAreLoggedByName) {
  // Codes are listed in the processor's order, and a code missing from this table, such as -1,
  // logs the fallback name.
  const std::vector<std::pair<platform::vImage_Error, std::string>> names = {
      {0, "noError"},
      {-21766, "roiLargerThanInputBuffer"},
      {-21767, "invalidKernelSize"},
      {-21768, "invalidEdgeStyle"},
      {-21769, "invalidOffset_X"},
      {-21770, "invalidOffset_Y"},
      {-21771, "memoryAllocationError"},
      {-21772, "nullPointerArgument"},
      {-21773, "invalidParameter"},
      {-21774, "bufferSizeMismatch"},
      {-21775, "unknownFlagsBit"},
      {-21776, "internalError"},
      {-21777, "invalidRowBytes"},
      {-21778, "invalidImageFormat"},
      {-21779, "colorSyncIsAbsent"},
      {-21780, "outOfPlaceOperationRequired"},
      {-21781, "invalidImageObject"},
      {-21782, "invalidCVImageFormat"},
      {-21783, "unsupportedConversion"},
      {-21784, "coreVideoIsAbsent"},
      {-1, "Unkown Error"},
  };
  platform::LogCapture capture;
  std::vector<std::string> expected;
  for (const auto& [code, name] : names) {
    processor->determineVImageError(static_cast<platform::VImageError>(code));
    expected.push_back(name);
  }
  // Each call logs exactly one error-level message, the name alone, in call order.
  EXPECT_EQ(capture.messages(platform::LogLevel::error, "QORAccelerateProcessor"), expected);
  for (const auto& entry : capture.entries("QORAccelerateProcessor")) {
    EXPECT_EQ(entry.label, "QORAccelerateProcessor");
    // No metadata is attached to any entry.
    EXPECT_TRUE(entry.metadata.empty());
  }
}

// Both shared processors: one instance however many threads ask first; a reset makes the next
// use get a new one while holders keep theirs.
template <class Processor>
void checkSharedInstance() {
  // This starts from no instance, so a singleton left by an earlier test cannot make the race
  // trivial.
  Processor::resetShared();
  std::vector<std::shared_ptr<Processor>> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race for the first shared() call. Each writes only its own slot, so the vector
  // needs no lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = Processor::shared(); });
  for (auto& thread : threads) thread.join();
  for (const auto& instance : seen) EXPECT_EQ(instance, seen.front());
  // A weak_ptr watches the first instance without keeping it alive.
  const std::weak_ptr<Processor> first = seen.front();
  Processor::resetShared();
  // The reset drops only the singleton's own reference, and the threads' copies in seen still hold
  // the instance.
  EXPECT_FALSE(first.expired());  // still held
  EXPECT_NE(Processor::shared(), seen.front());
  seen.clear();
  // With seen cleared, nothing else held the old instance, so it has been destroyed.
  EXPECT_TRUE(first.expired());
}

TEST(SharedImageProcessors, OneInstanceUntilReset) {
  checkSharedInstance<QORAccelerateProcessor>();
  checkSharedInstance<QORVisionProcessor>();
}

}  // namespace
}  // namespace KorveliOS
