#include <platform/CVPixelBuffer.h>

#include <new>

namespace platform {

CVReturn CVPixelBufferCreate(int width, int height, std::uint32_t pixelFormat, const PixelBufferAttributes& attributes,
                             CVPixelBufferRef& out) {
  out.reset();
  if (pixelFormat != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width <= 0 || height <= 0 || width > kCVPixelBufferMaxSide || height > kCVPixelBufferMaxSide) {
    return kCVReturnInvalidSize;
  }
  try {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->bgra.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    buffer->pixelFormat = pixelFormat;
    buffer->attributes = attributes;
    out = std::move(buffer);
  } catch (const std::bad_alloc&) {
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

}  // namespace platform
