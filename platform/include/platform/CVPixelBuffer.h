// Stands for the platform's pixel buffers (Core Video) as the kit's image code hands them around:
// a reference to a BGRA picture, with its pixel format and its attributes dictionary. Pixels are
// plain memory here: there is nothing to lock.
#pragma once

#include <cstdint>
#include <memory>

#include <platform/Image.h>

namespace platform {

using CVPixelBufferRef = std::shared_ptr<PixelBuffer>;
using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;

// Attribute keys.
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
inline constexpr const char* kCVPixelBufferCGImageCompatibilityKey = "CGImageCompatibility";
inline constexpr const char* kCVPixelBufferCGBitmapContextCompatibilityKey = "CGBitmapContextCompatibility";
inline constexpr const char* kCVPixelBufferMetalCompatibilityKey = "MetalCompatibility";
inline constexpr const char* kCMSampleAttachmentKey_DisplayImmediately = "DisplayImmediately";

// The largest side a pixel buffer may have.
inline constexpr int kCVPixelBufferMaxSide = 16384;

// Makes a pixel buffer of `width` x `height`, all bytes zero (transparent black). Only BGRA is
// supported; a side that is not positive or larger than kCVPixelBufferMaxSide fails.
CVReturn CVPixelBufferCreate(int width, int height, std::uint32_t pixelFormat, const PixelBufferAttributes& attributes,
                             CVPixelBufferRef& out);

}  // namespace platform
