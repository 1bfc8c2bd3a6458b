// The view the kit makes for a call's local preview, and its renderer. The view is backed by a
// capture preview layer showing the renderer's capture session, which the application configures
// and starts. The renderer processes the camera frames delivered to it: it scales each frame to
// the view's bounds and draws it through a drawing view over the preview layer, and hands the
// full-size frame to its capturer delegate when one is set. While the local video is switched off
// it draws (and hands on) blank frames of the camera frame's size. With a virtual background it
// draws and hands on the frame with the person kept in front of the fed image or of the frame's own
// blurred picture.
//
// Threads: frames are processed on the thread that delivers them; the set-up, the bounds refresh,
// the drawing and stopPreview() run on the main actor; the background requests come from the
// call's executor. The state they share is guarded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/CaptureOutput.h>
#include <platform/CaptureSession.h>
#include <platform/Image.h>
#include <platform/Logger.h>
#include <platform/SampleBuffer.h>
#include <platform/View.h>
#include <platform/webrtc/RTCVideoFrame.h>

#include "video/BufferMetalView.h"
#include "video/QORCapturerDelegate.h"
#include "video/RenderViewJobQueue.h"
#include "video/VirtualBackgroundDelegate.h"

namespace KorveliOS {

class PreviewBufferView;

// The size background images are turned into: 720 high (1280 x 720 is kept as it is).
inline constexpr int kVirtualBackgroundWidth = 1280;
inline constexpr int kVirtualBackgroundHeight = 720;

// How a stopped preview waits for its session to report running before it stops it.
inline constexpr std::chrono::milliseconds kStopPreviewRunningWait{1000};
inline constexpr std::chrono::milliseconds kStopPreviewRunningPoll{10};

// The orientation a picture is drawn with (the platform's image orientation values).
enum class ImageOrientation : std::uint32_t { up = 1 };

class PreviewBufferRenderer final : public VirtualBackgroundDelegate,
                                    public platform::RTCVideoRenderer,
                                    public std::enable_shared_from_this<PreviewBufferRenderer> {
 public:
  // A renderer for `view` (held weakly: the view owns its renderer). Starts the set-up task on the
  // main actor: the render context, the drawing view and the session's configuration.
  static std::shared_ptr<PreviewBufferRenderer> make(const std::shared_ptr<PreviewBufferView>& view);
  PreviewBufferRenderer(const PreviewBufferRenderer&) = delete;
  PreviewBufferRenderer& operator=(const PreviewBufferRenderer&) = delete;

  // Attached to the local video track, the renderer draws nothing of it: it draws camera frames.
  void renderFrame(const platform::RTCVideoFrame&) override {}

  // One camera frame, on the thread that delivers it; never throws (failures are logged).
  void captureOutput(const platform::CaptureOutput& output, const platform::SampleBuffer& sampleBuffer,
                     platform::CaptureConnection& connection);

  // Reads the preview layer's session into `session`; throws ZIVClientError(captureSessionIsNil)
  // when there is none, else gives it the renderer's preset.
  void configureSession();
  // Shows `captureSession` in the view's preview layer; the layer's session (none without view).
  std::shared_ptr<platform::CaptureSession> previewLayerSession();

  // On the main actor: waits (bounded) for `session` to report running, stops it and commits its
  // configuration; reads the session again from the preview layer; clears the drawn picture and
  // drops the shared segmentation and blur processors.
  asio::awaitable<void> stopPreview();

  asio::awaitable<void> feedBackgroundImage(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode) override;
  asio::awaitable<void> removeBackgroundImage() override;

  // Sets `connection`'s video orientation from the device's orientation and kind; the picture is
  // always drawn up.
  static ImageOrientation applyOrientation(platform::CaptureConnection& connection);

  std::shared_ptr<PreviewBufferView> view() const { return view_.lock(); }
  // The session the preview layer shows; the application configures and starts it.
  const std::shared_ptr<platform::CaptureSession>& captureSession() const noexcept { return captureSession_; }
  // The preview layer's session as last read (set-up, stopPreview()).
  std::shared_ptr<platform::CaptureSession> session() const;
  platform::CaptureSessionPreset sessionPreset() const noexcept { return sessionPreset_; }
  const std::shared_ptr<platform::CaptureVideoDataOutput>& videoDataOutput() const noexcept { return videoDataOutput_; }
  const platform::DispatchQueue& videoQueue() const noexcept { return videoQueue_; }
  std::shared_ptr<BufferMetalView> bufferMetalView() const;
  std::shared_ptr<platform::CIContext> ciContext() const;
  platform::CVPixelBufferRef backgroundPixels() const;
  VirtualBackgroundMode backgroundMode() const;
  // The view's bounds as last recorded on the main actor; frames are scaled to them.
  platform::Rect bounds() const;

  // The capturer delegate that receives processed frames (held weakly); none by default.
  std::shared_ptr<QORCapturerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QORCapturerDelegate> delegate);

  // Whether blank frames are drawn (local video switched off).
  bool pauseMetalRendering() const noexcept { return pauseMetalRendering_.load(); }
  void setPauseMetalRendering(bool paused) noexcept { pauseMetalRendering_.store(paused); }

 private:
  explicit PreviewBufferRenderer(const std::shared_ptr<PreviewBufferView>& view);

  void setUp();
  void refreshBounds();
  void processBlankFrame(const platform::SampleBuffer& sampleBuffer, platform::CaptureConnection& connection);
  void processPlainFrame(const platform::SampleBuffer& sampleBuffer, platform::CaptureConnection& connection);
  void processBackgroundFrame(const platform::SampleBuffer& sampleBuffer,
                              const platform::CVPixelBufferRef& backgroundPixels,
                              platform::CaptureConnection& connection, bool blur);
  // The background picture stretched to a frame's size, as the blend would stretch it: made once per
  // picture and size, not per frame.
  platform::CVPixelBufferRef backgroundAtSize(const platform::CVPixelBufferRef& picture, int width, int height,
                                              const platform::CIContext& context);
  asio::awaitable<void> stopOnMainActor();
  asio::awaitable<platform::CVPixelBufferRef> backgroundPixelsOf(std::shared_ptr<platform::Image> image);

  const std::weak_ptr<PreviewBufferView> view_;
  const std::shared_ptr<platform::CaptureVideoDataOutput> videoDataOutput_;
  const platform::DispatchQueue videoQueue_;
  const platform::Logger logger_;
  const std::shared_ptr<platform::CaptureSession> captureSession_;
  const platform::CaptureSessionPreset sessionPreset_ = platform::CaptureSessionPreset::high;

  mutable std::mutex mutex_;
  std::weak_ptr<QORCapturerDelegate> delegate_;
  platform::CVPixelBufferRef virtualBackgroundPixels_;
  // The last background picture stretched to the frames' size (see backgroundAtSize).
  struct SizedBackground {
    platform::CVPixelBufferRef picture;
    platform::CVPixelBufferRef sized;
  };
  SizedBackground sizedBackground_;
  VirtualBackgroundMode virtualBackgroundMode_ = VirtualBackgroundMode::image;
  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<BufferMetalView> bufferMetalView_;
  platform::Rect bounds_;
  std::shared_ptr<platform::CIContext> ciContext_;

  std::atomic<bool> pauseMetalRendering_{false};
  std::atomic<bool> tooOldSystemLogged_{false};
  std::atomic<bool> segmentationFailing_{false};
};

class PreviewBufferView final : public platform::View, public VideoRenderingView {
 public:
  // A view with its own renderer, backed by a capture preview layer.
  static std::shared_ptr<PreviewBufferView> make(platform::Rect frame = {});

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
  explicit PreviewBufferView(platform::Rect frame);
  mutable std::mutex mutex_;
  std::shared_ptr<PreviewBufferRenderer> renderer_;
};

}  // namespace KorveliOS
