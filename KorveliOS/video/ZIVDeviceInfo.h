// What the phone knows of the device's capture abilities: the capture settings recommended for
// the device model (the presets), and the preset that fits a resolution and frame rate the
// application prefers. The model is fixed (iPhone8), so the presets are always 352x288 at 20
// frames a second and 1280x720 at 30.
//
// A device information is used from one thread at a time (the phone's from KorvelTransportActor).
#pragma once

#include <cstdint>
#include <string>

#include <KorveliOS/ZIVVideoCapture.h>
#include <platform/Logger.h>

#include "video/DeviceName.h"

namespace KorveliOS {

class ZIVDeviceInfo {
 public:
  ZIVDeviceInfo();
  virtual ~ZIVDeviceInfo() = default;

  // The settings recommended for the device; none here, a subclass knows them.
  virtual ZIVVideoCaptureSettings determineCaptureSettings() const { return {}; }
  // The presets, worked out (and logged) on first use; an empty list is worked out again at the
  // next call.
  const ZIVVideoCaptureSettings& recommendedCaptureSettings();
  // The preset that best matches `resolution` at `frameRate` (30 at most), or a new setting of
  // it; never none. With no preset at all, resolutionAuto at 20 frames a second.
  std::shared_ptr<const ZIVVideoCaptureSetting> captureSetting(ZIVVideoCapture resolution, std::int64_t frameRate);

 protected:
  platform::Logger logger_;

 private:
  ZIVVideoCaptureSettings presets_;
};

class ZIVDeviceInfoIos final : public ZIVDeviceInfo {
 public:
  explicit ZIVDeviceInfoIos(DeviceName deviceName = DeviceName::iPhone8) : deviceName_(deviceName) {}

  DeviceName deviceName() const noexcept { return deviceName_; }

  // Logs "determineCaptureSettings() - set device level to " and this hardware's marketing name,
  // then gives the presets of the device model.
  ZIVVideoCaptureSettings determineCaptureSettings() const override;
  // The presets of the device model (the argument is not consulted): by the model's marketing
  // name in plain text order, at or after "iPhone 8" 352x288 at 20, at or after "iPhone X"
  // 640x480 at 30, at or after "iPad (8th generation)" 1280x720 at 30; each logged.
  ZIVVideoCaptureSettings determineRecommendedCaptureSettingsForDevice(const std::string& deviceString) const;

 private:
  DeviceName deviceName_;
};

}  // namespace KorveliOS
