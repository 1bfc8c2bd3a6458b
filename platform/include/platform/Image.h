// Stands for the platform's image class and pixel buffers: a picture of 8-bit BGRA pixels, rows
// packed, and a name that makes it recognisable in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // width * height * 4 bytes
};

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
