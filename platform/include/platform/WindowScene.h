// Stands for the platform's scenes and windows as far as the kit's interface helpers ask them:
// a scene's activation state, a window scene's windows (each with a key-window flag and a root
// view controller), its interface orientation and the geometry updates asked of it. The
// application's connected scenes live on platform::Application. Tests build the scenes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class SceneActivationState : std::int64_t {
  unattached = -1,
  foregroundActive = 0,
  foregroundInactive = 1,
  background = 2,
};

enum class InterfaceOrientation : std::int64_t {
  unknown = 0,
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeRight = 3,
  landscapeLeft = 4,
};

// A set of interface orientations, one bit each (1 << orientation's value).
using InterfaceOrientationMask = std::uint64_t;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskPortrait = 1u << 1;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskPortraitUpsideDown = 1u << 2;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskLandscapeRight = 1u << 3;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskLandscapeLeft = 1u << 4;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskAll =
    kInterfaceOrientationMaskPortrait | kInterfaceOrientationMaskPortraitUpsideDown |
    kInterfaceOrientationMaskLandscapeRight | kInterfaceOrientationMaskLandscapeLeft;

// A view controller: only recognisable by its name here.
class ViewController {
 public:
  static std::shared_ptr<ViewController> make(std::string name = {}) {
    return std::shared_ptr<ViewController>(new ViewController(std::move(name)));
  }
  const std::string& name() const noexcept { return name_; }

 private:
  explicit ViewController(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class WindowScene;

class Window {
 public:
  static std::shared_ptr<Window> make(bool isKeyWindow, std::shared_ptr<ViewController> rootViewController = nullptr) {
    return std::shared_ptr<Window>(new Window(isKeyWindow, std::move(rootViewController)));
  }
  bool isKeyWindow() const noexcept { return isKeyWindow_; }
  const std::shared_ptr<ViewController>& rootViewController() const noexcept { return rootViewController_; }
  // The scene that shows the window; none until a scene takes it.
  std::shared_ptr<WindowScene> windowScene() const { return windowScene_.lock(); }

 private:
  friend class WindowScene;
  Window(bool isKeyWindow, std::shared_ptr<ViewController> rootViewController)
      : isKeyWindow_(isKeyWindow), rootViewController_(std::move(rootViewController)) {}
  bool isKeyWindow_;
  std::shared_ptr<ViewController> rootViewController_;
  std::weak_ptr<WindowScene> windowScene_;
};

// A scene of the application. Not every scene is a window scene.
class Scene {
 public:
  virtual ~Scene() = default;
  SceneActivationState activationState() const;
  void setActivationState(SceneActivationState state);

 protected:
  explicit Scene(SceneActivationState state) : state_(state) {}
  mutable std::mutex mutex_;

 private:
  SceneActivationState state_;
};

// The geometry a window scene is asked to take: the interface orientations it may use.
struct GeometryPreferences {
  InterfaceOrientationMask interfaceOrientations = 0;
};

class WindowScene final : public Scene, public std::enable_shared_from_this<WindowScene> {
 public:
  static std::shared_ptr<WindowScene> make(SceneActivationState state,
                                           InterfaceOrientation orientation = InterfaceOrientation::portrait) {
    return std::shared_ptr<WindowScene>(new WindowScene(state, orientation));
  }

  // The scene's windows, in the order they were added; adding a window makes this its scene.
  std::vector<std::shared_ptr<Window>> windows() const;
  void addWindow(const std::shared_ptr<Window>& window);
  InterfaceOrientation interfaceOrientation() const;
  void setInterfaceOrientation(InterfaceOrientation orientation);

  // Asks the scene for a geometry update; recorded, never answered.
  void requestGeometryUpdate(GeometryPreferences preferences);
  std::vector<GeometryPreferences> geometryRequests() const;

 private:
  WindowScene(SceneActivationState state, InterfaceOrientation orientation) : Scene(state), orientation_(orientation) {}
  std::vector<std::shared_ptr<Window>> windows_;
  InterfaceOrientation orientation_;
  std::vector<GeometryPreferences> geometryRequests_;
};

// A scene that shows no windows (an external display's, say).
class PlainScene final : public Scene {
 public:
  static std::shared_ptr<PlainScene> make(SceneActivationState state) {
    return std::shared_ptr<PlainScene>(new PlainScene(state));
  }

 private:
  explicit PlainScene(SceneActivationState state) : Scene(state) {}
};

}  // namespace platform
