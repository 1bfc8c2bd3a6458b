/*
 * Recommended capture settings come from a fresh iPhone8 device information each call, uncached.
 */
#include <KorveliOS/ZIVDevice.h>

#include "video/ZIVDeviceInfo.h"

namespace KorveliOS {

ZIVVideoCaptureSettings ZIVDevice::recommendedCaptureSettings() {
  return ZIVDeviceInfoIos(DeviceName::iPhone8).determineCaptureSettings();
}

}  // namespace KorveliOS
