// Stands for the platform's sample buffers (Core Media): a camera frame's attachment dictionary,
// and the picture, format description and timing of a sample buffer made for display; with the
// media time and the capture connection with its input ports, whose device inputs know their
// camera's position (AVFoundation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/CVPixelBuffer.h>
#include <platform/CaptureDevice.h>

namespace platform {

// A value of an attachment dictionary: a text, a number, or a dictionary indexed by text (such
// as the EXIF entry).
using SampleAttachment = std::variant<std::string, std::int64_t, std::map<std::string, std::string>>;

inline constexpr const char* kSampleAttachmentExif = "{Exif}";
inline constexpr const char* kExifLensModel = "LensModel";

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

// A media time: value / timescale seconds, when valid.
struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;

  static constexpr CMTime make(std::int64_t value, std::int32_t timescale) { return CMTime{value, timescale, true}; }
  static constexpr CMTime invalid() { return CMTime{}; }
  friend bool operator==(const CMTime&, const CMTime&) = default;
};
inline constexpr CMTime kCMTimeInvalid = CMTime::invalid();

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

// What a video sample's pictures are: their pixel format and size.
struct CMVideoFormatDescription {
  std::uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const CMVideoFormatDescription&, const CMVideoFormatDescription&) = default;
};
using CMVideoFormatDescriptionRef = std::shared_ptr<const CMVideoFormatDescription>;

struct SampleBuffer {
  // None when the buffer carries no attachment dictionary.
  std::optional<std::map<std::string, SampleAttachment>> attachments;
  // The picture, for a sample buffer made for an image buffer.
  CVPixelBufferRef imageBuffer{};
  CMVideoFormatDescriptionRef formatDescription{};
  CMSampleTimingInfo timing{};
  bool dataReady = false;
};
using CMSampleBufferRef = std::shared_ptr<SampleBuffer>;

// The format description of `imageBuffer`; fails for no buffer.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVPixelBufferRef& imageBuffer,
                                                      CMVideoFormatDescriptionRef& out);
// A sample buffer for `imageBuffer` with one timing entry; fails for no buffer or description,
// and for a description that does not describe the buffer.
OSStatus CMSampleBufferCreateForImageBuffer(const CVPixelBufferRef& imageBuffer, bool dataReady,
                                            const CMVideoFormatDescriptionRef& formatDescription,
                                            const CMSampleTimingInfo& timing, CMSampleBufferRef& out);
inline CVPixelBufferRef CMSampleBufferGetImageBuffer(const SampleBuffer& sampleBuffer) {
  return sampleBuffer.imageBuffer;
}

class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
};

// An input fed by a capture device (a camera).
class CaptureDeviceInput final : public CaptureInput {
 public:
  explicit CaptureDeviceInput(CaptureDevicePosition position) : position_(position) {}
  // The position of the input's device.
  CaptureDevicePosition devicePosition() const noexcept { return position_; }

 private:
  CaptureDevicePosition position_;
};

struct CaptureInputPort {
  std::shared_ptr<CaptureInput> input;
};

// How a connection's pictures are oriented; raw values are the platform's.
enum class CaptureVideoOrientation : std::int64_t {
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeRight = 3,
  landscapeLeft = 4,
};

struct CaptureConnection {
  std::vector<CaptureInputPort> inputPorts;
  CaptureVideoOrientation videoOrientation = CaptureVideoOrientation::portrait;
};

}  // namespace platform
