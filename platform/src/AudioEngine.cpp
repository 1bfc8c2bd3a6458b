/*
 * Keeps an engine's scheduled buffers and hands them to one output callback shared by all engines.
 * Buffers reach it only after play(): each handOut sends those scheduled since the last hand-out,
 * outside both locks.
 */
#include <platform/AudioEngine.h>

#include <atomic>

namespace platform {
namespace {

// Shared by every engine in the process, not per instance.
std::atomic<std::size_t> enginesMadeCount{0};
std::mutex outputMutex;
AudioEngine::Output output;

}  // namespace

std::optional<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t capacity) {
  // A format with no channels or a non-positive sample rate gives no buffer. A zero capacity gives
  // empty channels.
  if (format.channels == 0 || format.sampleRate <= 0) return std::nullopt;
  AudioPCMBuffer buffer;
  buffer.format = format;
  buffer.frameCapacity = capacity;
  buffer.channelData.assign(format.channels, std::vector<float>(capacity, 0.0f));
  return buffer;
}

std::shared_ptr<AudioEngine> AudioEngine::make() {
  enginesMadeCount.fetch_add(1);
  return std::shared_ptr<AudioEngine>(new AudioEngine());
}

std::size_t AudioEngine::enginesMade() noexcept { return enginesMadeCount.load(); }

void AudioEngine::attachPlayer() {
  std::lock_guard lock(mutex_);
  attached_ = true;
}

void AudioEngine::connectPlayer(const AudioFormat& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

bool AudioEngine::start() {
  std::lock_guard lock(mutex_);
  running_ = true;
  return true;
}

bool AudioEngine::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// interrupts empties queued_ only. scheduled_ keeps every buffer, so handedOut_, an index into it,
// stays valid.
void AudioEngine::scheduleBuffer(AudioPCMBuffer buffer, bool interrupts) {
  std::unique_lock lock(mutex_);
  if (interrupts) queued_.clear();
  queued_.push_back(buffer);
  scheduled_.push_back(std::move(buffer));
  if (!playing_) return;
  // handOut takes mutex_ itself, so it must be released first.
  lock.unlock();
  handOut();
}

void AudioEngine::play() {
  {
    std::lock_guard lock(mutex_);
    playing_ = true;
  }
  handOut();
}

void AudioEngine::setOutput(Output chosen) {
  std::lock_guard lock(outputMutex);
  output = std::move(chosen);
}

// Example: with three buffers scheduled and handedOut_ at 1, the second and third are sent and
// handedOut_ becomes 3. The callback runs with no lock held, so it may call back into the engine.
void AudioEngine::handOut() {
  Output out;
  {
    std::lock_guard lock(outputMutex);
    out = output;
  }
  std::vector<AudioPCMBuffer> buffers;
  {
    std::lock_guard lock(mutex_);
    if (!playing_) return;
    buffers.assign(scheduled_.begin() + static_cast<std::ptrdiff_t>(handedOut_), scheduled_.end());
    handedOut_ = scheduled_.size();
  }
  if (out) {
    for (const auto& buffer : buffers) out(buffer);
  }
}

bool AudioEngine::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

std::vector<AudioPCMBuffer> AudioEngine::scheduledBuffers() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

std::vector<AudioPCMBuffer> AudioEngine::queuedBuffers() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::optional<AudioFormat> AudioEngine::connectedFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

}  // namespace platform
