// Stands for the platform's image class and pixel buffers: a picture of 8-bit BGRA pixels, rows
// packed, and a name that makes it recognisable in tests. A pixel buffer handed around by
// reference is a CVPixelBufferRef (platform/CVPixelBuffer.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A four-character pixel format code.
inline constexpr std::uint32_t kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

// A pixel buffer's attributes: entries whose values are dictionaries of flags.
using PixelBufferAttributes = std::map<std::string, std::map<std::string, bool>>;

struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // width * height * 4 bytes
  std::uint32_t pixelFormat = kCVPixelFormatType_32BGRA;
  PixelBufferAttributes attributes{};

  std::size_t bytesPerRow() const noexcept { return static_cast<std::size_t>(width > 0 ? width : 0) * 4; }
  // Whether it holds a picture: both sides positive and all of their pixels there.
  bool holdsPicture() const noexcept {
    return width > 0 && height > 0 && bgra.size() >= bytesPerRow() * static_cast<std::size_t>(height);
  }
};

// The picture as a PNG file's bytes (stands for the image class's PNG data); empty when the buffer
// holds no picture.
std::vector<std::uint8_t> pngData(const PixelBuffer& pixels);

class Image {
 public:
  // An image of `width` x `height` filled with one BGRA colour.
  static std::shared_ptr<Image> make(int width, int height, std::uint32_t bgra = 0, std::string name = {});
  int width() const noexcept { return pixels_.width; }
  int height() const noexcept { return pixels_.height; }
  const PixelBuffer& pixels() const noexcept { return pixels_; }
  const std::string& name() const noexcept { return name_; }

 private:
  Image(PixelBuffer pixels, std::string name) : pixels_(std::move(pixels)), name_(std::move(name)) {}
  PixelBuffer pixels_;
  std::string name_;
};

}  // namespace platform
