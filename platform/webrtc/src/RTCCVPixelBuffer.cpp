#include <platform/webrtc/RTCCVPixelBuffer.h>

#include <cstddef>
#include <cstdint>

namespace platform {

namespace {

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value)); }

}  // namespace

std::shared_ptr<const RTCI420Buffer> RTCCVPixelBuffer::toI420() const {
  const int w = width();
  const int h = height();
  auto out = std::make_shared<RTCI420Buffer>(w, h);
  if (w <= 0 || h <= 0 || pixelBuffer_->bgra.size() < static_cast<std::size_t>(w) * h * 4) return out;
  const std::uint8_t* bgra = pixelBuffer_->bgra.data();
  const auto pixel = [&](int x, int y) { return bgra + (static_cast<std::size_t>(y) * w + x) * 4; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = pixel(x, y);
      out->dataY()[y * w + x] = clampByte(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  // Chroma from the average of each 2x2 block (the last row or column alone when odd).
  for (int cy = 0; cy < out->chromaHeight(); ++cy) {
    for (int cx = 0; cx < out->chromaWidth(); ++cx) {
      int b = 0, g = 0, r = 0, n = 0;
      for (int dy = 0; dy < 2 && 2 * cy + dy < h; ++dy) {
        for (int dx = 0; dx < 2 && 2 * cx + dx < w; ++dx) {
          const std::uint8_t* p = pixel(2 * cx + dx, 2 * cy + dy);
          b += p[0];
          g += p[1];
          r += p[2];
          ++n;
        }
      }
      b /= n;
      g /= n;
      r /= n;
      const int index = cy * out->chromaWidth() + cx;
      out->dataU()[index] = clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out->dataV()[index] = clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
  return out;
}

}  // namespace platform
