// A sound server's output whose ports a test sets, for audio sessions made with it; the server's
// own port changes are made with `activate`.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/AudioOutputPorts.h>
#include <platform/AudioSession.h>

namespace testsupport {

class FakeOutputPorts final : public platform::AudioOutputPorts {
 public:
  explicit FakeOutputPorts(std::optional<platform::AudioOutput> output) : output_(std::move(output)) {}

  std::optional<platform::AudioOutput> output() override {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool selectPort(const std::string& output, const std::string& port) override {
    std::lock_guard lock(mutex_);
    selected_.push_back(output + ":" + port);
    if (!output_ || output_->name != output) return false;
    output_->activePort = port;
    return true;
  }
  void activate(const std::string& port) {
    std::lock_guard lock(mutex_);
    output_->activePort = port;
  }
  std::string active() {
    std::lock_guard lock(mutex_);
    return output_ ? output_->activePort : "";
  }
  std::vector<std::string> selected() {
    std::lock_guard lock(mutex_);
    return selected_;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::AudioOutput> output_;
  std::vector<std::string> selected_;
};

// A laptop's card: speakers, headphones and HDMI, `active` active.
inline platform::AudioOutput laptopOutput(std::string active) {
  return {"card",
          {{"speaker", platform::kAudioSessionPortBuiltInSpeaker, "Speakers", true},
           {"headphones", platform::kAudioSessionPortHeadphones, "Headphones", true},
           {"hdmi", platform::kAudioSessionPortHDMI, "HDMI", true}},
          std::move(active),
          ""};
}

}  // namespace testsupport
