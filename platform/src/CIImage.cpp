#include <platform/CIImage.h>

#include <cstddef>

#include "PixelMemory.h"

namespace platform {

CGImage::~CGImage() { detail::givePixelMemory(std::move(bgra_)); }

namespace {

// A picture needs width * height * 4 bytes; a source with fewer gives an empty picture.
bool holds(std::size_t bytes, int width, int height) {
  return width > 0 && height > 0 && bytes >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

}  // namespace

std::shared_ptr<const CIImage> CIImage::make(std::shared_ptr<const PixelBuffer> pixelBuffer) {
  if (!pixelBuffer || !holds(pixelBuffer->bgra.size(), pixelBuffer->width, pixelBuffer->height)) {
    return std::shared_ptr<const CIImage>(new CIImage(nullptr, nullptr, 0, 0));
  }
  const std::uint8_t* data = pixelBuffer->bgra.data();
  const int width = pixelBuffer->width;
  const int height = pixelBuffer->height;
  return std::shared_ptr<const CIImage>(new CIImage(std::move(pixelBuffer), data, width, height));
}

std::shared_ptr<const CIImage> CIImage::make(CGImageRef image) {
  if (!image || !holds(image->bgra().size(), image->width(), image->height())) {
    return std::shared_ptr<const CIImage>(new CIImage(nullptr, nullptr, 0, 0));
  }
  const std::uint8_t* data = image->bgra().data();
  const int width = image->width();
  const int height = image->height();
  return std::shared_ptr<const CIImage>(new CIImage(std::move(image), data, width, height));
}

}  // namespace platform
