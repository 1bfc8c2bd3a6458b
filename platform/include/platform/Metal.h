// Stands for the platform's Metal device, command queue, command buffers, textures and drawables,
// as a CPU drawing surface: a texture is a BGRA picture in memory, a command buffer collects the
// drawables presented on it and shows them on their views when committed. Nothing runs on a
// thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/Image.h>

namespace platform {

enum class MTLPixelFormat { bgra8Unorm };

class MTLTexture {
 public:
  MTLTexture(int width, int height);
  ~MTLTexture();
  MTLTexture(const MTLTexture&) = delete;
  MTLTexture& operator=(const MTLTexture&) = delete;
  int width() const noexcept { return pixels_.width; }
  int height() const noexcept { return pixels_.height; }
  MTLPixelFormat pixelFormat() const noexcept { return MTLPixelFormat::bgra8Unorm; }
  PixelBuffer& pixels() noexcept { return pixels_; }
  const PixelBuffer& pixels() const noexcept { return pixels_; }

 private:
  PixelBuffer pixels_;
};

class MTKView;

// A drawable of a view: its texture, shown on the view once presented and committed.
class CAMetalDrawable {
 public:
  CAMetalDrawable(std::shared_ptr<MTLTexture> texture, std::weak_ptr<MTKView> view)
      : texture_(std::move(texture)), view_(std::move(view)) {}
  const std::shared_ptr<MTLTexture>& texture() const noexcept { return texture_; }
  std::shared_ptr<MTKView> view() const { return view_.lock(); }

 private:
  std::shared_ptr<MTLTexture> texture_;
  std::weak_ptr<MTKView> view_;
};

class MTLCommandBuffer {
 public:
  void present(std::shared_ptr<CAMetalDrawable> drawable);
  // Shows every presented drawable on its view. A second commit does nothing.
  void commit();
  bool committed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CAMetalDrawable>> presented_;
  bool committed_ = false;
};

class MTLCommandQueue {
 public:
  std::shared_ptr<MTLCommandBuffer> makeCommandBuffer() { return std::make_shared<MTLCommandBuffer>(); }
};

class MTLDevice {
 public:
  explicit MTLDevice(std::string name) : name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }
  std::shared_ptr<MTLCommandQueue> makeCommandQueue() { return std::make_shared<MTLCommandQueue>(); }

 private:
  std::string name_;
};

// The system's default device: the CPU surface here, always present.
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

}  // namespace platform
