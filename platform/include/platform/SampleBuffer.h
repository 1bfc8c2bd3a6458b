// Stands for what the platform hands over with one camera frame: the sample buffer with its
// attachment dictionary (Core Media), and the capture connection with its input ports, whose
// device inputs know their camera's position (AVFoundation). The kit only reads them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/CaptureDevice.h>

namespace platform {

// A value of an attachment dictionary: a text, a number, or a dictionary indexed by text (such
// as the EXIF entry).
using SampleAttachment = std::variant<std::string, std::int64_t, std::map<std::string, std::string>>;

inline constexpr const char* kSampleAttachmentExif = "{Exif}";
inline constexpr const char* kExifLensModel = "LensModel";

struct SampleBuffer {
  // None when the buffer carries no attachment dictionary.
  std::optional<std::map<std::string, SampleAttachment>> attachments;
};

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

struct CaptureConnection {
  std::vector<CaptureInputPort> inputPorts;
};

}  // namespace platform
