// Stands for the platform's capture session and picture-in-picture controller as far as the kit
// hands them on: the application configures and starts the session (the kit sets its preset);
// the controller tells its delegate when picture in picture starts and stops (a test does it with
// willStart/willStop).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// The quality level of a session's output (the platform's session presets the kit uses).
enum class CaptureSessionPreset { high };

class CaptureSession {
 public:
  static std::shared_ptr<CaptureSession> make() { return std::shared_ptr<CaptureSession>(new CaptureSession()); }
  void startRunning() { running_.store(true); }
  void stopRunning() { running_.store(false); }
  bool isRunning() const noexcept { return running_.load(); }
  // Configuration changes take effect at the commit; counted here.
  void commitConfiguration() { commits_.fetch_add(1); }
  int commits() const noexcept { return commits_.load(); }
  // None until one is set.
  std::optional<CaptureSessionPreset> sessionPreset() const {
    std::lock_guard lock(mutex_);
    return preset_;
  }
  void setSessionPreset(CaptureSessionPreset preset) {
    std::lock_guard lock(mutex_);
    preset_ = preset;
  }

 private:
  CaptureSession() = default;
  mutable std::mutex mutex_;
  std::optional<CaptureSessionPreset> preset_;
  std::atomic<bool> running_{false};
  std::atomic<int> commits_{0};
};

class PictureInPictureControllerDelegate {
 public:
  virtual ~PictureInPictureControllerDelegate() = default;
  virtual void pictureInPictureControllerWillStart() = 0;
  virtual void pictureInPictureControllerWillStop() = 0;
};

class PictureInPictureController {
 public:
  static std::shared_ptr<PictureInPictureController> make() {
    return std::shared_ptr<PictureInPictureController>(new PictureInPictureController());
  }
  // Held weakly.
  std::shared_ptr<PictureInPictureControllerDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<PictureInPictureControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  void willStart() const {
    if (const auto d = delegate()) d->pictureInPictureControllerWillStart();
  }
  void willStop() const {
    if (const auto d = delegate()) d->pictureInPictureControllerWillStop();
  }

 private:
  PictureInPictureController() = default;
  mutable std::mutex mutex_;
  std::weak_ptr<PictureInPictureControllerDelegate> delegate_;
};

}  // namespace platform
