// Stands for the platform's audio session as far as the kit listens to it: the interruption
// notification, posted on the default notification centre with the interruption type under
// kAudioSessionInterruptionTypeKey (1: the interruption began, 0: it ended).
#pragma once

namespace platform {

inline constexpr const char* kAudioSessionInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline constexpr const char* kAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";

}  // namespace platform
