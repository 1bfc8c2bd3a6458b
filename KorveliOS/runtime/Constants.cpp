// Storage of the kit's settable constants.
#include <KorveliOS/Constants.h>

#include <atomic>

namespace KorveliOS {

namespace {
// A function-local static is made on the first call, so its 7-second default is in place before
// any read.
std::atomic<float>& webSocketConnectionTimeout() noexcept {
  static std::atomic<float> seconds{7.0F};
  return seconds;
}
}  // namespace

float Constants::WEBSOCKET_CONNECTION_TIMEOUT() noexcept {
  return webSocketConnectionTimeout().load(std::memory_order_relaxed);
}

// Any float is stored as given. Relaxed order is enough because no other data is published along
// with it.
void Constants::setWEBSOCKET_CONNECTION_TIMEOUT(float seconds) noexcept {
  webSocketConnectionTimeout().store(seconds, std::memory_order_relaxed);
}

}  // namespace KorveliOS
