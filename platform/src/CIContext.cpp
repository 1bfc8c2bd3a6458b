/*
 * Renders pictures into pixel buffers and textures by copying 4-byte pixels row by row. Every
 * entry point goes through copyRegion, which clips the region to the source, the target and the
 * given size.
 */
#include <platform/CIContext.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include <platform/vImage.h>

#include "PixelMemory.h"

namespace platform {

namespace {

// Copies the part of `image` that starts at (`fromX`, `fromY`) into `target` from its top-left
// corner, `width` x `height` pixels at most, cut to both.
void copyRegion(const CIImage& image, int fromX, int fromY, int width, int height, PixelBuffer& target) {
  // A picture rendered into the buffer it was made of changes nothing.
  if (!image.bgra() || image.bgra() == target.bgra.data() ||
      target.bgra.size() < target.bytesPerRow() * static_cast<std::size_t>(std::max(target.height, 0))) {
    // Also does nothing when the target's storage is shorter than bytesPerRow times its height.
    return;
  }
  const int x0 = std::max(fromX, 0);
  const int y0 = std::max(fromY, 0);
  // Example: with fromX -3, width 10, an 8-wide image and a 20-wide target, x0 is 0 and the count
  // is min(8, 17, 7) = 7 columns, written from target column 3.
  const int columns = std::min({image.width() - x0, target.width - (x0 - fromX), width - (x0 - fromX)});
  const int rows = std::min({image.height() - y0, target.height - (y0 - fromY), height - (y0 - fromY)});
  if (columns <= 0 || rows <= 0) return;
  // Source rows are taken as tightly packed, width * 4 bytes each.
  const std::size_t sourceRow = static_cast<std::size_t>(image.width()) * 4;
  for (int row = 0; row < rows; ++row) {
    const std::uint8_t* from = image.bgra() + static_cast<std::size_t>(y0 + row) * sourceRow + static_cast<std::size_t>(x0) * 4;
    std::uint8_t* to = target.bgra.data() + static_cast<std::size_t>(y0 - fromY + row) * target.bytesPerRow() +
                       static_cast<std::size_t>(x0 - fromX) * 4;
    std::memcpy(to, from, static_cast<std::size_t>(columns) * 4);
  }
}

// Turns non-finite bounds into 0 and clamps the rest to ±1e9 before truncating, so the int
// conversion stays in range.
int whole(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::clamp(value, -1e9, 1e9));
}

}  // namespace

void CIContext::render(const CIImage& image, PixelBuffer& buffer) const {
  copyRegion(image, 0, 0, image.width(), image.height(), buffer);
}

CVPixelBufferRef CIContext::createPixelBuffer(const CIImage& image, const PixelBufferAttributes& attributes) const {
  const int width = image.width();
  const int height = image.height();
  // Empty, pixel-less or oversized pictures give null rather than a buffer.
  if (!image.bgra() || width <= 0 || height <= 0 || width > kCVPixelBufferMaxSide || height > kCVPixelBufferMaxSide) {
    return nullptr;
  }
  CVPixelBufferRef buffer;
  try {
    buffer = detail::recycledPixelBuffer(width, height, false, attributes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A buffer the size of the picture receives every pixel.
  copyRegion(image, 0, 0, width, height, *buffer);
  return buffer;
}

// The command buffer and color space are not used. The copy happens at once, into the texture's
// pixels.
void CIContext::render(const CIImage& image, MTLTexture& texture, MTLCommandBuffer*, Rect bounds, CGColorSpace) const {
  copyRegion(image, whole(bounds.x), whole(bounds.y), whole(bounds.width), whole(bounds.height), texture.pixels());
}

std::shared_ptr<CIRenderTask> CIContext::startTask(const CIImage& image, const CIRenderDestination& destination) const {
  // Throws before anything is copied when there is no texture.
  if (!destination.texture) throw VImageException(VImageError::nullPointerArgument);
  copyRegion(image, 0, 0, image.width(), image.height(), destination.texture->pixels());
  return std::make_shared<CIRenderTask>();
}

}  // namespace platform
