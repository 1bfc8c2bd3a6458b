/*
 * Keeps an audio session's category, mode, preferences and route under one mutex. When ports are
 * attached, route reads and speaker overrides go as work to a process-wide worker that queries and
 * selects output ports; the result lands in serverRoute_, which then takes precedence over the set
 * outputs. failNext queues errors that the setters throw once each.
 */
#include <platform/AudioSession.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include <asio/post.hpp>

#include <platform/NotificationCenter.h>
#include <platform/SerialExecutor.h>

namespace platform {

namespace {
// One process-wide flag. It only affects sessions with followsTestTone_ set.
std::atomic<bool> testTone{false};

// Where sessions talk to the sound server: every blocking port operation runs here.
SerialExecutor& portWorker() {
  // Made once on first use and handed to forProcess.
  static SerialExecutor& worker = SerialExecutor::forProcess(new SerialExecutor("AudioSessionPorts"));
  return worker;
}

}  // namespace

void AudioSession::setUsesTestTone(bool tone) noexcept { testTone.store(tone); }
bool AudioSession::usesTestTone() noexcept { return testTone.load(); }

std::shared_ptr<AudioSession> AudioSession::sharedInstance() {
  // Only the shared session stops following the ports while the test tone is on.
  static const std::shared_ptr<AudioSession> session = [] {
    auto made = make(AudioOutputPorts::soundServer());
    made->followsTestTone_ = true;
    return made;
  }();
  return session;
}

std::shared_ptr<AudioSession> AudioSession::make(std::shared_ptr<AudioOutputPorts> ports) {
  auto session = make();
  session->ports_ = std::move(ports);
  return session;
}

bool AudioSession::followsPorts() const { return ports_ && !(followsTestTone_ && usesTestTone()); }

void AudioSession::schedulePortWork(std::optional<AudioSessionPortOverride> portOverride) const {
  // The queued work holds a weak pointer, so a session destroyed meanwhile is simply skipped.
  const std::weak_ptr<const AudioSession> weak = weak_from_this();
  asio::post(portWorker().executor(), [weak, portOverride] {
    if (const auto self = std::const_pointer_cast<AudioSession>(weak.lock())) self->applyToPorts(portOverride);
  });
}

// On the port worker: reads the calls' output, applies `portOverride` to it when given, and
// takes its active port as the route.
void AudioSession::applyToPorts(std::optional<AudioSessionPortOverride> portOverride) {
  // Only a route read, which is work without an override, clears the flag, so the next
  // currentRouteOutputs queues another read.
  if (!portOverride) {
    std::lock_guard lock(mutex_);
    routeReadQueued_ = false;
  }
  auto output = ports_->output();
  if (output && portOverride == AudioSessionPortOverride::speaker) {
    const auto speaker = std::find_if(output->ports.begin(), output->ports.end(), [](const AudioOutputPort& port) {
      return port.portType == kAudioSessionPortBuiltInSpeaker && port.available;
    });
    // The speaker is selected only if it was found available, is not already active, and
    // selectPort succeeds. Otherwise the output is left as read.
    if (speaker != output->ports.end() && speaker->name != output->activePort &&
        ports_->selectPort(output->name, speaker->name)) {
      // A second override keeps what the first one found active.
      if (!restore_ && !output->activePort.empty()) restore_ = {output->name, output->activePort, speaker->name};
      output->activePort = speaker->name;
    }
  } else if (portOverride == AudioSessionPortOverride::none) {
    // The server's own choice comes back, unless someone chose another port meanwhile.
    if (output && restore_ && output->name == restore_->output && output->activePort == restore_->chosen &&
        ports_->selectPort(output->name, restore_->previous)) {
      // Restoring needs the same output still active on the port the override chose. restore_ is
      // dropped either way.
      output->activePort = restore_->previous;
    }
    restore_.reset();
  }

  // Example: if the active port is in the list, its type and description form the route. If not,
  // the output's own type and name do when its type is non-empty. Otherwise there is no route.
  std::optional<AudioSessionPortDescription> route;
  if (output) {
    const auto active = std::find_if(output->ports.begin(), output->ports.end(),
                                     [&](const AudioOutputPort& port) { return port.name == output->activePort; });
    if (active != output->ports.end()) {
      route = AudioSessionPortDescription{active->portType, active->description};
    } else if (!output->portType.empty()) {
      route = AudioSessionPortDescription{output->portType, output->name};
    }
  }
  std::lock_guard lock(mutex_);
  serverRoute_ = std::move(route);
}

// Returns once the worker runs the posted marker, or after 30 seconds, whichever comes first. The
// promise is shared so it outlives this call if the wait times out.
void AudioSession::waitForOutputPorts() const {
  if (!ports_) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(portWorker().executor(), [done] { done->set_value(); });
  finished.wait_for(std::chrono::seconds(30));
}

// Called with mutex_ held. It consumes the first failure queued for this step and throws before
// the setter assigns anything, so a failed call changes nothing and lock_guard releases the mutex.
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
  // Counted before the failure check, so failed calls count too.
  ++overrideCount_;
  checkFailure(Step::overrideOutputAudioPort);
  override_ = portOverride;
  if (followsPorts()) schedulePortWork(portOverride);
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
  // Queues at most one route read until the worker clears routeReadQueued_. The caller gets the
  // route known so far, not the one this read will produce.
  if (followsPorts() && !routeReadQueued_) {
    routeReadQueued_ = true;
    schedulePortWork(std::nullopt);
  }
  if (serverRoute_) return {*serverRoute_};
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

// Failures for the same step are thrown in the order they were queued, one per call.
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

// The interruption type is 1 when the interruption began and 0 when it ended.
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
