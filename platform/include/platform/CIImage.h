// Stands for the platform's Core Image pictures: an immutable picture with an extent, made from a
// pixel buffer or a Core Graphics image. It refers to the pixels it was made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <platform/CGImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/View.h>

namespace platform {

class CIImage {
 public:
  static std::shared_ptr<const CIImage> make(std::shared_ptr<const PixelBuffer> pixelBuffer);
  static std::shared_ptr<const CIImage> make(CGImageRef image);

  // The picture's rectangle, at the origin, in pixels.
  Rect extent() const noexcept { return Rect{0, 0, static_cast<double>(width_), static_cast<double>(height_)}; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  // BGRA pixels, rows packed: width * height * 4 bytes.
  const std::uint8_t* bgra() const noexcept { return data_; }

 private:
  CIImage(std::shared_ptr<const void> owner, const std::uint8_t* data, int width, int height)
      : owner_(std::move(owner)), data_(data), width_(width), height_(height) {}
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  int width_;
  int height_;
};

using CIImageRef = std::shared_ptr<const CIImage>;

}  // namespace platform
