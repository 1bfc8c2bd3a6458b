#include <platform/Metal.h>

#include <platform/MTKView.h>

#include "PixelMemory.h"

namespace platform {

MTLTexture::MTLTexture(int width, int height) {
  pixels_.width = width > 0 ? width : 0;
  pixels_.height = height > 0 ? height : 0;
  pixels_.bgra = detail::takePixelMemory(pixels_.bytesPerRow() * static_cast<std::size_t>(pixels_.height), true);
}

MTLTexture::~MTLTexture() { detail::givePixelMemory(std::move(pixels_.bgra)); }

void MTLCommandBuffer::present(std::shared_ptr<CAMetalDrawable> drawable) {
  std::lock_guard lock(mutex_);
  if (drawable && !committed_) presented_.push_back(std::move(drawable));
}

void MTLCommandBuffer::commit() {
  std::vector<std::shared_ptr<CAMetalDrawable>> presented;
  {
    std::lock_guard lock(mutex_);
    if (committed_) return;
    committed_ = true;
    presented.swap(presented_);
  }
  for (const auto& drawable : presented) {
    if (const auto view = drawable->view()) view->show(drawable->texture());
  }
}

bool MTLCommandBuffer::committed() const {
  std::lock_guard lock(mutex_);
  return committed_;
}

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
  static const auto device = std::make_shared<MTLDevice>("CPU surface");
  return device;
}

}  // namespace platform
