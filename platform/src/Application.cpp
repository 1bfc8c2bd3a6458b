/*
 * Process-wide application object. It keeps its state in an atomic, keeps connected scenes and
 * windows under a mutex returned as copies, and posts background and foreground notifications when
 * the state changes.
 */
#include <platform/Application.h>

#include <platform/NotificationCenter.h>

namespace platform {

Application& Application::shared() {
  // Allocated once and never deleted, so the reference stays usable during static destruction.
  static Application* application = new Application();
  return *application;
}

void Application::setApplicationState(ApplicationState state) {
  // exchange swaps in the new state and returns the old one in a single atomic step. Setting the
  // same state again posts nothing.
  const ApplicationState before = state_.exchange(state);
  if (before == state) return;
  if (state == ApplicationState::background) {
    NotificationCenter::defaultCenter().post({kApplicationDidEnterBackgroundNotification, {}});
  } else if (before == ApplicationState::background) {
    NotificationCenter::defaultCenter().post({kApplicationWillEnterForegroundNotification, {}});
  }
}

std::vector<std::shared_ptr<Scene>> Application::connectedScenes() const {
  std::lock_guard lock(mutex_);
  return scenes_;
}

void Application::setConnectedScenes(std::vector<std::shared_ptr<Scene>> scenes) {
  std::lock_guard lock(mutex_);
  scenes_ = std::move(scenes);
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void Application::setWindows(std::vector<std::shared_ptr<Window>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

}  // namespace platform
