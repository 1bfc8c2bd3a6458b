// Background replacement with the default person segmenter on real photos: the person stays, the
// rest becomes the background.
#include "video/QORVisionProcessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/PersonPhotos.h"
#include "video/BufferMetalView.h"

namespace KorveliOS {
namespace {

using testsupport::matOf;

// How far (per channel) a composite pixel may be from its source and still count as it.
constexpr int kTolerance = 6;

std::filesystem::path outputFolder() {
  auto folder = std::filesystem::path(KORVELI_TEST_OUTPUT_DIR) / "background";
  std::filesystem::create_directories(folder);
  return folder;
}

// Where `a` and `b` (BGRA) are within the tolerance on every channel: 255, else 0.
cv::Mat alike(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  std::vector<cv::Mat> channels;
  cv::split(difference, channels);
  cv::Mat worst = cv::max(cv::max(channels[0], channels[1]), channels[2]);
  return worst <= kTolerance;
}

std::shared_ptr<platform::PixelBuffer> bufferOf(const cv::Mat& bgra) {
  auto buffer = std::make_shared<platform::PixelBuffer>();
  buffer->width = bgra.cols;
  buffer->height = bgra.rows;
  buffer->bgra.assign(bgra.datastart, bgra.dataend);
  return buffer;
}

TEST(BackgroundReplacementOnPhotos, KeepsThePersonAndReplacesTheRest) {
  const auto context = makeRenderContext("test");
  QORVisionProcessor processor;
  // Saturated green with smooth red and blue ramps, smaller than the frames and of another shape:
  // no colour of the photos, and stretching it gives the same picture whatever the filter.
  cv::Mat pattern(180, 320, CV_8UC4);
  for (int y = 0; y < pattern.rows; ++y) {
    for (int x = 0; x < pattern.cols; ++x) {
      pattern.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<std::uint8_t>(x * 255 / (pattern.cols - 1)), 255,
                                              static_cast<std::uint8_t>(255 - y * 255 / (pattern.rows - 1)), 255);
    }
  }
  const auto background = bufferOf(pattern);

  for (auto& photo : testsupport::personPhotoFrames()) {
    SCOPED_TRACE(photo.name);
    const auto frame = std::make_shared<platform::PixelBuffer>(photo.frame);
    const auto replaced = processor.replaceBackground(frame, background, *context);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->pixelBuffer);
    auto& out = *replaced->pixelBuffer;
    ASSERT_EQ(out.width, photo.frame.width);
    ASSERT_EQ(out.height, photo.frame.height);

    const cv::Mat composite = matOf(out);
    cv::Mat stretched;
    cv::resize(pattern, stretched, composite.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_GE(testsupport::shareOf(photo.person, alike(composite, matOf(photo.frame))), 0.95);
    EXPECT_GE(testsupport::shareOf(photo.background, alike(composite, stretched)), 0.90);
    EXPECT_TRUE(cv::imwrite((outputFolder() / (photo.name + ".png")).string(), composite));
  }
}

// The astronaut in front of a building, as a person would see it (the README shows a small copy).
TEST(BackgroundReplacementOnPhotos, PutsThePersonInFrontOfAPicture) {
  const auto context = makeRenderContext("test");
  QORVisionProcessor processor;
  const cv::Mat building = cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(building.empty()) << "run scripts/setup";
  cv::Mat picture;
  cv::cvtColor(building, picture, cv::COLOR_BGR2BGRA);
  for (auto& photo : testsupport::personPhotoFrames()) {
    if (photo.name != "astronaut_1280x720") continue;
    const auto replaced =
        processor.replaceBackground(std::make_shared<platform::PixelBuffer>(photo.frame), bufferOf(picture), *context);
    ASSERT_TRUE(replaced && replaced->pixelBuffer);
    const cv::Mat composite = matOf(*replaced->pixelBuffer);
    EXPECT_GE(testsupport::shareOf(photo.person, alike(composite, matOf(photo.frame))), 0.95);
    EXPECT_TRUE(cv::imwrite((outputFolder() / "astronaut_over_building.png").string(), composite));
  }
}

}  // namespace
}  // namespace KorveliOS
