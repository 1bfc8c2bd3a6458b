#include <platform/AudioSession.h>

#include <algorithm>
#include <atomic>

#include <platform/NotificationCenter.h>

namespace platform {

namespace {
std::atomic<bool> testTone{false};
}  // namespace

void AudioSession::setUsesTestTone(bool tone) noexcept { testTone.store(tone); }
bool AudioSession::usesTestTone() noexcept { return testTone.load(); }

std::shared_ptr<AudioSession> AudioSession::sharedInstance() {
  static const std::shared_ptr<AudioSession> session = make();
  return session;
}

void AudioSession::checkFailure(Step step) {
  const auto found = std::find_if(failures_.begin(), failures_.end(), [step](const auto& f) { return f.first == step; });
  if (found == failures_.end()) return;
  std::string message = std::move(found->second);
  failures_.erase(found);
  throw AudioSessionError(message);
}

void AudioSession::setCategory(const std::string& category, const std::string& mode, std::uint64_t options) {
  std::lock_guard lock(mutex_);
  checkFailure(Step::setCategory);
  category_ = category;
  mode_ = mode;
  options_ = options;
}

void AudioSession::overrideOutputAudioPort(AudioSessionPortOverride portOverride) {
  std::lock_guard lock(mutex_);
  ++overrideCount_;
  checkFailure(Step::overrideOutputAudioPort);
  override_ = portOverride;
}

void AudioSession::setMode(const std::string& mode) {
  std::lock_guard lock(mutex_);
  checkFailure(Step::setMode);
  mode_ = mode;
}

void AudioSession::setPreferredSampleRate(double rate) {
  std::lock_guard lock(mutex_);
  checkFailure(Step::setPreferredSampleRate);
  sampleRate_ = rate;
}

void AudioSession::setPreferredIOBufferDuration(double seconds) {
  std::lock_guard lock(mutex_);
  checkFailure(Step::setPreferredIOBufferDuration);
  ioBufferDuration_ = seconds;
}

std::string AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

std::string AudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::uint64_t AudioSession::categoryOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

double AudioSession::preferredSampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

double AudioSession::preferredIOBufferDuration() const {
  std::lock_guard lock(mutex_);
  return ioBufferDuration_;
}

AudioSessionPortOverride AudioSession::outputOverride() const {
  std::lock_guard lock(mutex_);
  return override_;
}

int AudioSession::overrideCount() const {
  std::lock_guard lock(mutex_);
  return overrideCount_;
}

std::vector<AudioSessionPortDescription> AudioSession::currentRouteOutputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::vector<AudioSessionPortDescription> AudioSession::availableInputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::optional<AudioSessionPortDescription> AudioSession::preferredInput() const {
  std::lock_guard lock(mutex_);
  return preferredInput_;
}

void AudioSession::failNext(Step step, std::string message) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(step, std::move(message));
}

void AudioSession::setCurrentRouteOutputs(std::vector<AudioSessionPortDescription> outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(outputs);
}

void AudioSession::setAvailableInputs(std::vector<AudioSessionPortDescription> inputs) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(inputs);
}

void AudioSession::setPreferredInput(std::optional<AudioSessionPortDescription> input) {
  std::lock_guard lock(mutex_);
  preferredInput_ = std::move(input);
}

void AudioSession::postInterruption(bool began) {
  Notification notification{kAudioSessionInterruptionNotification,
                            {{kAudioSessionInterruptionTypeKey, std::int64_t{began ? 1 : 0}}}};
  notification.object = this;
  NotificationCenter::defaultCenter().post(notification);
}

void AudioSession::postRouteChange(std::int64_t reason) {
  Notification notification{kAudioSessionRouteChangeNotification, {{kAudioSessionRouteChangeReasonKey, reason}}};
  notification.object = this;
  NotificationCenter::defaultCenter().post(notification);
}

}  // namespace platform
