// Small user-interface helpers of the helper module, over the platform's application, scenes,
// windows and alerts, and an address rewrite. They hold no state and switch no threads: call
// them where the platform's interface objects are used (the main actor).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/AlertController.h>
#include <platform/Application.h>
#include <platform/WindowScene.h>

namespace QORHelpers {

// --- Members of the application object.

// The active window scene: the first of the connected scenes that is foreground-active and a
// window scene; none without one.
std::shared_ptr<platform::WindowScene> firstWindowScence(const platform::Application& application);
// The first of the active window scene's windows that is the key window.
std::shared_ptr<platform::Window> firstWindow(const platform::Application& application);
// The root view controller of the active window scene's key window (before system version 15:
// of the first key window among the scene's windows).
std::shared_ptr<platform::ViewController> qorRootViewController(const platform::Application& application);
// The active window scene's interface orientation.
std::optional<platform::InterfaceOrientation> qorOrientation(const platform::Application& application);
// Asks the system to re-evaluate the interface orientation: from system version 16 the active
// window scene is asked for a geometry update with all four orientations; before, the device's
// "orientation" value is set to the scene's interface orientation. Nothing without an active
// window scene. Returns at once; reports nothing.
void qorGeometryUpdate(const platform::Application& application);

// --- Module-level values, of the shared application.

// From system version 15 the active window scene's interface orientation; before, that of the
// window scene of the application's first window.
std::optional<platform::InterfaceOrientation> orientation();
// The root view controller of the active window scene's key window.
std::shared_ptr<platform::ViewController> qorRootViewController();

// An action-sheet alert with `title` and `message` and two actions: "Cancel" (cancel style),
// which calls `completion` with false, then "OK" (default style), which calls it with true. It
// is returned, not shown.
std::shared_ptr<platform::AlertController> qorAlertController(std::string title, std::string message,
                                                               std::function<void(bool)> completion);

// Moves a gateway address to another scheme and host and drops its port 8443: the part of
// `address` after its first "://" (up to any further "://"), then the part of that after its
// first ":8443/" (up to any further ":8443/"), behind `scheme`, "://", `host` and "/".
//   parseDomainFromIP("wss://10.0.0.7:8443/a/b", "https", "gw.example") == "https://gw.example/a/b"
// None when `address` has no "://" or no ":8443/" after it.
std::optional<std::string> parseDomainFromIP(std::string_view address, std::string_view scheme, std::string_view host);

}  // namespace QORHelpers
