// Stands for the WebRTC framework's frame buffer over a platform pixel buffer: BGRA pixels,
// converted to planar 4:2:0 (BT.601, limited range) when the media engine asks for it.
#pragma once

#include <memory>

#include <platform/Image.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace platform {

class RTCCVPixelBuffer final : public RTCVideoFrameBuffer {
 public:
  explicit RTCCVPixelBuffer(std::shared_ptr<const PixelBuffer> pixelBuffer) : pixelBuffer_(std::move(pixelBuffer)) {}

  const std::shared_ptr<const PixelBuffer>& pixelBuffer() const noexcept { return pixelBuffer_; }
  int width() const override { return pixelBuffer_ ? pixelBuffer_->width : 0; }
  int height() const override { return pixelBuffer_ ? pixelBuffer_->height : 0; }
  std::shared_ptr<const RTCI420Buffer> toI420() const override;

 private:
  std::shared_ptr<const PixelBuffer> pixelBuffer_;
};

}  // namespace platform
