// Capture resolutions and a capture setting (a resolution with a frame rate).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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

class ZIVVideoCaptureSettingFactory;

// A capture resolution with a frame rate. Only the kit makes settings (shared, never changed
// afterwards); the application reads them.
class ZIVVideoCaptureSetting {
 public:
  ZIVVideoCapture resolution() const noexcept { return resolution_; }
  std::int64_t frameRate() const noexcept { return frameRate_; }

  // Width and height of the resolution whose raw value is `resolution` ("resolution352x288",
  // "resolution640x480", "resolution1280x720"); 0 x 0 for any other text, "resolutionAuto"
  // included.
  static constexpr std::pair<double, double> sizeForVideoCaptureResolution(std::string_view resolution) noexcept {
    for (ZIVVideoCapture capture : EnumCases<ZIVVideoCapture>::values) {
      if (rawValue(capture) != resolution) continue;
      switch (capture) {
        case ZIVVideoCapture::resolution352x288:
          return {352, 288};
        case ZIVVideoCapture::resolution640x480:
          return {640, 480};
        case ZIVVideoCapture::resolution1280x720:
          return {1280, 720};
        case ZIVVideoCapture::resolutionAuto:
          break;
      }
    }
    return {0, 0};
  }
  static constexpr std::pair<double, double> sizeForVideoCaptureResolution(ZIVVideoCapture resolution) noexcept {
    return sizeForVideoCaptureResolution(rawValue(resolution));
  }

  friend bool operator==(const ZIVVideoCaptureSetting&, const ZIVVideoCaptureSetting&) = default;

 private:
  friend class ZIVVideoCaptureSettingFactory;
  ZIVVideoCaptureSetting(ZIVVideoCapture resolution, std::int64_t frameRate) noexcept
      : resolution_(resolution), frameRate_(frameRate) {}

  ZIVVideoCapture resolution_;
  std::int64_t frameRate_;
};

using ZIVVideoCaptureSettings = std::vector<std::shared_ptr<const ZIVVideoCaptureSetting>>;

}  // namespace KorveliOS
