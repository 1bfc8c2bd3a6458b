#include "video/QORVisionProcessor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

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
  EXPECT_EQ(processor.pixelAttributes(), expected);

  const auto made = processor.makePixelBuffer(7, 3, *context);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->width, 7);
  EXPECT_EQ(made->height, 3);
  EXPECT_EQ(made->pixelFormat, platform::kCVPixelFormatType_32BGRA);
  EXPECT_EQ(made->attributes, expected);
  EXPECT_EQ(made->bgra, std::vector<std::uint8_t>(7 * 3 * 4, 0));

  // A picture of 5x2 at fractional extent is copied into a buffer of its whole size.
  auto source = processor.makePixelBuffer(5, 2, *context);
  for (std::size_t i = 0; i < source->bgra.size(); ++i) source->bgra[i] = static_cast<std::uint8_t>(i);
  const auto rendered = processor.renderToPixelBuffer(*platform::CIImage::make(source), *context);
  ASSERT_TRUE(rendered);
  EXPECT_NE(rendered, source);
  EXPECT_EQ(rendered->width, 5);
  EXPECT_EQ(rendered->height, 2);
  EXPECT_EQ(rendered->bgra, source->bgra);
  EXPECT_EQ(rendered->attributes, expected);
}

TEST_F(PixelBufferOperations, BuffersThatCannotBeMadeAreNone) {
  EXPECT_FALSE(processor.makePixelBuffer(0, 10, *context));
  EXPECT_FALSE(processor.makePixelBuffer(10, -1, *context));
  EXPECT_FALSE(processor.renderToPixelBuffer(*platform::CIImage::make(std::make_shared<platform::PixelBuffer>()), *context));
  EXPECT_FALSE(processor.makeSampleBuffer(nullptr, platform::CMTime::make(1, 1000)));
}

TEST_F(PixelBufferOperations, SampleBuffersCarryThePictureAndItsPresentationTimeOnly) {
  const auto picture = processor.makePixelBuffer(4, 2, *context);
  const platform::CMTime time = platform::CMTime::make(1'500'000'000, 1'000'000'000);
  const auto sample = processor.makeSampleBuffer(picture, time);
  ASSERT_TRUE(sample);
  EXPECT_EQ(platform::CMSampleBufferGetImageBuffer(*sample), picture);
  EXPECT_EQ(sample->timing.presentationTimeStamp, time);
  EXPECT_FALSE(sample->timing.duration.valid);
  EXPECT_FALSE(sample->timing.decodeTimeStamp.valid);
  EXPECT_TRUE(sample->dataReady);
  ASSERT_TRUE(sample->formatDescription);
  EXPECT_EQ(*sample->formatDescription, (platform::CMVideoFormatDescription{platform::kCVPixelFormatType_32BGRA, 4, 2}));
}

}  // namespace
}  // namespace KorveliOS
