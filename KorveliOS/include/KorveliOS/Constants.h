// The kit's public constants.
#pragma once

#include <string_view>

namespace KorveliOS {

struct Constants {
  // The kit's version number.
  static constexpr std::string_view SDK_VERSION_NUMBER = "4.2.1";

  // The time-out, in seconds, of each WebSocket request built from now on (initially 7.0).
  // Safe to read and set from any thread.
  static float WEBSOCKET_CONNECTION_TIMEOUT() noexcept;
  static void setWEBSOCKET_CONNECTION_TIMEOUT(float seconds) noexcept;
};

}  // namespace KorveliOS
