// What the phone knows of the device's capture abilities. Until the device's presets are known
// this is the least that calls need: the capture setting chosen for a resolution and a frame
// rate is that resolution and frame rate, and no setting is recommended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <KorveliOS/ZIVVideoCapture.h>

namespace KorveliOS {

class ZIVDeviceInfoIos {
 public:
  explicit ZIVDeviceInfoIos(std::string deviceName = "iPhone8") : deviceName_(std::move(deviceName)) {}

  const std::string& deviceName() const noexcept { return deviceName_; }

  // The setting that best matches `resolution` at `frameRate`.
  ZIVVideoCaptureSetting captureSetting(ZIVVideoCapture resolution, std::int64_t frameRate) const {
    return ZIVVideoCaptureSetting(resolution, frameRate);
  }

  // The settings recommended for the device the kit runs on.
  std::vector<ZIVVideoCaptureSetting> determineCaptureSettings() const { return {}; }

 private:
  std::string deviceName_;
};

}  // namespace KorveliOS
