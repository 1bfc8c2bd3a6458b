// The view the kit makes for a call's remote video, and its renderer, which keeps the
// application's picture-in-picture controller and learns from it when picture in picture starts
// and stops (drawing then moves to the picture-in-picture layer and back). Drawing comes with the
// video pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <platform/CaptureSession.h>
#include <platform/View.h>

#include "video/RenderViewJobQueue.h"

namespace KorveliOS {

class SampleBufferRenderer final : public platform::PictureInPictureControllerDelegate,
                                   public platform::RTCVideoRenderer {
 public:
  // Frames of the remote track it is added to; counted until drawing comes.
  void renderFrame(const platform::RTCVideoFrame&) override { renderedFrames_.fetch_add(1); }
  std::uint64_t renderedFrameCount() const noexcept { return renderedFrames_.load(); }

  std::shared_ptr<platform::PictureInPictureController> pipController() const {
    std::lock_guard lock(mutex_);
    return pipController_;
  }
  void setPipController(std::shared_ptr<platform::PictureInPictureController> controller) {
    std::lock_guard lock(mutex_);
    pipController_ = std::move(controller);
  }
  // Whether drawing is in picture in picture.
  bool inPictureInPicture() const noexcept { return inPictureInPicture_.load(); }

  void pictureInPictureControllerWillStart() override { inPictureInPicture_.store(true); }
  void pictureInPictureControllerWillStop() override { inPictureInPicture_.store(false); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::PictureInPictureController> pipController_;
  std::atomic<bool> inPictureInPicture_{false};
  std::atomic<std::uint64_t> renderedFrames_{0};
};

class SampleBufferView final : public platform::View, public VideoRenderingView {
 public:
  static std::shared_ptr<SampleBufferView> make() {
    return std::shared_ptr<SampleBufferView>(new SampleBufferView(std::make_shared<SampleBufferRenderer>()));
  }
  std::shared_ptr<SampleBufferRenderer> renderer() const {
    std::lock_guard lock(mutex_);
    return renderer_;
  }
  std::shared_ptr<platform::RTCVideoRenderer> videoRenderer() const override { return renderer(); }

 private:
  explicit SampleBufferView(std::shared_ptr<SampleBufferRenderer> renderer)
      : View("SampleBufferView"), renderer_(std::move(renderer)) {}
  mutable std::mutex mutex_;
  std::shared_ptr<SampleBufferRenderer> renderer_;
};

}  // namespace KorveliOS
