// Stands for the platform's view layers that the kit's video views are backed by: a plain layer,
// the sample-buffer display layer (which shows the sample buffers enqueued on it; picture in
// picture shows it) and the capture preview layer (which shows a capture session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/CaptureSession.h>
#include <platform/SampleBuffer.h>

namespace platform {

class Layer {
 public:
  virtual ~Layer() = default;
};

class SampleBufferDisplayLayer final : public Layer {
 public:
  // How many of the latest enqueued sample buffers it keeps.
  static constexpr std::size_t kKeptSampleBuffers = 8;

  void enqueue(std::shared_ptr<SampleBuffer> sampleBuffer) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(sampleBuffer));
    if (kept_.size() > kKeptSampleBuffers) kept_.pop_front();
    ++enqueued_;
  }
  // The latest enqueued sample buffers, oldest first.
  std::vector<std::shared_ptr<SampleBuffer>> enqueuedSampleBuffers() const {
    std::lock_guard lock(mutex_);
    return {kept_.begin(), kept_.end()};
  }
  std::uint64_t enqueuedCount() const {
    std::lock_guard lock(mutex_);
    return enqueued_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<SampleBuffer>> kept_;
  std::uint64_t enqueued_ = 0;
};

class CaptureVideoPreviewLayer final : public Layer {
 public:
  std::shared_ptr<CaptureSession> session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void setSession(std::shared_ptr<CaptureSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CaptureSession> session_;
};

}  // namespace platform
