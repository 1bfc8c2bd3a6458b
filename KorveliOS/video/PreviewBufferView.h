// The view the kit makes for a call's local preview, and its renderer. The renderer owns the
// capture session the application configures and starts, and applies the call's virtual
// background to the camera frames it processes. Drawing comes with the video pipeline; what is
// here is what calls hand over and read. Fields are guarded: the main actor and the transport
// actor both reach them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <platform/CaptureSession.h>
#include <platform/Image.h>
#include <platform/View.h>

#include "video/RenderViewJobQueue.h"
#include "video/VirtualBackgroundDelegate.h"

namespace KorveliOS {

// The size every background image is turned into.
inline constexpr int kVirtualBackgroundWidth = 1280;
inline constexpr int kVirtualBackgroundHeight = 720;

// `image` as background pixels of 1280x720: unchanged when it has that size, else scaled
// (nearest neighbour).
platform::PixelBuffer virtualBackgroundPixels(const platform::Image& image);

class PreviewBufferRenderer final : public VirtualBackgroundDelegate, public platform::RTCVideoRenderer {
 public:
  // Frames of the local track it is added to; counted until drawing comes.
  void renderFrame(const platform::RTCVideoFrame&) override { renderedFrames_.fetch_add(1); }
  std::uint64_t renderedFrameCount() const noexcept { return renderedFrames_.load(); }

  PreviewBufferRenderer() : captureSession_(platform::CaptureSession::make()) {}

  // None once the preview has stopped.
  std::shared_ptr<platform::CaptureSession> captureSession() const;
  std::optional<platform::PixelBuffer> backgroundPixels() const;
  VirtualBackgroundMode backgroundMode() const;

  asio::awaitable<void> feedBackgroundImage(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode) override;
  asio::awaitable<void> removeBackgroundImage() override;

  // Stops the capture session, commits its configuration and drops it.
  void stopPreview();

  // Whether drawing of the preview is paused (local video switched off).
  bool pauseMetalRendering() const noexcept { return pauseMetalRendering_.load(); }
  void setPauseMetalRendering(bool paused) noexcept { pauseMetalRendering_.store(paused); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::CaptureSession> captureSession_;
  std::optional<platform::PixelBuffer> virtualBackgroundPixels_;
  VirtualBackgroundMode virtualBackgroundMode_ = VirtualBackgroundMode::image;
  std::atomic<std::uint64_t> renderedFrames_{0};
  std::atomic<bool> pauseMetalRendering_{false};
};

class PreviewBufferView final : public platform::View, public VideoRenderingView {
 public:
  // A view with its own renderer.
  static std::shared_ptr<PreviewBufferView> make() {
    return std::shared_ptr<PreviewBufferView>(new PreviewBufferView(std::make_shared<PreviewBufferRenderer>()));
  }
  std::shared_ptr<PreviewBufferRenderer> renderer() const {
    std::lock_guard lock(mutex_);
    return renderer_;
  }
  void setRenderer(std::shared_ptr<PreviewBufferRenderer> renderer) {
    std::lock_guard lock(mutex_);
    renderer_ = std::move(renderer);
  }
  std::shared_ptr<platform::RTCVideoRenderer> videoRenderer() const override { return renderer(); }

 private:
  explicit PreviewBufferView(std::shared_ptr<PreviewBufferRenderer> renderer)
      : View("PreviewBufferView"), renderer_(std::move(renderer)) {}
  mutable std::mutex mutex_;
  std::shared_ptr<PreviewBufferRenderer> renderer_;
};

}  // namespace KorveliOS
