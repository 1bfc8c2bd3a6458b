// The device the kit runs on, as far as capture goes.
#pragma once

#include <KorveliOS/ZIVVideoCapture.h>

namespace KorveliOS {

class ZIVDevice {
 public:
  // The capture settings recommended for this device, worked out (and logged) anew at each call,
  // on the caller's thread.
  static ZIVVideoCaptureSettings recommendedCaptureSettings();
};

}  // namespace KorveliOS
