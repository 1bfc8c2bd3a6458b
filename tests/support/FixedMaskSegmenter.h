// A person segmenter for tests: gives a fixed mask for every frame, or fails while told to, and
// counts the frames it was asked about. ScopedSegmenter puts one in place of the default segmenter
// for the length of a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <platform/Vision.h>

#include "support/TestSupport.h"

namespace testsupport {

class FixedMaskSegmenter final : public platform::PersonSegmenter {
 public:
  // A `width` x `height` grey mask whose value at (x, y) is `valueAt(x, y)`.
  FixedMaskSegmenter(int width, int height, const std::function<std::uint8_t(int, int)>& valueAt)
      : mask_(pixelsOf(width, height, [&](int x, int y) {
          const std::uint32_t v = valueAt(x, y);
          return 0xff000000u | v << 16 | v << 8 | v;
        })) {}

  platform::CVPixelBufferRef personMask(const platform::PixelBuffer&) override {
    calls.fetch_add(1);
    if (failing.load()) throw std::runtime_error("segmentation failed");
    if (empty.load()) return nullptr;
    return std::make_shared<platform::PixelBuffer>(*mask_);
  }

  std::atomic<bool> failing{false};
  std::atomic<bool> empty{false};  // no observation
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<platform::PixelBuffer> mask_;
};

class ScopedSegmenter {
 public:
  explicit ScopedSegmenter(std::shared_ptr<platform::PersonSegmenter> segmenter) {
    platform::setPersonSegmenter(std::move(segmenter));
  }
  ~ScopedSegmenter() { platform::setPersonSegmenter(nullptr); }
  ScopedSegmenter(const ScopedSegmenter&) = delete;
  ScopedSegmenter& operator=(const ScopedSegmenter&) = delete;
};

// 255 inside the ellipse centred in a `width` x `height` picture with half-axes a quarter of each
// side, 0 outside.
inline std::uint8_t insideCentredEllipse(int width, int height, double x, double y) {
  const double dx = (x + 0.5 - width / 2.0) / (width / 4.0);
  const double dy = (y + 0.5 - height / 2.0) / (height / 4.0);
  return dx * dx + dy * dy <= 1.0 ? 255 : 0;
}

}  // namespace testsupport
