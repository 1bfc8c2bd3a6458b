/*
 * Implements the capture controller. A single mutex guards every field, and each accessor copies
 * its field out under that lock. Methods that act on the capturer (start, stop, replace and
 * destruction) take a copy under the lock and then call the capturer after releasing it, so the
 * controller's mutex is never held while the capturer runs. Camera frames that arrive through
 * captureOutput are forwarded to the camera frame capturer when one is set.
 */
#include "media/ZIVCaptureController.h"

#include <utility>

#include "runtime/Labels.h"

namespace KorveliOS {

// The constructor is private, so make is the only way to get a controller. A null capturer is
// accepted, and then startCapture and stopCapture do nothing to any capturer.
std::shared_ptr<ZIVCaptureController> ZIVCaptureController::make(
    std::shared_ptr<platform::RTCFileVideoCapturer> capturer) {
  return std::shared_ptr<ZIVCaptureController>(new ZIVCaptureController(std::move(capturer)));
}

ZIVCaptureController::ZIVCaptureController(std::shared_ptr<platform::RTCFileVideoCapturer> capturer)
    : logger_(componentLogger("ZIVCaptureController")), capturer_(std::move(capturer)) {}

// Stops whatever capturer is still held when the controller goes away; with none held, nothing is
// stopped.
ZIVCaptureController::~ZIVCaptureController() {
  if (capturer_) capturer_->stopCapture();
}

void ZIVCaptureController::startCapture(platform::CaptureDevicePosition position) {
  std::shared_ptr<platform::RTCFileVideoCapturer> capturer;
  {
    std::lock_guard lock(mutex_);
    // The position is recorded even when there is no capturer, so cameraPosition() always reflects
    // the last startCapture request.
    cameraPosition_ = position;
    capturer = capturer_;
  }
  // The capturer is called only after the lock is released.
  if (!capturer) return;
  // The handler keeps only a copy of the logger, not the controller.
  capturer->startCapturingFromFileNamed(kSimulatorVideoFileName, [logger = logger_](const platform::RTCError& error) {
    logger.error(std::string("Capturing ") + kSimulatorVideoFileName + " - Error: " + error.what());
  });
}

void ZIVCaptureController::stopCapture() {
  // Takes a copy under the lock and stops it outside the lock; with no capturer this does nothing.
  if (const auto current = capturer()) current->stopCapture();
}

std::shared_ptr<platform::RTCFileVideoCapturer> ZIVCaptureController::capturer() const {
  std::lock_guard lock(mutex_);
  return capturer_;
}

void ZIVCaptureController::setCapturer(std::shared_ptr<platform::RTCFileVideoCapturer> capturer) {
  std::shared_ptr<platform::RTCFileVideoCapturer> previous;
  {
    std::lock_guard lock(mutex_);
    // Swaps in the new capturer under the lock; the old one is stopped only after the lock is
    // released.
    previous = std::exchange(capturer_, std::move(capturer));
  }
  // Compares against the current capturer so that setting the same one again does not stop it:
  // calling setCapturer(c) while c is already held leaves c running.
  if (previous && previous != this->capturer()) previous->stopCapture();
}

std::shared_ptr<QORCapturer> ZIVCaptureController::qorCapturer() const {
  std::lock_guard lock(mutex_);
  return qorCapturer_;
}

void ZIVCaptureController::setQorCapturer(std::shared_ptr<QORCapturer> capturer) {
  std::lock_guard lock(mutex_);
  qorCapturer_ = std::move(capturer);
}

platform::CaptureDevicePosition ZIVCaptureController::cameraPosition() const {
  std::lock_guard lock(mutex_);
  return cameraPosition_;
}

ZIVVideoCapture ZIVCaptureController::videoResolution() const {
  std::lock_guard lock(mutex_);
  return videoResolution_;
}

void ZIVCaptureController::setVideoResolution(ZIVVideoCapture resolution) {
  std::lock_guard lock(mutex_);
  videoResolution_ = resolution;
}

// Defaults to 30 until setKFramerateLimit is called; the value is stored exactly as given, with no
// range check.
std::int64_t ZIVCaptureController::kFramerateLimit() const {
  std::lock_guard lock(mutex_);
  return kFramerateLimit_;
}

void ZIVCaptureController::setKFramerateLimit(std::int64_t frameRate) {
  std::lock_guard lock(mutex_);
  kFramerateLimit_ = frameRate;
}

void ZIVCaptureController::captureOutput(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                         std::shared_ptr<platform::CaptureSession> captureSession,
                                         const platform::SampleBuffer* sampleBuffer,
                                         const platform::CaptureConnection& connection) {
  // Frames are dropped when no camera frame capturer is set; the target is copied under the lock
  // and called without it.
  if (const auto target = qorCapturer()) {
    target->captureOutput(std::move(pixelBuffer), std::move(captureSession), sampleBuffer, connection);
  }
}

}  // namespace KorveliOS
