// Stands for the platform's audio session: its category, mode and preferences, the loudspeaker
// override, the current route's outputs, the available and preferred inputs, and its two
// notifications, posted on the default notification centre with the session as their object.
// The interruption notification carries the interruption type under
// kAudioSessionInterruptionTypeKey (1: the interruption began, 0: it ended). Tests and
// applications set the route and inputs and make configuration steps fail. Safe to use from any thread; no operation posts a notification except the two post
// operations.
// Where the session has the sound server's output ports (the process's session does, unless the
// test tone is pinned), the loudspeaker override selects a speaker port of the output that calls
// play on, and removing it gives back the port that the server had active before; the current
// route is then the active port of that output. The port work runs on a worker of the session's,
// after the override returns. An output without ports, or no server, changes nothing there; the
// route is then what such an output says it is, else as set (the built-in receiver by default).
// Calls' audio (the WebRTC layer) takes the machine's sound server for its input and output where
// one is reachable, unless the process pins the test tone (setUsesTestTone) before its first call:
// then a call sends a quiet tone and plays what it receives nowhere. Tests and the demo pin it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <platform/AudioOutputPorts.h>

namespace platform {

inline constexpr const char* kAudioSessionInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline constexpr const char* kAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
inline constexpr const char* kAudioSessionRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
inline constexpr const char* kAudioSessionRouteChangeReasonKey = "AVAudioSessionRouteChangeReasonKey";

inline constexpr const char* kAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
inline constexpr const char* kAudioSessionModeVideoChat = "AVAudioSessionModeVideoChat";
inline constexpr std::uint64_t kAudioSessionCategoryOptionMixWithOthers = 1;

// Port types.
inline constexpr const char* kAudioSessionPortBuiltInReceiver = "Receiver";
inline constexpr const char* kAudioSessionPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kAudioSessionPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* kAudioSessionPortHeadsetMic = "MicrophoneWired";
inline constexpr const char* kAudioSessionPortHeadphones = "Headphones";
inline constexpr const char* kAudioSessionPortBluetoothA2DP = "BluetoothA2DPOutput";
inline constexpr const char* kAudioSessionPortBluetoothHFP = "BluetoothHFP";
inline constexpr const char* kAudioSessionPortBluetoothLE = "BluetoothLE";
inline constexpr const char* kAudioSessionPortLineOut = "LineOut";
inline constexpr const char* kAudioSessionPortHDMI = "HDMI";
inline constexpr const char* kAudioSessionPortUSBAudio = "USBAudio";

enum class AudioSessionPortOverride { none, speaker };

struct AudioSessionPortDescription {
  std::string portType;
  std::string portName;
};

// A failed session operation.
class AudioSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioSession : public std::enable_shared_from_this<AudioSession> {
 public:
  // The process's session.
  static std::shared_ptr<AudioSession> sharedInstance();
  // A session of its own (tests).
  static std::shared_ptr<AudioSession> make() { return std::shared_ptr<AudioSession>(new AudioSession()); }
  // A session whose override and route work on `ports`.
  static std::shared_ptr<AudioSession> make(std::shared_ptr<AudioOutputPorts> ports);

  // Configuration; each throws AudioSessionError when made to fail (failNext).
  void setCategory(const std::string& category, const std::string& mode, std::uint64_t options);
  void overrideOutputAudioPort(AudioSessionPortOverride portOverride);
  void setMode(const std::string& mode);
  void setPreferredSampleRate(double rate);
  void setPreferredIOBufferDuration(double seconds);

  std::string category() const;
  std::string mode() const;
  std::uint64_t categoryOptions() const;
  double preferredSampleRate() const;
  double preferredIOBufferDuration() const;
  AudioSessionPortOverride outputOverride() const;
  // Number of overrideOutputAudioPort calls, failed ones included.
  int overrideCount() const;

  // The active port of the calls' output as last read (each read asks for a fresh one in the
  // background), else the outputs as set.
  std::vector<AudioSessionPortDescription> currentRouteOutputs() const;
  std::vector<AudioSessionPortDescription> availableInputs() const;
  std::optional<AudioSessionPortDescription> preferredInput() const;

  // Whether calls use the test tone in place of the sound server (false by default). Read once,
  // when the first call's audio is built; set it before.
  static void setUsesTestTone(bool tone) noexcept;
  static bool usesTestTone() noexcept;

  // --- Controls for tests and applications.
  enum class Step { setCategory, overrideOutputAudioPort, setMode, setPreferredSampleRate, setPreferredIOBufferDuration };
  // The next call of `step` throws an AudioSessionError with `message`.
  void failNext(Step step, std::string message);
  void setCurrentRouteOutputs(std::vector<AudioSessionPortDescription> outputs);
  void setAvailableInputs(std::vector<AudioSessionPortDescription> inputs);
  void setPreferredInput(std::optional<AudioSessionPortDescription> input);
  // Post the session's notifications on the default centre, on the caller's thread.
  void postInterruption(bool began);
  void postRouteChange(std::int64_t reason);
  // Blocks until the port work asked for so far has run (tests).
  void waitForOutputPorts() const;

 private:
  AudioSession() = default;
  void checkFailure(Step step);
  bool followsPorts() const;
  void schedulePortWork(std::optional<AudioSessionPortOverride> portOverride) const;
  void applyToPorts(std::optional<AudioSessionPortOverride> portOverride);

  // The port that removing the override gives back: `previous` on `output`, while `chosen` (the
  // speaker port the override selected) is still active.
  struct PortToRestore {
    std::string output;
    std::string previous;
    std::string chosen;
  };

  mutable std::mutex mutex_;
  std::string category_;
  std::string mode_;
  std::uint64_t options_ = 0;
  double sampleRate_ = 0;
  double ioBufferDuration_ = 0;
  AudioSessionPortOverride override_ = AudioSessionPortOverride::none;
  int overrideCount_ = 0;
  std::vector<AudioSessionPortDescription> outputs_{{kAudioSessionPortBuiltInReceiver, "Receiver"}};
  std::vector<AudioSessionPortDescription> inputs_{{kAudioSessionPortBuiltInMic, "iPhone Microphone"}};
  std::optional<AudioSessionPortDescription> preferredInput_;
  std::vector<std::pair<Step, std::string>> failures_;
  std::shared_ptr<AudioOutputPorts> ports_;
  bool followsTestTone_ = false;
  std::optional<AudioSessionPortDescription> serverRoute_;
  std::optional<PortToRestore> restore_;  // the port worker's alone
  mutable bool routeReadQueued_ = false;
};

}  // namespace platform
