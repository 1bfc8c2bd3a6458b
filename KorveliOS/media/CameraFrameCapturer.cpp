/*
 * Turns camera pixel buffers into WebRTC video frames for the capturer's delegate. captureOutput
 * works out which camera took each buffer, first from the sample's Exif lens model and then from
 * the connection's input, and picks the frame's rotation from that. It stamps each frame from a
 * per-frame counter. The counter, the last capture session and the front-camera flag share one
 * mutex, which the accessors also take.
 */
#include "media/CameraFrameCapturer.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <platform/webrtc/RTCCVPixelBuffer.h>

namespace KorveliOS {

using platform::CaptureDevicePosition;

namespace {

// The position of the connection's first input when it is a camera's; not front otherwise.
CaptureDevicePosition connectionPosition(const platform::CaptureConnection& connection) {
  if (connection.inputPorts.empty()) return CaptureDevicePosition::unspecified;
  const auto* input = dynamic_cast<const platform::CaptureDeviceInput*>(connection.inputPorts.front().input.get());
  return input ? input->devicePosition() : CaptureDevicePosition::unspecified;
}

// Frame count times a second in nanoseconds; the largest stamp once that no longer fits.
std::int64_t timestampNs(double count) {
  // The limit sits just under the int64 maximum (about 9.22e18), so the cast cannot overflow.
  const double ns = count * QORCapturer::kNanosecondsPerSecond;
  constexpr double limit = 9.2e18;
  return ns < limit ? static_cast<std::int64_t>(ns) : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

CaptureDevicePosition QORCapturer::cameraPosition(const platform::SampleBuffer* sampleBuffer) {
  if (!sampleBuffer || !sampleBuffer->attachments || sampleBuffer->attachments->empty()) {
    return CaptureDevicePosition::unspecified;
  }
  const auto exif = sampleBuffer->attachments->find(platform::kSampleAttachmentExif);
  if (exif == sampleBuffer->attachments->end()) return CaptureDevicePosition::unspecified;
  const auto* dictionary = std::get_if<std::map<std::string, std::string>>(&exif->second);
  if (!dictionary) return CaptureDevicePosition::unspecified;
  const auto lens = dictionary->find(platform::kExifLensModel);
  // Exif data without a lens model counts as the front camera. A model naming both cameras is
  // taken as front, because front is tested first.
  if (lens == dictionary->end()) return CaptureDevicePosition::front;
  if (lens->second.find("front") != std::string::npos) return CaptureDevicePosition::front;
  if (lens->second.find("back") != std::string::npos) return CaptureDevicePosition::back;
  return CaptureDevicePosition::unspecified;
}

void QORCapturer::captureOutput(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                std::shared_ptr<platform::CaptureSession> captureSession,
                                const platform::SampleBuffer* sampleBuffer,
                                const platform::CaptureConnection& connection) {
  CaptureDevicePosition position = cameraPosition(sampleBuffer);
  // The connection's input decides only when the Exif data does not.
  if (position == CaptureDevicePosition::unspecified) position = connectionPosition(connection);
  const bool front = position == CaptureDevicePosition::front;
  double count = 0;
  {
    std::lock_guard lock(mutex_);
    captureSession_ = std::move(captureSession);
    // The stamp uses the count from before the increment, so the first frame gets 0 and the second
    // gets kNanosecondsPerSecond.
    count = nanoseconds_;
    usingFrontCamera_ = front;
    nanoseconds_ += 1.0;
  }
  // A front-camera frame goes out unrotated; every other position, unspecified included, is
  // rotated by 180.
  const platform::RTCVideoFrame frame(std::make_shared<platform::RTCCVPixelBuffer>(std::move(pixelBuffer)),
                                      front ? platform::RTCVideoRotation::rotation0
                                            : platform::RTCVideoRotation::rotation180,
                                      timestampNs(count));
  // The delegate runs after the lock is released, so it can read the accessors below without
  // blocking on mutex_.
  if (const auto target = delegate()) target->capturerDidCaptureVideoFrame(*this, frame);
}

// Returns the frame counter itself, which captureOutput raises by 1 for each frame.
double QORCapturer::nanoseconds() const {
  std::lock_guard lock(mutex_);
  return nanoseconds_;
}

bool QORCapturer::usingFrontCamera() const {
  std::lock_guard lock(mutex_);
  return usingFrontCamera_;
}

std::shared_ptr<platform::CaptureSession> QORCapturer::captureSession() const {
  std::lock_guard lock(mutex_);
  return captureSession_;
}

}  // namespace KorveliOS
