/*
 * User-interface lookups and small builders over the platform's application. Nearly everything
 * starts from firstWindowScence, which finds the first foreground-active window scene. The key
 * window, its root view controller, the orientation and the geometry request are all read from
 * that scene, and each gives none or does nothing when no such scene exists. The system version
 * picks between two paths in the geometry update (16) and in the module-level orientation (15).
 * The alert builder and the address rewrite stand apart and look up no scene.
 */
#include <QORHelpers/InterfaceHelpers.h>

#include <platform/Device.h>

namespace QORHelpers {
namespace {

// The part of `text` between the first `separator` and the next one (or the end); none without
// a separator.
std::optional<std::string_view> secondComponent(std::string_view text, std::string_view separator) {
  const std::size_t first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(first + separator.size());
  // When no further separator is found, find gives npos and substr keeps the whole rest.
  return rest.substr(0, rest.find(separator));
}

// The first key window among `scene`'s windows.
std::shared_ptr<platform::Window> keyWindow(const platform::WindowScene& scene) {
  for (const auto& window : scene.windows()) {
    // Null entries are skipped, and the first key window in list order wins.
    if (window && window->isKeyWindow()) return window;
  }
  return nullptr;
}

std::shared_ptr<platform::ViewController> rootOfKeyWindow(const std::shared_ptr<platform::WindowScene>& scene) {
  if (!scene) return nullptr;
  const auto window = keyWindow(*scene);
  return window ? window->rootViewController() : nullptr;
}

}  // namespace

std::shared_ptr<platform::WindowScene> firstWindowScence(const platform::Application& application) {
  for (const auto& scene : application.connectedScenes()) {
    // Null and non-active scenes are skipped; an active scene that isn't a window scene fails the
    // cast, so the search goes on past it.
    if (!scene || scene->activationState() != platform::SceneActivationState::foregroundActive) continue;
    if (auto windowScene = std::dynamic_pointer_cast<platform::WindowScene>(scene)) return windowScene;
  }
  return nullptr;
}

std::shared_ptr<platform::Window> firstWindow(const platform::Application& application) {
  const auto scene = firstWindowScence(application);
  return scene ? keyWindow(*scene) : nullptr;
}

std::shared_ptr<platform::ViewController> qorRootViewController(const platform::Application& application) {
  // Before version 15 the first key window was looked for among the scene's windows; from 15 the
  // scene's key window is that same window.
  return rootOfKeyWindow(firstWindowScence(application));
}

std::optional<platform::InterfaceOrientation> qorOrientation(const platform::Application& application) {
  const auto scene = firstWindowScence(application);
  if (!scene) return std::nullopt;
  return scene->interfaceOrientation();
}

void qorGeometryUpdate(const platform::Application& application) {
  const auto scene = firstWindowScence(application);
  if (!scene) return;
  // From version 16 the scene itself is asked, with every orientation allowed; earlier systems get
  // the device's orientation value set to the scene's current orientation, passed as an integer.
  if (platform::Device::current().isOperatingSystemAtLeast(16)) {
    scene->requestGeometryUpdate({platform::kInterfaceOrientationMaskAll});
  } else {
    platform::Device::current().setOrientationValue(static_cast<std::int64_t>(scene->interfaceOrientation()));
  }
}

std::optional<platform::InterfaceOrientation> orientation() {
  const auto& application = platform::Application::shared();
  // Before 15 the first window's scene is used whether or not it is active or holds the key
  // window; a missing or null first window gives none.
  if (platform::Device::current().isOperatingSystemAtLeast(15)) return qorOrientation(application);
  const auto windows = application.windows();
  if (windows.empty() || !windows.front()) return std::nullopt;
  const auto scene = windows.front()->windowScene();
  if (!scene) return std::nullopt;
  return scene->interfaceOrientation();
}

std::shared_ptr<platform::ViewController> qorRootViewController() {
  return rootOfKeyWindow(firstWindowScence(platform::Application::shared()));
}

std::shared_ptr<platform::AlertController> qorAlertController(std::string title, std::string message,
                                                               std::function<void(bool)> completion) {
  auto alert = platform::AlertController::make(std::move(title), std::move(message),
                                               platform::AlertControllerStyle::actionSheet);
  // Each action holds its own copy of completion, so an empty completion makes both buttons do
  // nothing. Cancel is added before OK.
  alert->addAction({"Cancel", platform::AlertActionStyle::cancel, [completion](const platform::AlertAction&) {
                      if (completion) completion(false);
                    }});
  alert->addAction({"OK", platform::AlertActionStyle::defaultStyle, [completion](const platform::AlertAction&) {
                      if (completion) completion(true);
                    }});
  return alert;
}

std::optional<std::string> parseDomainFromIP(std::string_view address, std::string_view scheme, std::string_view host) {
  const auto afterScheme = secondComponent(address, "://");
  if (!afterScheme) return std::nullopt;
  const auto path = secondComponent(*afterScheme, ":8443/");
  if (!path) return std::nullopt;
  std::string result;
  // The extra 4 covers "://" and "/", so the appends below need only one allocation.
  result.reserve(scheme.size() + host.size() + path->size() + 4);
  result.append(scheme).append("://").append(host).append("/").append(*path);
  return result;
}

}  // namespace QORHelpers
