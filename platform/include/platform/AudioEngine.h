// Stands for the platform's audio engine with one player node connected to its main mixer, as
// far as local tone playback uses it. There is no audio hardware here: the engine records the
// buffers scheduled on its player (each in the format it was connected with) and whether it was
// told to play; a buffer scheduled with the interrupts option replaces what is still queued.
// Where the process has an audio output (setOutput: the WebRTC layer sets one when calls use the
// machine's sound server), each buffer is also handed to it once, when the player plays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// Linear PCM with 32-bit floating-point samples.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool interleaved = false;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A buffer of frames, one sample list per channel (not interleaved).
struct AudioPCMBuffer {
  AudioFormat format;
  std::uint32_t frameCapacity = 0;
  std::uint32_t frameLength = 0;
  std::vector<std::vector<float>> channelData;

  // A buffer of `capacity` frames of silence; none when the format has no channel or no rate.
  static std::optional<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t capacity);
};

class AudioEngine {
 public:
  // A new engine; counted, so that tests can tell whether one was ever made.
  static std::shared_ptr<AudioEngine> make();
  static std::size_t enginesMade() noexcept;

  // Attaches the player node, connects it to the main mixer with `format`.
  void attachPlayer();
  void connectPlayer(const AudioFormat& format);
  // Starts the engine; true here (there is nothing to fail).
  bool start();
  bool isRunning() const;

  // Schedules `buffer` on the player; with `interrupts`, what is still queued is dropped first.
  void scheduleBuffer(AudioPCMBuffer buffer, bool interrupts);
  void play();
  bool isPlaying() const;

  // The process's audio output, for every engine; none (the default) plays nothing.
  using Output = std::function<void(const AudioPCMBuffer&)>;
  static void setOutput(Output output);

  // Every buffer scheduled, in order; the buffers still queued.
  std::vector<AudioPCMBuffer> scheduledBuffers() const;
  std::vector<AudioPCMBuffer> queuedBuffers() const;
  std::optional<AudioFormat> connectedFormat() const;

 private:
  AudioEngine() = default;
  mutable std::mutex mutex_;
  bool attached_ = false;
  bool running_ = false;
  bool playing_ = false;
  std::optional<AudioFormat> format_;
  std::vector<AudioPCMBuffer> scheduled_;
  std::vector<AudioPCMBuffer> queued_;
  std::size_t handedOut_ = 0;  // of scheduled_, handed to the output
  void handOut();
};

}  // namespace platform
