// Stands for the platform's capture-device discovery session, for cameras: the machine's video
// sources as GStreamer's device monitor lists them (class "Video/Source": V4L2 cameras and
// whatever else the machine's device providers offer). The first source is the front camera
// unless a source says where it sits; a source that says nothing more has no position. The
// listing runs on the media engine's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <platform/CaptureDevice.h>

namespace platform {

struct CaptureDeviceDescription {
  CaptureDevicePosition position = CaptureDevicePosition::unspecified;
  std::string localizedName;
  std::string uniqueID;
};

class CaptureDeviceDiscoverySession {
 public:
  // Lists the video sources at `position` on the media engine's thread (after GStreamer has
  // started) and calls `done` there with them, in the monitor's order.
  static void discover(CaptureDevicePosition position, std::function<void(std::vector<CaptureDeviceDescription>)> done);

  // The device providers asked, by factory name; none set: every provider of the machine,
  // through the device monitor. Tests set their own (an empty list finds nothing).
  static void setDeviceProviders(std::optional<std::vector<std::string>> providers);
};

}  // namespace platform
