/*
 * Creates BGRA pixel buffers from the recycled pool, reporting the reason for each refusal as a
 * CVReturn code.
 */
#include <platform/CVPixelBuffer.h>

#include <new>

#include "PixelMemory.h"

namespace platform {

CVReturn CVPixelBufferCreate(int width, int height, std::uint32_t pixelFormat, const PixelBufferAttributes& attributes,
                             CVPixelBufferRef& out) {
  // Cleared first, so every failure leaves out null.
  out.reset();
  if (pixelFormat != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width <= 0 || height <= 0 || width > kCVPixelBufferMaxSide || height > kCVPixelBufferMaxSide) {
    return kCVReturnInvalidSize;
  }
  try {
    out = detail::recycledPixelBuffer(width, height, true, attributes);
  } catch (const std::bad_alloc&) {
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

}  // namespace platform
