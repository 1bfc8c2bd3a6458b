// The audio routes of calls: the application chooses the loudspeaker or the earpiece; headsets
// and Bluetooth devices take precedence when the platform routes to them. The phone hands its
// manager to each call's media handler, which refreshes the loudspeaker choice after every
// session description, and routes audio back to the earpiece when a call ends remotely.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <KorveliOS/RawValue.h>

namespace platform {
class AudioSession;
}

namespace KorveliOS {

enum class ZIVAudioDevice : std::int64_t { speakerphone = 0, wiredHeadset = 1, earpiece = 2, bluetooth = 3, none = 4 };

constexpr std::string_view rawValue(ZIVAudioDevice device) noexcept {
  switch (device) {
    case ZIVAudioDevice::speakerphone: return "speakerphone";
    case ZIVAudioDevice::wiredHeadset: return "wiredHeadset";
    case ZIVAudioDevice::earpiece: return "earpiece";
    case ZIVAudioDevice::bluetooth: return "bluetooth";
    case ZIVAudioDevice::none: return "none";
  }
  return "none";
}

template <>
struct EnumCases<ZIVAudioDevice> {
  static constexpr std::array values{ZIVAudioDevice::speakerphone, ZIVAudioDevice::wiredHeadset,
                                     ZIVAudioDevice::earpiece, ZIVAudioDevice::bluetooth, ZIVAudioDevice::none};
};

// Devices order by their raw texts (the four operators replace the built-in ones, which would
// compare the integer values).
constexpr bool operator<(ZIVAudioDevice a, ZIVAudioDevice b) noexcept { return rawValue(a) < rawValue(b); }
constexpr bool operator>(ZIVAudioDevice a, ZIVAudioDevice b) noexcept { return b < a; }
constexpr bool operator<=(ZIVAudioDevice a, ZIVAudioDevice b) noexcept { return !(b < a); }
constexpr bool operator>=(ZIVAudioDevice a, ZIVAudioDevice b) noexcept { return !(a < b); }

class ZIVAudioDeviceManager {
 public:
  // A manager holding no session; start() takes the platform's shared audio session.
  static std::shared_ptr<ZIVAudioDeviceManager> make();
  // A manager that takes `session` in place of the shared one when started.
  static std::shared_ptr<ZIVAudioDeviceManager> make(std::shared_ptr<platform::AudioSession> session);

  virtual ~ZIVAudioDeviceManager() = default;

  // Takes the audio session, configures it for voice and video chat and follows its interruption
  // and route-change notifications. Starting again replaces the earlier registrations.
  virtual void start() = 0;
  // Stops following the session, removes the loudspeaker override and lets the session go.
  virtual void stop() = 0;
  // Routes call audio to `device`: speakerphone overrides the output to the loudspeaker, every
  // other value removes that override.
  virtual void setAudioDevice(ZIVAudioDevice device) = 0;
  // The session's available inputs, in its order; empty when not started.
  virtual std::vector<ZIVAudioDevice> audioDevices() const = 0;
  // The session's preferred input; none when not started or when there is none.
  virtual ZIVAudioDevice selectedAudioDevice() const = 0;
  // The route restored after an interruption; speakerphone also keeps the loudspeaker on when
  // the route moves back to the built-in receiver. Changes no route.
  virtual void setDefaultAudio(ZIVAudioDevice device) = 0;
  // Re-applies the loudspeaker choice.
  virtual void refreshSpeakerphoneSetting() = 0;
  // Lets go of the session and of the notification registrations, without changing the route.
  virtual void releaseAudioSession() = 0;

  // For applications that activate the audio session themselves: hand it to the media engine.
  static void useManualAudioForCallKit();
  static void activeCallKitAudioSession(const std::shared_ptr<platform::AudioSession>& session);
  static void deactiveCallKitAudioSession(const std::shared_ptr<platform::AudioSession>& session);
};

}  // namespace KorveliOS
