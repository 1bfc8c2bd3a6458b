// Stands for the platform's capture outputs and the serial dispatch queue on which a video data
// output delivers camera frames. The kit keeps an output and a queue for that delivery; who
// attaches them to a session is the application's business, so they only carry what identifies
// them.
#pragma once

#include <string>

namespace platform {

class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
};

// An output that delivers a session's camera frames as sample buffers.
class CaptureVideoDataOutput final : public CaptureOutput {};

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const noexcept { return label_; }

 private:
  std::string label_;
};

}  // namespace platform
