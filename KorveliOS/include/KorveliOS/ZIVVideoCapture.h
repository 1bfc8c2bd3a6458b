// Capture resolutions and a capture setting (a resolution with a frame rate).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class ZIVVideoCapture : std::int64_t {
  resolutionAuto = 0,
  resolution352x288 = 1,
  resolution640x480 = 2,
  resolution1280x720 = 3,
};

// The resolution's text, e.g. "resolution640x480".
constexpr std::string_view rawValue(ZIVVideoCapture capture) noexcept {
  switch (capture) {
    case ZIVVideoCapture::resolutionAuto:
      return "resolutionAuto";
    case ZIVVideoCapture::resolution352x288:
      return "resolution352x288";
    case ZIVVideoCapture::resolution640x480:
      return "resolution640x480";
    case ZIVVideoCapture::resolution1280x720:
      return "resolution1280x720";
  }
  return "";
}

template <>
struct EnumCases<ZIVVideoCapture> {
  static constexpr std::array values{ZIVVideoCapture::resolutionAuto, ZIVVideoCapture::resolution352x288,
                                     ZIVVideoCapture::resolution640x480, ZIVVideoCapture::resolution1280x720};
};

class ZIVVideoCaptureSetting {
 public:
  ZIVVideoCaptureSetting(ZIVVideoCapture resolution, std::int64_t frameRate) noexcept
      : resolution_(resolution), frameRate_(frameRate) {}

  ZIVVideoCapture resolution() const noexcept { return resolution_; }
  std::int64_t frameRate() const noexcept { return frameRate_; }

  // Width and height of a resolution; 0 x 0 for resolutionAuto.
  static constexpr std::pair<double, double> sizeForVideoCaptureResolution(ZIVVideoCapture resolution) noexcept {
    switch (resolution) {
      case ZIVVideoCapture::resolution352x288:
        return {352, 288};
      case ZIVVideoCapture::resolution640x480:
        return {640, 480};
      case ZIVVideoCapture::resolution1280x720:
        return {1280, 720};
      case ZIVVideoCapture::resolutionAuto:
        break;
    }
    return {0, 0};
  }

  friend bool operator==(const ZIVVideoCaptureSetting&, const ZIVVideoCaptureSetting&) = default;

 private:
  ZIVVideoCapture resolution_;
  std::int64_t frameRate_;
};

}  // namespace KorveliOS
