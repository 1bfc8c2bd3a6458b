// Stands for the WebRTC framework's shared audio session, which an application that activates
// the platform's audio session itself drives by hand.
#pragma once

#include <atomic>

namespace platform {

class RTCAudioSession {
 public:
  static RTCAudioSession& sharedInstance();

  bool useManualAudio() const noexcept { return useManualAudio_.load(); }
  void setUseManualAudio(bool value) noexcept { useManualAudio_.store(value); }
  bool isAudioEnabled() const noexcept { return isAudioEnabled_.load(); }
  void setIsAudioEnabled(bool value) noexcept { isAudioEnabled_.store(value); }
  void audioSessionDidActivate() noexcept { active_.store(true); }
  void audioSessionDidDeactivate() noexcept { active_.store(false); }
  bool isActive() const noexcept { return active_.load(); }

 private:
  std::atomic<bool> useManualAudio_{false};
  std::atomic<bool> isAudioEnabled_{true};
  std::atomic<bool> active_{false};
};

}  // namespace platform
