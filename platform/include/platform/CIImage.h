// Stands for the platform's Core Image pictures: an immutable picture with an extent, made from a
// pixel buffer or a Core Graphics image. It refers to the pixels it was made from. A picture
// stretched to another size is drawn lazily, as the platform draws a transformed picture: nothing
// when it is made, and only the pixels asked for where it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/CGImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/View.h>

namespace platform {

namespace detail {
struct Stretch;
}

class CIImage {
 public:
  static std::shared_ptr<const CIImage> make(std::shared_ptr<const PixelBuffer> pixelBuffer);
  static std::shared_ptr<const CIImage> make(CGImageRef image);
  // `image` stretched to `width` x `height`, its aspect not kept, sampled bilinearly: the pixels
  // vImageScale_ARGB8888 gives when it enlarges the picture. Nothing is drawn here; a filter that
  // reads it samples the rows it needs from `image`'s pixels, which it keeps. An empty picture or a
  // side that is not positive gives an empty picture.
  static std::shared_ptr<const CIImage> stretched(std::shared_ptr<const CIImage> image, int width, int height);
  ~CIImage();
  CIImage(const CIImage&) = delete;
  CIImage& operator=(const CIImage&) = delete;

  // The picture's rectangle, at the origin, in pixels.
  Rect extent() const noexcept { return Rect{0, 0, static_cast<double>(width_), static_cast<double>(height_)}; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  // BGRA pixels, rows packed: width * height * 4 bytes. A stretched picture is drawn whole on the
  // first call (none when there is no memory for it).
  const std::uint8_t* bgra() const noexcept;
  // How a stretched picture is sampled from the one it was made from; none for other pictures.
  const detail::Stretch* stretch() const noexcept { return stretch_.get(); }

 private:
  CIImage(std::shared_ptr<const void> owner, const std::uint8_t* data, int width, int height);
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  int width_;
  int height_;
  std::unique_ptr<const detail::Stretch> stretch_;
  mutable std::once_flag drawn_;
  mutable std::vector<std::uint8_t> drawnPixels_;
};

using CIImageRef = std::shared_ptr<const CIImage>;

}  // namespace platform
