/*
 * Keeps one process-wide authorization status for audio and one for video, both starting as
 * authorized. Access requests grant only an undetermined status.
 */
#include <platform/CaptureDevice.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<AuthorizationStatus>& statusOf(MediaType type) {
  static std::atomic<AuthorizationStatus> audio{AuthorizationStatus::authorized};
  static std::atomic<AuthorizationStatus> video{AuthorizationStatus::authorized};
  // Every type other than audio shares the video status.
  return type == MediaType::audio ? audio : video;
}

}  // namespace

AuthorizationStatus CaptureDevice::authorizationStatus(MediaType type) noexcept { return statusOf(type).load(); }

void CaptureDevice::setAuthorizationStatus(MediaType type, AuthorizationStatus status) noexcept {
  statusOf(type).store(status);
}

void CaptureDevice::requestAccess(MediaType type, const std::function<void(bool)>& answer) {
  AuthorizationStatus expected = AuthorizationStatus::notDetermined;
  // Only notDetermined becomes authorized. A denied or restricted status stays as it is.
  statusOf(type).compare_exchange_strong(expected, AuthorizationStatus::authorized);
  // The answer is called synchronously, before requestAccess returns, with the status after the
  // exchange.
  if (answer) answer(authorizationStatus(type) == AuthorizationStatus::authorized);
}

}  // namespace platform
