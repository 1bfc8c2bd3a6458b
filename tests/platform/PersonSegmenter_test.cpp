/*
 * Tests the model-backed person segmenter against real photos and against the ONNX networks run
 * directly through OpenCV. Masks must be 256 wide, grey and opaque, and must cover the labelled
 * person and background. They must match the network's own output within 2 of 255, come out alike
 * from several threads, and fail with the model path or the frame fault named. A composite of each
 * cut-out is written as a PNG for a person to inspect.
 */
#include <platform/PersonSegmenter.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/PersonPhotos.h"

namespace platform {
namespace {

using testsupport::matOf;

// The mask stretched to the frame, as "person" (255) where its probability is at least one half.
cv::Mat personAt(PixelBuffer& mask, cv::Size frame) {
  // Channel 0 is enough because the first test checks that the mask is grey, with all three colour
  // channels equal.
  cv::Mat grey;
  cv::extractChannel(matOf(mask), grey, 0);
  cv::Mat stretched;
  cv::resize(grey, stretched, frame, 0, 0, cv::INTER_LINEAR);
  return stretched >= 128;
}

std::filesystem::path outputFolder() {
  auto folder = std::filesystem::path(KORVELI_TEST_OUTPUT_DIR) / "segmentation";
  // create_directories leaves an existing folder as it is, so every call may ask for it again.
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(PersonSegmenter, FindsThePersonInRealPhotosAtCameraSizes) {
  auto segmenter = makeModelPersonSegmenter(defaultPersonSegmentationModelDirectory());
  for (auto& photo : testsupport::personPhotoFrames()) {
    SCOPED_TRACE(photo.name);
    auto mask = segmenter->personMask(photo.frame);
    ASSERT_TRUE(mask);
    // Wide frames go to the landscape network, 4:3 ones to the square one.
    const bool wide = photo.frame.width * 10 >= photo.frame.height * 16;
    EXPECT_EQ(mask->width, 256);
    EXPECT_EQ(mask->height, wide ? 144 : 256);
    // Grey and opaque.
    std::vector<cv::Mat> channels;
    cv::split(matOf(*mask), channels);
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[1]) + cv::countNonZero(channels[0] != channels[2]), 0);
    EXPECT_EQ(cv::countNonZero(channels[3] != 255), 0);

    const cv::Size size(photo.frame.width, photo.frame.height);
    const cv::Mat person = personAt(*mask, size);
    // shareOf must give at least 0.95 for the labelled person region against the mask, and 0.90
    // for the background against its complement.
    EXPECT_GE(testsupport::shareOf(photo.person, person), 0.95);
    EXPECT_GE(testsupport::shareOf(photo.background, ~person), 0.90);

    // The cut-out over a plain green, for a person to look at.
    cv::Mat composite(size, CV_8UC4, cv::Scalar(0, 255, 0, 255));
    // Scalar(0, 255, 0, 255) is opaque green in BGRA; the frame is copied over it only where
    // person is nonzero.
    matOf(photo.frame).copyTo(composite, person);
    EXPECT_TRUE(cv::imwrite((outputFolder() / (photo.name + ".png")).string(), composite));
  }
}

// The network's probability (0..255) for `frame`, run directly: the frame's RGB resized to the
// network's input and scaled to 0..1 by OpenCV's own blob maker; red and blue swapped if asked.
cv::Mat networkOutput(PixelBuffer& frame, bool swapRedAndBlue) {
  const bool wide = frame.width * 10 >= frame.height * 16;
  const auto file = defaultPersonSegmentationModelDirectory() /
                    (wide ? "selfie_segmentation_landscape.onnx" : "selfie_segmentation.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(file.string());
  cv::Mat bgr;
  cv::cvtColor(matOf(frame), bgr, cv::COLOR_BGRA2BGR);
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(256, wide ? 144 : 256), 0, 0, cv::INTER_LINEAR);
  // The frame was converted to BGR, so passing the negation of swapRedAndBlue as blobFromImage's
  // swapRB flag feeds the network RGB unless a swap is asked for.
  net.setInput(cv::dnn::blobFromImage(small, 1.0 / 255, cv::Size(), cv::Scalar(), !swapRedAndBlue));
  const cv::Mat out = net.forward();
  // The output is read as one float plane the size of the small image and scaled by 255 to compare
  // with the mask's bytes.
  return cv::Mat(small.rows, small.cols, CV_32F, const_cast<float*>(out.ptr<float>())) * 255.0;
}

TEST(PersonSegmenter, GivesTheNetworksOwnAnswerForTheFramesRGB) {
  auto segmenter = makeModelPersonSegmenter(defaultPersonSegmentationModelDirectory());
  for (auto& photo : testsupport::personPhotoFrames()) {
    SCOPED_TRACE(photo.name);
    auto mask = segmenter->personMask(photo.frame);
    ASSERT_TRUE(mask);
    cv::Mat grey;
    cv::extractChannel(matOf(*mask), grey, 0);
    grey.convertTo(grey, CV_32F);
    const auto largestDifference = [&](bool swapped) {
      double largest = 0;
      cv::minMaxLoc(cv::abs(grey - networkOutput(photo.frame, swapped)), nullptr, &largest);
      return largest;
    };
    // The mask may differ from the network's probability by at most 2 in any pixel.
    EXPECT_LE(largestDifference(false), 2.0);
    // The comparison tells the channel orders apart.
    EXPECT_GT(largestDifference(true), 2.0);
  }
}

TEST(PersonSegmenter, ThreadsSegmentAtOnceWithTheirOwnNetworksAndKeepOpenCVsThreadCount) {
  // OpenCV's thread count is global: the test sets it to 2, checks after segmenting that it is
  // still 2, and restores the application's value at the end.
  const int applicationThreads = cv::getNumThreads();
  cv::setNumThreads(2);
  auto segmenter = makeModelPersonSegmenter(defaultPersonSegmentationModelDirectory());
  auto photos = testsupport::personPhotoFrames();
  std::vector<CVPixelBufferRef> expected;
  // Masks made on this thread first give the reference for every later comparison.
  for (auto& photo : photos) expected.push_back(segmenter->personMask(photo.frame));

  constexpr int kThreads = 3;
  std::vector<std::vector<CVPixelBufferRef>> masks(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int round = 0; round < 2; ++round) {
            for (auto& photo : photos) masks[t].push_back(segmenter->personMask(photo.frame));
          }
        } catch (const std::exception& error) {
          // Each thread writes only its own slot of failures and masks, and an exception is
          // recorded rather than escaping the thread.
          failures[t] = error.what();
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(failures[t], "");
    ASSERT_EQ(masks[t].size(), 2 * photos.size());
    for (std::size_t i = 0; i < masks[t].size(); ++i) {
      // Each thread made two rounds over the photos, so mask i is compared with reference i modulo
      // the photo count, and values may differ by at most 1.
      const auto& want = *expected[i % photos.size()];
      ASSERT_EQ(masks[t][i]->width, want.width);
      ASSERT_EQ(masks[t][i]->height, want.height);
      const cv::Mat got(want.height, want.width, CV_8UC4, masks[t][i]->bgra.data());
      const cv::Mat wanted(want.height, want.width, CV_8UC4, const_cast<std::uint8_t*>(want.bgra.data()));
      EXPECT_LE(cv::norm(got, wanted, cv::NORM_INF), 1) << "thread " << t << " frame " << i;
    }
  }
  EXPECT_EQ(cv::getNumThreads(), 2);
  cv::setNumThreads(applicationThreads);
}

// A grey frame of `width` x `height` whose pixels stop after `rows` rows.
PixelBuffer grey(int width, int height, int rows) {
  PixelBuffer frame;
  frame.width = width;
  frame.height = height;
  // Pixels are assigned for `rows` rows only, so fewer rows than height give a buffer too short
  // for its stated size, and 0 by 0 gives an empty one.
  frame.bgra.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * 4, 90);
  return frame;
}

TEST(PersonSegmenter, FramesItCannotSegmentFailWithAnErrorThatSaysWhy) {
  // The folder name carries the process id so that test processes running at the same time use
  // separate folders.
  const auto folder = std::filesystem::temp_directory_path() / ("korveli-segmenter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "missing");
  std::filesystem::create_directories(folder / "garbage");
  std::ofstream(folder / "garbage" / "selfie_segmentation.onnx") << "not a network";

  PixelBuffer square = grey(640, 480, 480);
  PixelBuffer wide = grey(1280, 720, 720);
  PixelBuffer truncated = grey(640, 480, 1);
  PixelBuffer empty = grey(0, 0, 0);
  const auto real = defaultPersonSegmentationModelDirectory();
  struct Case {
    const char* what;
    std::filesystem::path directory;
    PixelBuffer* frame;
    std::string error;  // a part of the error's text
  };
  // The expected error text is the model file's full path for load failures, and "needs a BGRA
  // frame" for frames that are short or empty.
  const std::vector<Case> cases{
      {"no square model", folder / "missing", &square, (folder / "missing" / "selfie_segmentation.onnx").string()},
      {"no landscape model", folder / "missing", &wide,
       (folder / "missing" / "selfie_segmentation_landscape.onnx").string()},
      {"not a network", folder / "garbage", &square, (folder / "garbage" / "selfie_segmentation.onnx").string()},
      {"frame shorter than its size", real, &truncated, "needs a BGRA frame"},
      {"empty frame", real, &empty, "needs a BGRA frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto segmenter = makeModelPersonSegmenter(c.directory);
    // Every frame fails alike: a failed load is not kept as a network.
    for (int frame = 0; frame < 2; ++frame) {
      try {
        segmenter->personMask(*c.frame);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
      }
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform
