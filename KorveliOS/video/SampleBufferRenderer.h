// The renderer of the kit's remote video view. The media handler adds it to the call's remote
// video track; every frame is turned into a BGRA picture of the view's size (the frame scaled to
// the view's height, keeping its aspect, and centred) and shown: through the view's drawing view
// normally, or enqueued on the view's display layer while picture in picture runs.
//
// Frames come on the track's streaming thread; the bounds, the drawing context and the drawing
// view are written on the main actor and read there under a lock. Each renderer converts I420
// frames in a work buffer of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/CaptureSession.h>
#include <platform/Logger.h>
#include <platform/SampleBuffer.h>
#include <platform/View.h>
#include <platform/webrtc/RTCVideoFrame.h>

#include "video/QORAccelerateProcessor.h"

namespace KorveliOS {

class BufferMetalView;
class SampleBufferView;

// The name of the remote renderers' drawing contexts.
inline constexpr const char* kSampleBufferContextName = "sample-buffer-view-queue";

class SampleBufferRenderer final : public platform::PictureInPictureControllerDelegate,
                                   public platform::RTCVideoRenderer,
                                   public std::enable_shared_from_this<SampleBufferRenderer> {
 public:
  // The renderer of `view` (held weakly: the view owns its renderer). Generates the shared
  // conversion and starts the set-up task on the main actor, which makes the drawing context and,
  // when there is a drawing device, the drawing view hosted by `view`.
  static std::shared_ptr<SampleBufferRenderer> make(const std::shared_ptr<SampleBufferView>& view);
  SampleBufferRenderer(const SampleBufferRenderer&) = delete;
  SampleBufferRenderer& operator=(const SampleBufferRenderer&) = delete;

  // On the track's streaming thread: refreshes the recorded bounds (main actor), converts and
  // sizes the frame and displays it. Failures are logged at error level; the frame is dropped.
  void renderFrame(const platform::RTCVideoFrame& frame) override;
  void setSize(platform::Size) {}

  // Frames the track handed to renderFrame, whether shown or not.
  std::uint64_t renderedFrameCount() const noexcept { return renderedFrames_.load(); }

  // The frame as a sample buffer of `bounds`' size presented at `time`: scaled to the bounds'
  // height keeping its aspect (width over height) and centred, the uncovered part transparent
  // black. Nothing (no optional value) when the bounds are still the zero rectangle: the frame is
  // dropped silently; a null sample buffer when none could be made. Throws
  // ZIVClientError(sampleBufferCreationError) when a pixel buffer cannot be made, VImageException
  // when scaling fails.
  static std::optional<platform::CMSampleBufferRef> makeViewSizedSampleBuffer(
      platform::Rect bounds, const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer,
      const platform::CIContext& context, platform::CMTime time);

  std::shared_ptr<BufferMetalView> bufferMetalView() const;
  std::shared_ptr<platform::CIContext> ciContext() const;
  // The view's bounds as last recorded on the main actor.
  platform::Rect bounds() const;

  // True while picture in picture runs: frames then go to the display layer.
  bool pauseMetalRendering() const noexcept { return pauseMetalRendering_.load(); }

  std::shared_ptr<platform::PictureInPictureController> pipController() const;
  // Keeps the application's controller; the call object also makes this renderer its delegate.
  void setPipController(std::shared_ptr<platform::PictureInPictureController> controller);

  void pictureInPictureControllerWillStart() override { pauseMetalRendering_.store(true); }
  void pictureInPictureControllerWillStop() override { pauseMetalRendering_.store(false); }

  const platform::Logger& logger() const noexcept { return logger_; }

 private:
  explicit SampleBufferRenderer(const std::shared_ptr<SampleBufferView>& view);
  void setUp();
  void refreshBounds();
  void renderPixelBufferFrame(const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer, platform::CMTime time);
  void renderI420Frame(const platform::RTCI420Buffer& buffer, platform::CMTime time);
  // Shows `image` in the drawing view, or enqueues `sampleBuffer` on the display layer during
  // picture in picture; on the main actor.
  void display(platform::CIImageRef image, platform::CMSampleBufferRef sampleBuffer);
  void show(const platform::CIImageRef& image, const platform::CMSampleBufferRef& sampleBuffer);

  platform::Logger logger_;
  std::weak_ptr<SampleBufferView> view_;
  std::atomic<bool> pauseMetalRendering_{false};
  std::atomic<std::uint64_t> renderedFrames_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<BufferMetalView> bufferMetalView_;
  std::shared_ptr<platform::PictureInPictureController> pipController_;
  platform::Rect bounds_;
  std::shared_ptr<platform::CIContext> ciContext_;

  // Taken for the length of one I420 conversion.
  std::mutex workBufferMutex_;
  I420WorkBuffer workBuffer_;
};

}  // namespace KorveliOS
