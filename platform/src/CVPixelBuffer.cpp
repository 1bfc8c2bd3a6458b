#include <platform/CVPixelBuffer.h>

#include <new>

#include "PixelMemory.h"

namespace platform {

CVReturn CVPixelBufferCreate(int width, int height, std::uint32_t pixelFormat, const PixelBufferAttributes& attributes,
                             CVPixelBufferRef& out) {
  out.reset();
  if (pixelFormat != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width <= 0 || height <= 0 || width > kCVPixelBufferMaxSide || height > kCVPixelBufferMaxSide) {
    return kCVReturnInvalidSize;
  }
  try {
    auto pixels = detail::takePixelMemory(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, true);
    CVPixelBufferRef buffer(new PixelBuffer{width, height, std::move(pixels), pixelFormat, attributes},
                            [](PixelBuffer* done) {
                              detail::givePixelMemory(std::move(done->bgra));
                              delete done;
                            });
    out = std::move(buffer);
  } catch (const std::bad_alloc&) {
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

}  // namespace platform
