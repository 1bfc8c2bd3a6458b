// The kit's only way to make capture settings.
#pragma once

#include <cstdint>
#include <memory>

#include <KorveliOS/ZIVVideoCapture.h>

namespace KorveliOS {

class ZIVVideoCaptureSettingFactory {
 public:
  // A new setting of exactly `resolution` and `frameRate` (neither checked). Logs at info
  // "ZIVVideoCaptureSetting captureSettingWithResolution" with "frameRate" and "resolution" (the
  // resolution's position among all cases) as metadata.
  static std::shared_ptr<const ZIVVideoCaptureSetting> captureSettingWithResolution(ZIVVideoCapture resolution,
                                                                                    std::int64_t frameRate);
  // The same without the log entry.
  static std::shared_ptr<const ZIVVideoCaptureSetting> make(ZIVVideoCapture resolution, std::int64_t frameRate);
};

// The position of `resolution` in allCases (0 to 3); 0 when it is none of them.
int captureResolutionIndex(ZIVVideoCapture resolution) noexcept;

}  // namespace KorveliOS
