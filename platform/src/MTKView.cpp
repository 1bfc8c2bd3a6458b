#include <platform/MTKView.h>

#include <algorithm>
#include <cmath>

namespace platform {

std::shared_ptr<MTLDevice> MTKView::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

void MTKView::setDevice(std::shared_ptr<MTLDevice> device) {
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
}

Size MTKView::drawableSize() const {
  std::lock_guard lock(mutex_);
  return drawableSize_;
}

void MTKView::setDrawableSize(Size size) {
  const auto whole = [](double side) { return std::isfinite(side) ? std::clamp(std::floor(side), 0.0, 16384.0) : 0.0; };
  std::lock_guard lock(mutex_);
  drawableSize_ = Size{whole(size.width), whole(size.height)};
}

bool MTKView::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void MTKView::setPaused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

bool MTKView::enableSetNeedsDisplay() const {
  std::lock_guard lock(mutex_);
  return enableSetNeedsDisplay_;
}

void MTKView::setEnableSetNeedsDisplay(bool enable) {
  std::lock_guard lock(mutex_);
  enableSetNeedsDisplay_ = enable;
}

bool MTKView::framebufferOnly() const {
  std::lock_guard lock(mutex_);
  return framebufferOnly_;
}

void MTKView::setFramebufferOnly(bool framebufferOnly) {
  std::lock_guard lock(mutex_);
  framebufferOnly_ = framebufferOnly;
}

bool MTKView::isHidden() const {
  std::lock_guard lock(mutex_);
  return hidden_;
}

void MTKView::setHidden(bool hidden) {
  std::lock_guard lock(mutex_);
  hidden_ = hidden;
}

std::shared_ptr<MTKViewDelegate> MTKView::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void MTKView::setDelegate(std::weak_ptr<MTKViewDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<CAMetalDrawable> MTKView::currentDrawable() {
  Size size;
  {
    std::lock_guard lock(mutex_);
    if (!device_) return nullptr;
    size = drawableSize_;
  }
  if (size.width < 1 || size.height < 1) return nullptr;
  auto texture = std::make_shared<MTLTexture>(static_cast<int>(size.width), static_cast<int>(size.height));
  return std::make_shared<CAMetalDrawable>(std::move(texture),
                                           std::static_pointer_cast<MTKView>(shared_from_this()));
}

void MTKView::draw() {
  if (const auto d = delegate()) d->drawInMTKView(*this);
}

std::shared_ptr<const MTLTexture> MTKView::presentedTexture() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

std::uint64_t MTKView::presentedCount() const {
  std::lock_guard lock(mutex_);
  return presentedCount_;
}

void MTKView::show(std::shared_ptr<const MTLTexture> texture) {
  std::lock_guard lock(mutex_);
  presented_ = std::move(texture);
  ++presentedCount_;
}

}  // namespace platform
