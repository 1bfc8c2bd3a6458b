// Holds the capturer that feeds a call's local video source and starts it: the media engine's
// file capturer playing the bundle's "Simulator.mp4". It records the camera position, resolution
// and frame rate the media handler asks for, and passes processed camera frames to its camera
// frame capturer when it has one. A replaced capturer is stopped, and stop() ends capture at
// tear-down (stopCapture, or the controller's release); the capturer's error handler does not hold
// the controller.
//
// Used on the transport actor; the fields are guarded so that they can be read from elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <KorveliOS/ZIVVideoCapture.h>
#include <platform/CaptureDevice.h>
#include <platform/Logger.h>
#include <platform/webrtc/RTCFileVideoCapturer.h>

#include "media/CameraFrameCapturer.h"
#include "video/QORCapturerDelegate.h"

namespace KorveliOS {

inline constexpr const char* kSimulatorVideoFileName = "Simulator.mp4";

class ZIVCaptureController final : public QORCapturerDelegate {
 public:
  static std::shared_ptr<ZIVCaptureController> make(std::shared_ptr<platform::RTCFileVideoCapturer> capturer);
  ~ZIVCaptureController() override;

  // Records `position` and asks the capturer (when there is one) to play "Simulator.mp4".
  void startCapture(platform::CaptureDevicePosition position);
  // Stops the capturer; a later startCapture plays again.
  void stopCapture();

  std::shared_ptr<platform::RTCFileVideoCapturer> capturer() const;
  // Stops the capturer it replaces.
  void setCapturer(std::shared_ptr<platform::RTCFileVideoCapturer> capturer);
  std::shared_ptr<QORCapturer> qorCapturer() const;
  void setQorCapturer(std::shared_ptr<QORCapturer> capturer);
  platform::CaptureDevicePosition cameraPosition() const;
  ZIVVideoCapture videoResolution() const;
  void setVideoResolution(ZIVVideoCapture resolution);
  std::int64_t kFramerateLimit() const;
  void setKFramerateLimit(std::int64_t frameRate);

  void captureOutput(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                     std::shared_ptr<platform::CaptureSession> captureSession,
                     const platform::SampleBuffer* sampleBuffer,
                     const platform::CaptureConnection& connection) override;

 private:
  explicit ZIVCaptureController(std::shared_ptr<platform::RTCFileVideoCapturer> capturer);

  platform::Logger logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::RTCFileVideoCapturer> capturer_;
  std::shared_ptr<QORCapturer> qorCapturer_;
  platform::CaptureDevicePosition cameraPosition_ = platform::CaptureDevicePosition::front;
  ZIVVideoCapture videoResolution_ = ZIVVideoCapture::resolutionAuto;
  std::int64_t kFramerateLimit_ = 30;
};

}  // namespace KorveliOS
