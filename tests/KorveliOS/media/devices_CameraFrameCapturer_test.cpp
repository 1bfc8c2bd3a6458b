/*
 * Tests QORCapturer by calling captureOutput with a pixel buffer, a capture session, an optional
 * sample buffer and a capture connection, and by recording through RecordingSource what reaches
 * the delegate. The first test checks the rotation chosen for each frame. The sample's EXIF lens
 * model decides it when cameraPosition reads front or back from it, and otherwise the connection's
 * device position does. It also checks that usingFrontCamera agrees with that rotation. The second
 * test checks one-second timestamps and the session bookkeeping, and the third checks
 * RTCCVPixelBuffer's BGRA-to-I420 values.
 */
#include "media/CameraFrameCapturer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/webrtc/RTCCVPixelBuffer.h>

namespace KorveliOS {
namespace {

using platform::CaptureConnection;
using platform::CaptureDevicePosition;
using platform::RTCVideoRotation;
using platform::SampleBuffer;

// The parts of each delivered frame that the tests compare, copied out of the frame inside the
// delegate call.
struct Recorded {
  RTCVideoRotation rotation;
  std::int64_t timeStampNs;
  int width;
};

class RecordingSource final : public platform::RTCVideoCapturerDelegate {
 public:
  void capturerDidCaptureVideoFrame(platform::RTCVideoCapturer&, const platform::RTCVideoFrame& frame) override {
    // Appends under the mutex, while the tests read frames only after captureOutput has returned.
    std::lock_guard lock(mutex);
    frames.push_back({frame.rotation(), frame.timeStampNs(), frame.width()});
  }
  std::mutex mutex;
  std::vector<Recorded> frames;
};

// A zero-filled BGRA buffer with 4 bytes per pixel, so the default 4x2 buffer holds 32 bytes. The
// width is cast to size_t before the multiply.
std::shared_ptr<const platform::PixelBuffer> pixels(int width = 4, int height = 2) {
  return std::make_shared<const platform::PixelBuffer>(
      platform::PixelBuffer{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)});
}

// A sample buffer whose only attachment is the given EXIF dictionary under kSampleAttachmentExif.
SampleBuffer withExif(std::map<std::string, std::string> exif) {
  return SampleBuffer{std::map<std::string, platform::SampleAttachment>{{platform::kSampleAttachmentExif, exif}}};
}

CaptureConnection cameraAt(CaptureDevicePosition position) {
  // One input port whose input is a device input at the given position, which is what the
  // connection fallback reads.
  return CaptureConnection{{platform::CaptureInputPort{std::make_shared<platform::CaptureDeviceInput>(position)}}};
}

TEST(CameraFrameCapturer, TheCameraPositionDecidesTheRotation) {
  struct Case {
    const char* name;
    std::optional<SampleBuffer> sample;
    CaptureConnection connection;
    CaptureDevicePosition fromSample;
    // fromSample is what cameraPosition reads from the sample alone, and rotation is what the
    // delivered frame gets. For example, "FRONT" reads as unspecified, so the connection's front
    // camera yields rotation0. With no device input or no port, the frame gets rotation180.
    RTCVideoRotation rotation;
  };
  const Case cases[] = {
      {"front lens", withExif({{"LensModel", "iPhone front camera"}}), cameraAt(CaptureDevicePosition::back),
       CaptureDevicePosition::front, RTCVideoRotation::rotation0},
      {"back lens", withExif({{"LensModel", "iPhone back camera"}}), cameraAt(CaptureDevicePosition::front),
       CaptureDevicePosition::back, RTCVideoRotation::rotation180},
      {"EXIF without a lens model", withExif({{"Make", "Apple"}}), cameraAt(CaptureDevicePosition::back),
       CaptureDevicePosition::front, RTCVideoRotation::rotation0},
      {"empty EXIF", withExif({}), CaptureConnection{}, CaptureDevicePosition::front, RTCVideoRotation::rotation0},
      {"lens named in capitals: the connection's front camera decides", withExif({{"LensModel", "FRONT"}}),
       cameraAt(CaptureDevicePosition::front), CaptureDevicePosition::unspecified, RTCVideoRotation::rotation0},
      {"unknown lens without a device input", withExif({{"LensModel", "Front"}}),
       CaptureConnection{{platform::CaptureInputPort{std::make_shared<platform::CaptureInput>()}}},
       CaptureDevicePosition::unspecified, RTCVideoRotation::rotation180},
      {"EXIF not a dictionary",
       SampleBuffer{std::map<std::string, platform::SampleAttachment>{{"{Exif}", std::string("front")}}},
       cameraAt(CaptureDevicePosition::back), CaptureDevicePosition::unspecified, RTCVideoRotation::rotation180},
      {"no attachments, port without input", SampleBuffer{},
       CaptureConnection{{platform::CaptureInputPort{}}}, CaptureDevicePosition::unspecified,
       RTCVideoRotation::rotation180},
      {"no sample buffer, front camera", std::nullopt, cameraAt(CaptureDevicePosition::front),
       CaptureDevicePosition::unspecified, RTCVideoRotation::rotation0},
      {"no sample buffer, no ports", std::nullopt, CaptureConnection{}, CaptureDevicePosition::unspecified,
       RTCVideoRotation::rotation180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a sample pass nullptr, which cameraPosition reads as unspecified.
    const SampleBuffer* sample = c.sample ? &*c.sample : nullptr;
    EXPECT_EQ(QORCapturer::cameraPosition(sample), c.fromSample);
    const auto source = std::make_shared<RecordingSource>();
    // A fresh source and capturer per case, so exactly one frame is recorded and usingFrontCamera
    // reflects only this case.
    QORCapturer capturer(source);
    capturer.captureOutput(pixels(), nullptr, sample, c.connection);
    ASSERT_EQ(source->frames.size(), 1u);
    EXPECT_EQ(source->frames[0].rotation, c.rotation);
    // usingFrontCamera is expected true exactly when the frame was rotated by 0.
    EXPECT_EQ(capturer.usingFrontCamera(), c.rotation == RTCVideoRotation::rotation0);
  }
}

TEST(CameraFrameCapturer, FramesAreStampedOneSecondApartAlsoAcrossDroppedOnes) {
  auto source = std::make_shared<RecordingSource>();
  QORCapturer capturer(source);
  const auto connection = cameraAt(CaptureDevicePosition::front);
  const auto first = platform::CaptureSession::make();
  const auto second = platform::CaptureSession::make();
  // The first two frames use the first session and the third uses the second, so the timestamps
  // must not restart when the session changes.
  for (int i = 0; i < 3; ++i) capturer.captureOutput(pixels(6, 4), i < 2 ? first : second, nullptr, connection);
  ASSERT_EQ(source->frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Frame i is stamped i seconds in nanoseconds: 0, 1'000'000'000 and 2'000'000'000.
    EXPECT_EQ(source->frames[i].timeStampNs, i * 1'000'000'000LL);
    EXPECT_EQ(source->frames[i].width, 6);
  }
  // captureSession reports the session of the latest call.
  EXPECT_EQ(capturer.captureSession(), second);

  // With its source gone, frames are dropped but still counted.
  QORCapturer orphan{std::weak_ptr<platform::RTCVideoCapturerDelegate>()};
  orphan.captureOutput(pixels(), first, nullptr, connection);
  orphan.captureOutput(pixels(), second, nullptr, connection);
  // Two calls with no delegate alive still leave nanoseconds() at 2.0, the number of frames seen.
  EXPECT_EQ(orphan.nanoseconds(), 2.0);
  EXPECT_EQ(orphan.captureSession(), second);
}

TEST(CameraFrameCapturer, PixelBufferConvertsToPlanarPixels) {
  // A white and a black pixel side by side, then three red ones (an odd width).
  auto white = std::make_shared<platform::PixelBuffer>(platform::PixelBuffer{2, 1, {255, 255, 255, 255, 0, 0, 0, 255}});
  // The expected values follow limited-range BT.601, where white gives Y 235 and black gives Y 16.
  const auto i420 = platform::RTCCVPixelBuffer(white).toI420();
  EXPECT_EQ(i420->dataY()[0], 235);
  EXPECT_EQ(i420->dataY()[1], 16);
  // White and black both have neutral chroma, so the shared chroma sample is 128 whatever the two
  // pixels are weighted by.
  EXPECT_EQ(i420->dataU()[0], 128);
  EXPECT_EQ(i420->dataV()[0], 128);
  auto red = std::make_shared<platform::PixelBuffer>(platform::PixelBuffer{3, 1, std::vector<std::uint8_t>(12, 0)});
  // Byte 2 of each BGRA pixel is red, and alpha stays 0.
  for (int x = 0; x < 3; ++x) red->bgra[x * 4 + 2] = 255;
  const auto reds = platform::RTCCVPixelBuffer(red).toI420();
  // An odd width rounds the chroma width up, (3 + 1) / 2 = 2, so the third pixel has a chroma
  // sample of its own at index 1.
  ASSERT_EQ(reds->chromaWidth(), 2);
  // Red gives Y 82, V 240 and U 90 under the same limited-range BT.601 conversion.
  EXPECT_EQ(reds->dataY()[2], 82);
  EXPECT_EQ(reds->dataV()[1], 240);
  EXPECT_EQ(reds->dataU()[1], 90);
}

}  // namespace
}  // namespace KorveliOS
