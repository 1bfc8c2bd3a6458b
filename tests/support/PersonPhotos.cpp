/*
 * Loads each hand-marked photo, letterboxes it into two camera frame sizes, and turns its person
 * and background polygons into masks that line up with the letterboxed pixels. photos() holds the
 * fixed table. personPhotoFrames() reads each file, fits and centres it in a BGRA buffer that it
 * writes through matOf(). It then hands regionOf() the same placement rectangle so that the masks
 * use the picture's scale and offset. shareOf() measures how much of one mask falls where another
 * is set.
 */
#include "support/PersonPhotos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace testsupport {

namespace {

using Polygon = std::vector<cv::Point2f>;

// One photo with polygons in its own pixel coordinates; regionOf() maps them into each frame.
struct PersonPhoto {
  const char* name;
  const char* file;
  // In the photo's own pixel coordinates, marked by looking at it.
  std::vector<Polygon> person;
  std::vector<Polygon> background;
};

// A function-local static, so the table is built once on the first call and shared by every later
// call.
const std::vector<PersonPhoto>& photos() {
  static const std::vector<PersonPhoto> all{
      {"astronaut",
       "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
       {// Face, below the hair.
        {{185, 60}, {275, 60}, {282, 120}, {258, 172}, {200, 172}, {180, 120}},
        // Suit from the collar ring down, left of the helmet she holds.
        {{95, 290}, {140, 215}, {300, 215}, {340, 300}, {340, 330}, {285, 345}, {262, 505}, {60, 505}, {60, 340}}},
       {// The flag, top left.
        {{0, 0}, {140, 0}, {140, 110}, {95, 150}, {0, 150}},
        // The backdrop and the model shuttle, top right.
        {{335, 0}, {512, 0}, {512, 240}, {470, 240}, {335, 150}}}},
      {"footballer",
       "/usr/share/doc/opencv-doc/examples/data/messi5.jpg",
       {// Face.
        {{222, 80}, {250, 78}, {252, 105}, {228, 108}},
        // Shirt, inside its edges.
        {{218, 132}, {282, 124}, {288, 180}, {288, 220}, {252, 230}, {232, 200}}},
       {// The crowd, top left and top right, and the pitch, bottom left.
        {{0, 0}, {190, 0}, {190, 70}, {0, 70}},
        {{420, 0}, {548, 0}, {548, 140}, {420, 140}},
        {{0, 290}, {190, 290}, {190, 342}, {0, 342}}}},
  };
  return all;
}

cv::Mat regionOf(const std::vector<Polygon>& polygons, cv::Size frame, cv::Rect placed, cv::Size photo) {
  const float sx = static_cast<float>(placed.width) / static_cast<float>(photo.width);
  const float sy = static_cast<float>(placed.height) / static_cast<float>(photo.height);
  std::vector<std::vector<cv::Point>> scaled;
  for (const auto& polygon : polygons) {
    auto& points = scaled.emplace_back();
    for (const auto& p : polygon) {
      points.emplace_back(static_cast<int>(std::lround(p.x * sx)) + placed.x,
                          static_cast<int>(std::lround(p.y * sy)) + placed.y);
    }
  }
  // Pixels outside every polygon stay 0.
  cv::Mat region = cv::Mat::zeros(frame, CV_8U);
  // All polygons are filled into the one mask, so overlapping polygons still give 255 and not a
  // sum.
  cv::fillPoly(region, scaled, cv::Scalar(255));
  return region;
}

}  // namespace

std::vector<PersonPhotoFrame> personPhotoFrames() {
  std::vector<PersonPhotoFrame> frames;
  for (const auto& photo : photos()) {
    const cv::Mat picture = cv::imread(photo.file, cv::IMREAD_COLOR);
    // One unreadable photo fails the whole call, so no partial list is returned.
    if (picture.empty()) throw std::runtime_error(std::string("cannot read ") + photo.file + " (run scripts/setup)");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)}) {
      // Takes the smaller ratio so the whole photo fits. A 512x512 picture in 640x480 uses
      // min(1.25, 0.9375) = 0.9375 and becomes 480x480.
      const double scale = std::min(static_cast<double>(size.width) / picture.cols,
                                    static_cast<double>(size.height) / picture.rows);
      const cv::Size fitted(static_cast<int>(std::lround(picture.cols * scale)),
                            static_cast<int>(std::lround(picture.rows * scale)));
      // Centres the picture. With integer division an odd leftover goes to the right or bottom
      // band; 640-480 gives 80 columns on each side.
      const cv::Rect placed((size.width - fitted.width) / 2, (size.height - fitted.height) / 2, fitted.width,
                            fitted.height);

      PersonPhotoFrame entry;
      entry.name = std::string(photo.name) + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
      entry.frame.width = size.width;
      entry.frame.height = size.height;
      entry.frame.bgra.assign(static_cast<std::size_t>(size.area()) * 4, 0);
      cv::Mat frame = matOf(entry.frame);
      // Fills the whole buffer with opaque black (alpha 255), so the bands are black where the
      // picture does not cover them.
      frame.setTo(cv::Scalar(0, 0, 0, 255));
      cv::Mat resized;
      cv::resize(picture, resized, fitted, 0, 0, cv::INTER_AREA);
      // frame(placed) is a view into entry.frame's memory with the right size and type, so the
      // converted picture lands directly in the buffer.
      cv::cvtColor(resized, frame(placed), cv::COLOR_BGR2BGRA);

      entry.person = regionOf(photo.person, size, placed, picture.size());
      entry.background = regionOf(photo.background, size, placed, picture.size());
      // Everything outside the placed rectangle counts as background, so the bands are ORed into
      // the hand-marked background mask.
      cv::Mat bands(size, CV_8U, cv::Scalar(255));
      bands(placed).setTo(0);
      entry.background |= bands;
      frames.push_back(std::move(entry));
    }
  }
  return frames;
}

// Returns the fraction of region's non-zero pixels where `where` is also non-zero. An empty region
// gives 0 rather than a division by zero.
double shareOf(const cv::Mat& region, const cv::Mat& where) {
  const double total = cv::countNonZero(region);
  if (total == 0) return 0;
  cv::Mat both;
  cv::bitwise_and(region != 0, where != 0, both);
  return cv::countNonZero(both) / total;
}

// Wraps the buffer without copying and uses its row stride. The Mat is only valid while bgra is
// not reallocated.
cv::Mat matOf(platform::PixelBuffer& pixels) {
  return cv::Mat(pixels.height, pixels.width, CV_8UC4, pixels.bgra.data(), pixels.bytesPerRow());
}

}  // namespace testsupport
