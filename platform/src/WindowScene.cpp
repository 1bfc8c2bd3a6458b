/*
 * Holds scene state behind one mutex: the activation state, the scene's windows, the interface
 * orientation and a log of geometry requests. The geometry requests are stored in order and never
 * applied here.
 */
#include <platform/WindowScene.h>

namespace platform {

SceneActivationState Scene::activationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Scene::setActivationState(SceneActivationState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::vector<std::shared_ptr<Window>> WindowScene::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void WindowScene::addWindow(const std::shared_ptr<Window>& window) {
  if (!window) return;
  // The window points back weakly, so the scene and its windows do not keep each other alive.
  // Adding the same window twice lists it twice.
  window->windowScene_ = weak_from_this();
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
}

InterfaceOrientation WindowScene::interfaceOrientation() const {
  std::lock_guard lock(mutex_);
  return orientation_;
}

void WindowScene::setInterfaceOrientation(InterfaceOrientation orientation) {
  std::lock_guard lock(mutex_);
  orientation_ = orientation;
}

void WindowScene::requestGeometryUpdate(GeometryPreferences preferences) {
  std::lock_guard lock(mutex_);
  geometryRequests_.push_back(preferences);
}

std::vector<GeometryPreferences> WindowScene::geometryRequests() const {
  std::lock_guard lock(mutex_);
  return geometryRequests_;
}

}  // namespace platform
