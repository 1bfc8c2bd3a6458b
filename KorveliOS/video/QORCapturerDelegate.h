// What the preview renderer hands its processed camera frames to: the capture controller, which
// passes them on to its frame capturer.
#pragma once

#include <memory>

#include <platform/CaptureSession.h>
#include <platform/Image.h>
#include <platform/SampleBuffer.h>

namespace KorveliOS {

// Hands over one processed camera frame.
class QORCapturerDelegate {
 public:
  virtual ~QORCapturerDelegate() = default;
  virtual void captureOutput(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                             std::shared_ptr<platform::CaptureSession> captureSession,
                             const platform::SampleBuffer* sampleBuffer,
                             const platform::CaptureConnection& connection) = 0;
};

}  // namespace KorveliOS
