// Stands for the platform's application object as far as the kit asks it: the application's
// state, and the notifications posted on the default notification centre when it enters the
// foreground or the background. Active by default; tests and applications set the state.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

enum class ApplicationState : std::int64_t { active = 0, inactive = 1, background = 2 };

inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";

class Application {
 public:
  static Application& shared();

  ApplicationState applicationState() const noexcept { return state_.load(); }
  // Stores the state; entering background posts the did-enter-background notification, leaving
  // background posts the will-enter-foreground one.
  void setApplicationState(ApplicationState state);

 private:
  Application() = default;
  std::atomic<ApplicationState> state_{ApplicationState::active};
};

}  // namespace platform
