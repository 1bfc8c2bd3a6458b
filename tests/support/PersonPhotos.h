// Two real photos of a person (from Debian packages that scripts/setup installs), letterboxed into
// camera-sized frames, each with a hand-marked region well inside the person and one clearly in the
// background (the black bands included). They check a person segmentation, or a composite made
// from one, against what a viewer sees.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <platform/Image.h>

namespace testsupport {

struct PersonPhotoFrame {
  std::string name;          // the photo and the frame size, e.g. "astronaut_640x480"
  platform::PixelBuffer frame;  // BGRA, the photo centred with its aspect kept, black bands around it
  cv::Mat person;            // CV_8U, non-zero on the person region
  cv::Mat background;        // CV_8U, non-zero on the background region and the bands
};

// Each photo in a 640x480 and a 1280x720 frame. Throws when a photo cannot be read.
std::vector<PersonPhotoFrame> personPhotoFrames();

// The share of `region`'s pixels where `where` is non-zero (both CV_8U of one size).
double shareOf(const cv::Mat& region, const cv::Mat& where);

// A BGRA pixel buffer as an OpenCV picture over the same memory.
cv::Mat matOf(platform::PixelBuffer& pixels);

}  // namespace testsupport
