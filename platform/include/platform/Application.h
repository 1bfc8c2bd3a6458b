// Stands for the platform's application object as far as the kit asks it: the application's
// state, the notifications posted on the default notification centre when it enters the
// foreground or the background, and its connected scenes and windows. Active by default, with
// no scene and no window; tests and applications set them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/WindowScene.h>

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

  // The connected scenes: a set, whose order means nothing.
  std::vector<std::shared_ptr<Scene>> connectedScenes() const;
  void setConnectedScenes(std::vector<std::shared_ptr<Scene>> scenes);
  // The application's windows, in order.
  std::vector<std::shared_ptr<Window>> windows() const;
  void setWindows(std::vector<std::shared_ptr<Window>> windows);

 private:
  Application() = default;
  std::atomic<ApplicationState> state_{ApplicationState::active};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Scene>> scenes_;
  std::vector<std::shared_ptr<Window>> windows_;
};

}  // namespace platform
