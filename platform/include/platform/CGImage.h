// Stands for the platform's Core Graphics images: an immutable picture of 32-bit pixels described
// by an image format. The pixels are kept in BGRA memory order whatever the format says; the
// format travels with them for those who ask.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <platform/Image.h>

namespace platform {

enum class CGColorSpace { deviceRGB };

// Bitmap info: the alpha position of 32-bit pixels (the low bits) and their byte order.
inline constexpr std::uint32_t kCGImageAlphaNone = 0;
inline constexpr std::uint32_t kCGImageAlphaPremultipliedLast = 1;
inline constexpr std::uint32_t kCGImageAlphaPremultipliedFirst = 2;
inline constexpr std::uint32_t kCGImageAlphaLast = 3;
inline constexpr std::uint32_t kCGImageAlphaFirst = 4;
inline constexpr std::uint32_t kCGImageAlphaNoneSkipLast = 5;
inline constexpr std::uint32_t kCGImageAlphaNoneSkipFirst = 6;
inline constexpr std::uint32_t kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr std::uint32_t kCGBitmapByteOrderDefault = 0 << 12;
inline constexpr std::uint32_t kCGBitmapByteOrder16Little = 1 << 12;
inline constexpr std::uint32_t kCGBitmapByteOrder32Little = 2 << 12;
inline constexpr std::uint32_t kCGBitmapByteOrder16Big = 3 << 12;
inline constexpr std::uint32_t kCGBitmapByteOrder32Big = 4 << 12;
inline constexpr std::uint32_t kCGBitmapByteOrderMask = 0x7000;

enum class CGColorRenderingIntent { defaultIntent };

struct CGImageFormat {
  std::uint32_t bitsPerComponent = 8;
  std::uint32_t bitsPerPixel = 32;
  bool hasColorSpace = false;  // device RGB when set
  std::uint32_t bitmapInfo = 0;
  std::uint32_t version = 0;
  CGColorRenderingIntent renderingIntent = CGColorRenderingIntent::defaultIntent;
  friend bool operator==(const CGImageFormat&, const CGImageFormat&) = default;
};

class CGImage {
 public:
  // Takes `bgra` (width * height * 4 bytes, rows packed).
  static std::shared_ptr<const CGImage> make(int width, int height, std::vector<std::uint8_t> bgra,
                                             CGImageFormat format) {
    return std::shared_ptr<const CGImage>(new CGImage(width, height, std::move(bgra), format));
  }
  // An image of the pixel buffer's picture on the buffer's own memory, which it keeps (no copy), as
  // the platform makes an image of a pixel buffer's surface: the buffer must not be written while
  // the image lives. None for a buffer that holds no picture.
  static std::shared_ptr<const CGImage> make(std::shared_ptr<const PixelBuffer> pixels, CGImageFormat format);
  ~CGImage();
  CGImage(const CGImage&) = delete;
  CGImage& operator=(const CGImage&) = delete;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  // width * height * 4 bytes, rows packed.
  std::span<const std::uint8_t> bgra() const noexcept { return pixels_; }
  const CGImageFormat& format() const noexcept { return format_; }

 private:
  CGImage(int width, int height, std::vector<std::uint8_t> bgra, CGImageFormat format)
      : width_(width), height_(height), bgra_(std::move(bgra)), pixels_(bgra_), format_(format) {}
  CGImage(std::shared_ptr<const PixelBuffer> shared, CGImageFormat format)
      : width_(shared->width),
        height_(shared->height),
        shared_(std::move(shared)),
        pixels_(shared_->bgra.data(), shared_->bytesPerRow() * static_cast<std::size_t>(shared_->height)),
        format_(format) {}
  int width_;
  int height_;
  std::vector<std::uint8_t> bgra_;  // its own pixels
  std::shared_ptr<const PixelBuffer> shared_;  // or a pixel buffer's
  std::span<const std::uint8_t> pixels_;
  CGImageFormat format_;
};

using CGImageRef = std::shared_ptr<const CGImage>;

}  // namespace platform
