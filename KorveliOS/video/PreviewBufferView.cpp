#include "video/PreviewBufferView.h"

namespace KorveliOS {

platform::PixelBuffer virtualBackgroundPixels(const platform::Image& image) {
  const platform::PixelBuffer& source = image.pixels();
  if (source.width == kVirtualBackgroundWidth && source.height == kVirtualBackgroundHeight) return source;
  platform::PixelBuffer scaled;
  scaled.width = kVirtualBackgroundWidth;
  scaled.height = kVirtualBackgroundHeight;
  scaled.bgra.assign(static_cast<std::size_t>(scaled.width) * scaled.height * 4, 0);
  if (source.width <= 0 || source.height <= 0) return scaled;
  for (int y = 0; y < scaled.height; ++y) {
    const int sy = static_cast<int>(static_cast<long long>(y) * source.height / scaled.height);
    for (int x = 0; x < scaled.width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * source.width / scaled.width);
      const std::size_t from = (static_cast<std::size_t>(sy) * source.width + sx) * 4;
      const std::size_t to = (static_cast<std::size_t>(y) * scaled.width + x) * 4;
      for (int byte = 0; byte < 4; ++byte) scaled.bgra[to + byte] = source.bgra[from + byte];
    }
  }
  return scaled;
}

std::shared_ptr<platform::CaptureSession> PreviewBufferRenderer::captureSession() const {
  std::lock_guard lock(mutex_);
  return captureSession_;
}

std::optional<platform::PixelBuffer> PreviewBufferRenderer::backgroundPixels() const {
  std::lock_guard lock(mutex_);
  return virtualBackgroundPixels_;
}

VirtualBackgroundMode PreviewBufferRenderer::backgroundMode() const {
  std::lock_guard lock(mutex_);
  return virtualBackgroundMode_;
}

asio::awaitable<void> PreviewBufferRenderer::feedBackgroundImage(std::shared_ptr<platform::Image> image,
                                                                 VirtualBackgroundMode mode) {
  std::optional<platform::PixelBuffer> pixels;
  if (image && mode == VirtualBackgroundMode::image) pixels = virtualBackgroundPixels(*image);
  std::lock_guard lock(mutex_);
  virtualBackgroundMode_ = mode;
  if (!image) {
    virtualBackgroundPixels_.reset();
  } else if (pixels) {
    virtualBackgroundPixels_ = std::move(pixels);
  }
  co_return;
}

asio::awaitable<void> PreviewBufferRenderer::removeBackgroundImage() {
  std::lock_guard lock(mutex_);
  virtualBackgroundPixels_.reset();
  virtualBackgroundMode_ = VirtualBackgroundMode::image;
  co_return;
}

void PreviewBufferRenderer::stopPreview() {
  std::shared_ptr<platform::CaptureSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(captureSession_);
  }
  if (!session) return;
  session->stopRunning();
  session->commitConfiguration();
}

}  // namespace KorveliOS
