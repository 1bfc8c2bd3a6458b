// The ports of the sound server's output that calls play on, as the audio session's loudspeaker
// override and current route use them. Each operation may block on the server (a short-lived
// connection): the audio session runs them on a worker of its own, never on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AudioOutputPort {
  std::string name;
  // The port's type as an audio session port type (kAudioSessionPort...).
  std::string portType;
  std::string description;
  bool available = true;
};

struct AudioOutput {
  std::string name;
  std::vector<AudioOutputPort> ports;
  // The active port's name; empty when the output has no ports.
  std::string activePort;
  // What the output itself says it is (an audio session port type), for outputs without ports;
  // empty when it says nothing.
  std::string portType;
};

class AudioOutputPorts {
 public:
  virtual ~AudioOutputPorts() = default;
  // The output that calls play on; none when no sound server answers.
  virtual std::optional<AudioOutput> output() = 0;
  // Makes `port` the active port of the output named `output`; false when the server refused.
  virtual bool selectPort(const std::string& output, const std::string& port) = 0;

  // The machine's sound server (the one the client library finds: PULSE_SERVER, else the user's
  // own); its output is the sink that PULSE_SINK names, else the server's default sink.
  static std::shared_ptr<AudioOutputPorts> soundServer();
};

}  // namespace platform
