// Stands for the WebRTC framework's Metal video view: a view that renders the frames of the video
// tracks it is added to. Nothing is drawn here; it counts the frames it was given and keeps the
// size of the last one.
#pragma once

#include <atomic>
#include <memory>

#include <platform/View.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace platform {

// How a picture fills its view: scaled to fit (letterboxed), scaled to fill (cropped).
enum class ViewContentMode : int { scaleToFill = 0, scaleAspectFit = 1, scaleAspectFill = 2 };

class RTCMTLVideoView final : public View, public RTCVideoRenderer {
 public:
  static std::shared_ptr<RTCMTLVideoView> make(Rect frame) {
    return std::shared_ptr<RTCMTLVideoView>(new RTCMTLVideoView(frame));
  }

  ViewContentMode videoContentMode() const noexcept { return mode_.load(); }
  void setVideoContentMode(ViewContentMode mode) noexcept { mode_.store(mode); }

  void renderFrame(const RTCVideoFrame& frame) override {
    lastWidth_.store(frame.width());
    lastHeight_.store(frame.height());
    frames_.fetch_add(1);
  }
  std::uint64_t renderedFrameCount() const noexcept { return frames_.load(); }
  int lastFrameWidth() const noexcept { return lastWidth_.load(); }
  int lastFrameHeight() const noexcept { return lastHeight_.load(); }

 private:
  explicit RTCMTLVideoView(Rect frame) : View("RTCMTLVideoView", frame) {}
  std::atomic<ViewContentMode> mode_{ViewContentMode::scaleToFill};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
};

}  // namespace platform
