#include <platform/Application.h>

#include <platform/NotificationCenter.h>

namespace platform {

Application& Application::shared() {
  static Application* application = new Application();
  return *application;
}

void Application::setApplicationState(ApplicationState state) {
  const ApplicationState before = state_.exchange(state);
  if (before == state) return;
  if (state == ApplicationState::background) {
    NotificationCenter::defaultCenter().post({kApplicationDidEnterBackgroundNotification, {}});
  } else if (before == ApplicationState::background) {
    NotificationCenter::defaultCenter().post({kApplicationWillEnterForegroundNotification, {}});
  }
}

}  // namespace platform
