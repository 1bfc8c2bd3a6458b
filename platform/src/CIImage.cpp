/*
 * Pictures over 4-byte-per-pixel memory, kept alive through a shared owner. A stretched picture
 * keeps its source as owner and draws its own pixels once, on the first bgra() call, into memory
 * taken from the pool. Its destructor gives that memory back.
 */
#include <platform/CIImage.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "PixelMemory.h"
#include "Stretch.h"

namespace platform {

// Returns the pixel memory to the pool instead of freeing it.
CGImage::~CGImage() { detail::givePixelMemory(std::move(bgra_)); }

std::shared_ptr<const CGImage> CGImage::make(std::shared_ptr<const PixelBuffer> pixels, CGImageFormat format) {
  if (!pixels || !pixels->holdsPicture()) return nullptr;
  return std::shared_ptr<const CGImage>(new CGImage(std::move(pixels), format));
}

namespace {

// A picture needs width * height * 4 bytes; a source with fewer gives an empty picture.
bool holds(std::size_t bytes, int width, int height) {
  return width > 0 && height > 0 && bytes >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

}  // namespace

// owner_ keeps the memory behind data_ alive. data_ is null for a stretched picture until it is
// drawn.
CIImage::CIImage(std::shared_ptr<const void> owner, const std::uint8_t* data, int width, int height)
    : owner_(std::move(owner)), data_(data), width_(width), height_(height) {}

CIImage::~CIImage() {
  if (!drawnPixels_.empty()) detail::givePixelMemory(std::move(drawnPixels_));
}

std::shared_ptr<const CIImage> CIImage::make(std::shared_ptr<const PixelBuffer> pixelBuffer) {
  if (!pixelBuffer || !holds(pixelBuffer->bgra.size(), pixelBuffer->width, pixelBuffer->height)) {
    // Bad input gives an empty 0x0 picture, never null.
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
  // data, width and height are read before image is moved into the owner.
  return std::shared_ptr<const CIImage>(new CIImage(std::move(image), data, width, height));
}

// No pixels are drawn here. The Stretch keeps the source's pixel pointer, and the source stays
// alive as owner.
std::shared_ptr<const CIImage> CIImage::stretched(std::shared_ptr<const CIImage> image, int width, int height) {
  if (!image || !image->bgra() || width <= 0 || height <= 0) {
    return std::shared_ptr<const CIImage>(new CIImage(nullptr, nullptr, 0, 0));
  }
  auto stretch = std::make_unique<const detail::Stretch>(image->bgra(), image->width(), image->height(), width, height);
  std::shared_ptr<const CIImage> made(new CIImage(std::move(image), nullptr, width, height));
  // Made here, before anyone can read it.
  const_cast<CIImage&>(*made).stretch_ = std::move(stretch);
  return made;
}

const std::uint8_t* CIImage::bgra() const noexcept {
  if (!stretch_) return data_;
  // call_once draws at most once; concurrent callers wait for the first one. If allocation fails,
  // the flag still completes, so every later call returns null.
  std::call_once(drawn_, [this]() noexcept {
    try {
      std::vector<std::uint8_t> pixels =
          detail::takePixelMemory(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, false);
      detail::StretchedRows rows(*stretch_, -1);
      const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
      for (int y = 0; y < height_; ++y) std::memcpy(pixels.data() + static_cast<std::size_t>(y) * rowBytes, rows.row(y), rowBytes);
      drawnPixels_ = std::move(pixels);
    } catch (const std::bad_alloc&) {
      // Not drawn: an empty picture's pixels.
    }
  });
  // A picture whose drawing failed, or whose size is zero, reads as having no pixels.
  return drawnPixels_.empty() ? nullptr : drawnPixels_.data();
}

}  // namespace platform
