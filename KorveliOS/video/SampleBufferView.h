// The view the kit makes for a call's remote video. It is backed by a sample-buffer display layer
// (which picture in picture shows) and owns its renderer, which the media handler adds to the
// remote video track.
#pragma once

#include <memory>
#include <mutex>

#include <platform/Layer.h>
#include <platform/View.h>

#include "video/RenderViewJobQueue.h"
#include "video/SampleBufferRenderer.h"

namespace KorveliOS {

class SampleBufferView final : public platform::View, public VideoRenderingView {
 public:
  // A view of `frame` with its own renderer.
  static std::shared_ptr<SampleBufferView> make(platform::Rect frame = {});

  std::shared_ptr<SampleBufferRenderer> renderer() const {
    std::lock_guard lock(mutex_);
    return renderer_;
  }
  std::shared_ptr<platform::RTCVideoRenderer> videoRenderer() const override { return renderer(); }
  // The view's backing layer.
  std::shared_ptr<platform::SampleBufferDisplayLayer> displayLayer() const {
    return std::static_pointer_cast<platform::SampleBufferDisplayLayer>(layer());
  }

 private:
  explicit SampleBufferView(platform::Rect frame)
      : View("SampleBufferView", frame, std::make_shared<platform::SampleBufferDisplayLayer>()) {}
  mutable std::mutex mutex_;
  std::shared_ptr<SampleBufferRenderer> renderer_;
};

}  // namespace KorveliOS
