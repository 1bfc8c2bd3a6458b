/*
 * Tests helpers built on the shared platform application. parseDomainFromIP moves a websocket
 * address's path onto a given scheme and host. The window-scene lookups pick the foreground-active
 * scene that has windows, and qorGeometryUpdate asks that scene for orientations in a way that
 * depends on the OS major version. qorAlertController builds a two-button sheet. The WindowScenes
 * fixture works on process-wide singletons, the shared Application and the current Device, so it
 * empties and resets them after each test; otherwise one test's scenes would leak into the next.
 */
#include <QORHelpers/InterfaceHelpers.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/Device.h>

namespace QORHelpers {
namespace {

TEST(InterfaceHelpersTest, ParseDomainFromIPMovesTheAddressToTheGivenSchemeAndHost) {
  struct Case {
    std::string address;
    std::optional<std::string> result;
  };
  // The part between "://" and ":8443/" gives way to the given host, and the path after ":8443/"
  // is kept up to any later ":8443/" or "://"; for example, "/a:8443/b" keeps only "/a".
  const std::vector<Case> cases{
      {"wss://10.0.0.7:8443/a", "https://gw.example/a"},
      {"wss://10.0.0.7:8443/a/b/c?d=e", "https://gw.example/a/b/c?d=e"},
      {"wss://10.0.0.7:8443/", "https://gw.example/"},
      {"wss://10.0.0.7:8443/a:8443/b", "https://gw.example/a"},    // up to a further ":8443/"
      {"wss://10.0.0.7:8443/a://b", "https://gw.example/a"},       // up to a further "://"
      {"10.0.0.7:8443/a", std::nullopt},                           // no "://"
      {"wss://10.0.0.7:443/a", std::nullopt},                      // no ":8443/"
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parseDomainFromIP(each.address, "https", "gw.example"), each.result) << each.address;
  }
}


using platform::InterfaceOrientation;
using platform::SceneActivationState;

// The shared application with the given scenes and windows, put back empty afterwards.
class WindowScenes : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::Application::shared().setConnectedScenes({});
    platform::Application::shared().setWindows({});
    // Resetting the device puts back the default version, which takes the newest branch, and
    // clears its orientation value.
    platform::Device::current().reset();
  }
  platform::Application& app = platform::Application::shared();
};

TEST_F(WindowScenes, EveryMemberWorksOnTheForegroundActiveWindowScene) {
  auto background = platform::WindowScene::make(SceneActivationState::background, InterfaceOrientation::portrait);
  // This scene has a key window but is in the background, so it must not be chosen.
  background->addWindow(platform::Window::make(true, platform::ViewController::make("background root")));
  auto active = platform::WindowScene::make(SceneActivationState::foregroundActive, InterfaceOrientation::landscapeLeft);
  const auto plainWindow = platform::Window::make(false, platform::ViewController::make("not key"));
  const auto keyWindow = platform::Window::make(true, platform::ViewController::make("active root"));
  active->addWindow(plainWindow);
  // The plain window is added first, yet firstWindow gives the key window.
  active->addWindow(keyWindow);
  // A foreground-active scene that shows no windows is passed over; the order of the set does not matter.
  const auto plain = platform::PlainScene::make(SceneActivationState::foregroundActive);
  // Both orders give the same answers, so the choice does not depend on where the active scene
  // sits in the list.
  for (const auto& scenes : std::vector<std::vector<std::shared_ptr<platform::Scene>>>{
           {background, plain, active}, {active, plain, background}}) {
    app.setConnectedScenes(scenes);
    app.setWindows({plainWindow, keyWindow});
    EXPECT_EQ(firstWindowScence(app), active);
    EXPECT_EQ(firstWindow(app), keyWindow);
    EXPECT_EQ(qorRootViewController(app)->name(), "active root");
    // The overloads with no arguments use the shared application, which the fixture filled.
    EXPECT_EQ(qorRootViewController()->name(), "active root");
    EXPECT_EQ(qorOrientation(app), InterfaceOrientation::landscapeLeft);
    EXPECT_EQ(orientation(), InterfaceOrientation::landscapeLeft);
    qorGeometryUpdate(app);
    // The background scene gets no geometry request; only the chosen scene is asked.
    EXPECT_TRUE(background->geometryRequests().empty());
  }
  // Before version 15 the module-level orientation is that of the first window's scene.
  platform::Device::current().setOperatingSystemMajorVersion(14);
  // Once no scene is foreground-active, the root view controller lookup gives none, even though
  // orientation() on version 14 still answers from the first window's scene.
  active->setActivationState(SceneActivationState::background);
  EXPECT_EQ(orientation(), InterfaceOrientation::landscapeLeft);
  EXPECT_EQ(qorRootViewController(app), nullptr);
}

TEST_F(WindowScenes, GeometryUpdateAsksForAllFourOrientationsFromVersion16) {
  for (const auto orientation : {InterfaceOrientation::portrait, InterfaceOrientation::portraitUpsideDown,
                                 InterfaceOrientation::landscapeLeft, InterfaceOrientation::landscapeRight}) {
    // Each round has one active scene in a different orientation, yet the requested mask below is
    // the same.
    auto scene = platform::WindowScene::make(SceneActivationState::foregroundActive, orientation);
    app.setConnectedScenes({scene});
    // Newest branch by default: a geometry request with the mask of all four orientations.
    platform::Device::current().reset();
    qorGeometryUpdate(app);
    ASSERT_EQ(scene->geometryRequests().size(), 1u);
    EXPECT_EQ(scene->geometryRequests()[0].interfaceOrientations, 30u);
    // The newest branch sends a request but leaves the device's orientation value unset.
    EXPECT_EQ(platform::Device::current().orientationValue(), std::nullopt);
    // Before version 16 the device's "orientation" value becomes the scene's orientation.
    platform::Device::current().setOperatingSystemMajorVersion(15);
    qorGeometryUpdate(app);
    // Version 15 sends no request, so the count stays at 1.
    EXPECT_EQ(scene->geometryRequests().size(), 1u);
    // Instead, the device's value is set to the scene orientation's integer value.
    EXPECT_EQ(platform::Device::current().orientationValue(), static_cast<std::int64_t>(orientation));
  }
}

TEST_F(WindowScenes, WithoutAnActiveWindowSceneEveryMemberGivesNone) {
  // A foreground-inactive scene does not count, even with a key window.
  auto inactive = platform::WindowScene::make(SceneActivationState::foregroundInactive);
  inactive->addWindow(platform::Window::make(true, platform::ViewController::make()));
  app.setConnectedScenes({inactive});
  EXPECT_EQ(firstWindowScence(app), nullptr);
  EXPECT_EQ(firstWindow(app), nullptr);
  EXPECT_EQ(qorRootViewController(app), nullptr);
  EXPECT_EQ(qorOrientation(app), std::nullopt);
  EXPECT_EQ(orientation(), std::nullopt);
  // Neither version branch does anything when no scene is active.
  for (int version : {15, 16}) {
    platform::Device::current().setOperatingSystemMajorVersion(version);
    qorGeometryUpdate(app);
  }
  EXPECT_TRUE(inactive->geometryRequests().empty());
  EXPECT_EQ(platform::Device::current().orientationValue(), std::nullopt);
}

TEST(InterfaceHelpersTest, AlertIsAnActionSheetWithCancelThenOK) {
  std::vector<bool> answers;
  // The callback gets false from the cancel action and true from the OK action.
  const auto alert = qorAlertController("Title", "Message", [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(alert->title(), "Title");
  EXPECT_EQ(alert->message(), "Message");
  EXPECT_EQ(alert->preferredStyle(), platform::AlertControllerStyle::actionSheet);
  ASSERT_EQ(alert->actions().size(), 2u);
  EXPECT_EQ(alert->actions()[0].title(), "Cancel");
  EXPECT_EQ(alert->actions()[0].style(), platform::AlertActionStyle::cancel);
  EXPECT_EQ(alert->actions()[1].title(), "OK");
  EXPECT_EQ(alert->actions()[1].style(), platform::AlertActionStyle::defaultStyle);
  alert->actions()[0].perform();
  alert->actions()[1].perform();
  // Performing Cancel and then OK calls the handler with false and then true.
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace QORHelpers
