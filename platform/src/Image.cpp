#include <platform/Image.h>

#include <algorithm>

namespace platform {

std::shared_ptr<Image> Image::make(int width, int height, std::uint32_t bgra, std::string name) {
  PixelBuffer pixels;
  pixels.width = std::max(width, 0);
  pixels.height = std::max(height, 0);
  pixels.bgra.resize(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4);
  for (std::size_t i = 0; i < pixels.bgra.size(); i += 4) {
    for (std::size_t byte = 0; byte < 4; ++byte) pixels.bgra[i + byte] = static_cast<std::uint8_t>(bgra >> (8 * byte));
  }
  return std::shared_ptr<Image>(new Image(std::move(pixels), std::move(name)));
}

}  // namespace platform
