// The audio routes of calls. The phone hands its manager to each call's media handler and routes
// audio back to the earpiece when a call ends remotely.
#pragma once

#include <cstdint>

namespace KorveliOS {

enum class ZIVAudioDevice : std::int64_t { speakerphone = 0, wiredHeadset = 1, earpiece = 2, bluetooth = 3, none = 4 };

class ZIVAudioDeviceManager {
 public:
  virtual ~ZIVAudioDeviceManager() = default;

  // Routes call audio to `device`.
  virtual void setAudioDevice(ZIVAudioDevice device) = 0;
  // Lets go of the platform audio session the manager holds, and of its notification observers.
  virtual void releaseAudioSession() = 0;
};

}  // namespace KorveliOS
