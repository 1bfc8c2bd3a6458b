#include <platform/Image.h>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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

std::vector<std::uint8_t> pngData(const PixelBuffer& pixels) {
  if (!pixels.holdsPicture()) return {};
  const cv::Mat picture(pixels.height, pixels.width, CV_8UC4, const_cast<std::uint8_t*>(pixels.bgra.data()),
                        pixels.bytesPerRow());
  std::vector<std::uint8_t> png;
  try {
    if (!cv::imencode(".png", picture, png)) png.clear();
  } catch (const cv::Exception&) {
    png.clear();
  }
  return png;
}

}  // namespace platform
