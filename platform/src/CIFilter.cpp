#include <platform/CIFilter.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace platform {

namespace {

// (a * m + b * (255 - m)) / 255, rounded: exact for every input, so that a white mask gives `a`
// and a black one `b` unchanged.
inline std::uint8_t mix(unsigned a, unsigned b, unsigned m) noexcept {
  const unsigned t = a * m + b * (255 - m) + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace

CIImageRef CIBlendWithMask::outputImage() const {
  if (!input_) return nullptr;
  const int width = input_->width();
  const int height = input_->height();
  auto out = std::make_shared<PixelBuffer>();
  out->width = width;
  out->height = height;
  out->bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const std::uint8_t* in = input_->bgra();
  const bool hasBackground = background_ && background_->bgra();
  const bool hasMask = mask_ && mask_->bgra();
  const int backgroundWidth = hasBackground ? std::min(width, background_->width()) : 0;
  const int backgroundHeight = hasBackground ? std::min(height, background_->height()) : 0;
  const int maskWidth = hasMask ? std::min(width, mask_->width()) : 0;
  const int maskHeight = hasMask ? std::min(height, mask_->height()) : 0;
  static const std::uint8_t kTransparent[4] = {0, 0, 0, 0};
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    const std::uint8_t* source = in + row;
    std::uint8_t* target = out->bgra.data() + row;
    const std::uint8_t* back =
        y < backgroundHeight ? background_->bgra() + static_cast<std::size_t>(y) * background_->width() * 4 : nullptr;
    const std::uint8_t* mask =
        y < maskHeight ? mask_->bgra() + static_cast<std::size_t>(y) * mask_->width() * 4 : nullptr;
    const int both = back && mask ? std::min(backgroundWidth, maskWidth) : 0;
    // The common case, background and mask both present: a tight loop the compiler vectorises.
    for (int x = 0; x < both; ++x) {
      const unsigned m = mask[x * 4 + 1];
      for (int c = 0; c < 4; ++c) target[x * 4 + c] = mix(source[x * 4 + c], back[x * 4 + c], m);
    }
    for (int x = both; x < width; ++x) {
      const unsigned m = mask && x < maskWidth ? mask[x * 4 + 1] : 0;
      const std::uint8_t* b = back && x < backgroundWidth ? back + x * 4 : kTransparent;
      for (int c = 0; c < 4; ++c) target[x * 4 + c] = mix(source[x * 4 + c], b[c], m);
    }
  }
  return CIImage::make(std::shared_ptr<const PixelBuffer>(std::move(out)));
}

}  // namespace platform
