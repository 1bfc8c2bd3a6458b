// Stands for the platform's MetalKit view: a view with a drawable size whose current drawable is a
// new BGRA texture of that size; `draw()` asks its delegate to draw at once, and a drawable
// presented and committed becomes the view's shown picture, which tests read back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <platform/Metal.h>
#include <platform/View.h>

namespace platform {

class MTKView;

class MTKViewDelegate {
 public:
  virtual ~MTKViewDelegate() = default;
  virtual void drawInMTKView(MTKView& view) = 0;
  virtual void mtkViewDrawableSizeWillChange(MTKView& view, Size size) = 0;
};

class MTKView final : public View {
 public:
  static std::shared_ptr<MTKView> make(Rect frame = {}, std::shared_ptr<MTLDevice> device = nullptr) {
    return std::shared_ptr<MTKView>(new MTKView(frame, std::move(device)));
  }

  std::shared_ptr<MTLDevice> device() const;
  void setDevice(std::shared_ptr<MTLDevice> device);
  // Whole pixels: each side is truncated and at least 0.
  Size drawableSize() const;
  void setDrawableSize(Size size);
  bool isPaused() const;
  void setPaused(bool paused);
  bool enableSetNeedsDisplay() const;
  void setEnableSetNeedsDisplay(bool enable);
  bool framebufferOnly() const;
  void setFramebufferOnly(bool framebufferOnly);
  MTLPixelFormat colorPixelFormat() const { return MTLPixelFormat::bgra8Unorm; }
  bool isHidden() const;
  void setHidden(bool hidden);
  // Held weakly.
  std::shared_ptr<MTKViewDelegate> delegate() const;
  void setDelegate(std::weak_ptr<MTKViewDelegate> delegate);

  // A new drawable whose texture has the drawable size, all transparent black; none when the
  // view has no device or the drawable size is empty.
  std::shared_ptr<CAMetalDrawable> currentDrawable();
  // Calls the delegate's drawInMTKView at once.
  void draw();

  // The texture of the drawable last presented and committed (none yet: none), and how many
  // were.
  std::shared_ptr<const MTLTexture> presentedTexture() const;
  std::uint64_t presentedCount() const;
  // Called by a committed command buffer.
  void show(std::shared_ptr<const MTLTexture> texture);

 private:
  MTKView(Rect frame, std::shared_ptr<MTLDevice> device) : View("MTKView", frame), device_(std::move(device)) {}

  mutable std::mutex mutex_;
  std::shared_ptr<MTLDevice> device_;
  Size drawableSize_;
  bool paused_ = false;
  bool enableSetNeedsDisplay_ = false;
  bool framebufferOnly_ = true;
  bool hidden_ = false;
  std::weak_ptr<MTKViewDelegate> delegate_;
  std::shared_ptr<const MTLTexture> presented_;
  std::uint64_t presentedCount_ = 0;
};

}  // namespace platform
