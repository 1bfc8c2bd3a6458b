// Turns processed camera frames into video frames of the media engine for its delegate (a local
// video source). The rotation follows the camera that took the frame (0 for a front camera, 180
// otherwise) and frame n is stamped n seconds, in nanoseconds.
//
// Frames arrive on the camera's frame queue, one at a time; the fields are guarded anyway so that
// they can be read from elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <platform/CaptureSession.h>
#include <platform/Image.h>
#include <platform/SampleBuffer.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace KorveliOS {

class QORCapturer final : public platform::RTCVideoCapturer {
 public:
  static constexpr double kNanosecondsPerSecond = 1'000'000'000.0;

  explicit QORCapturer(std::weak_ptr<platform::RTCVideoCapturerDelegate> delegate)
      : RTCVideoCapturer(std::move(delegate)) {}

  void captureOutput(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                     std::shared_ptr<platform::CaptureSession> captureSession,
                     const platform::SampleBuffer* sampleBuffer, const platform::CaptureConnection& connection);

  // The camera position the sample buffer's EXIF lens model names; unspecified when it names
  // neither.
  static platform::CaptureDevicePosition cameraPosition(const platform::SampleBuffer* sampleBuffer);

  double nanoseconds() const;
  bool usingFrontCamera() const;
  std::shared_ptr<platform::CaptureSession> captureSession() const;

 private:
  mutable std::mutex mutex_;
  double nanoseconds_ = 0.0;
  bool usingFrontCamera_ = false;
  std::shared_ptr<platform::CaptureSession> captureSession_;
};

}  // namespace KorveliOS
