// Stands for the platform's capture-device class as far as the kit asks it: the camera and
// microphone permissions and the camera position. Both permissions are granted by default;
// tests and applications set them. Access requests answer at once with the current status.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The camera a capture uses: unspecified 0, back 1, front 2.
enum class CaptureDevicePosition : std::int64_t { unspecified = 0, back = 1, front = 2 };

enum class MediaType { audio, video };

enum class AuthorizationStatus : std::int64_t { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class CaptureDevice {
 public:
  // Whether the platform answers authorisation queries; true here.
  static bool answersAuthorizationStatus() noexcept { return true; }
  static AuthorizationStatus authorizationStatus(MediaType type) noexcept;
  static void setAuthorizationStatus(MediaType type, AuthorizationStatus status) noexcept;
  // Asks for access to `type`; `answer` is called with whether access is granted (here at once,
  // on the caller's thread). A status not yet determined becomes authorised.
  static void requestAccess(MediaType type, const std::function<void(bool)>& answer);
};

}  // namespace platform
