/*
 * Exercises process-wide platform objects: NotificationCenter delivery by name, UserDefaults
 * booleans, and the Bundle and Device overrides. UserDefaults, Bundle and Device are shared
 * singletons, so each test clears or resets what it changes before it ends.
 */
#include <platform/Bundle.h>
#include <platform/Device.h>
#include <platform/NotificationCenter.h>
#include <platform/UserDefaults.h>

#include <gtest/gtest.h>

namespace {

TEST(NotificationCenterTest, DeliversToObserversOfTheNameUntilTheObservationEnds) {
  platform::NotificationCenter center;
  std::vector<bool> seen;
  auto observation = center.addObserver("isWebSocketActive", [&](const platform::Notification& n) {
    // Only a bool value counts as true: the string "true" gives no bool and falls back to false.
    seen.push_back(n.boolValue("connectionStatus").value_or(false));
  });
  auto other = center.addObserver("somethingElse", [&](const platform::Notification&) { seen.push_back(false); });
  center.post({"isWebSocketActive", {{"connectionStatus", true}}});
  center.post({"isWebSocketActive", {{"connectionStatus", std::string("true")}}});
  observation.reset();
  center.post({"isWebSocketActive", {{"connectionStatus", true}}});
  // Two entries: the somethingElse observer never ran, and the post after reset reached nobody.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(center.observerCount("isWebSocketActive"), 0U);
}

TEST(NotificationCenterTest, AnObserverMayRemoveItselfWhileHandling) {
  platform::NotificationCenter center;
  platform::NotificationCenter::Observation observation;
  int calls = 0;
  observation = center.addObserver("n", [&](const platform::Notification&) {
    ++calls;
    // Ending the observation from inside its own handler stops the second post from reaching it,
    // so calls stays 1.
    observation.reset();
  });
  center.post({"n", {}});
  center.post({"n", {}});
  EXPECT_EQ(calls, 1);
}

TEST(UserDefaultsTest, StoresBooleansByKey) {
  auto& defaults = platform::UserDefaults::standard();
  defaults.removeAll();
  defaults.setBool("app.use_software_ec", true);
  defaults.set("app.text", std::string("yes"));
  EXPECT_TRUE(defaults.boolForKey("app.use_software_ec"));
  // A key that holds a string reads as false, the same as a missing key.
  EXPECT_FALSE(defaults.boolForKey("app.text"));
  EXPECT_FALSE(defaults.boolForKey("app.missing"));
  defaults.removeAll();
}

TEST(BundleTest, DefaultsToTheExecutableAndCanBeSet) {
  auto& bundle = platform::Bundle::main();
  EXPECT_EQ(bundle.bundleIdentifier(), "platform_tests");
  bundle.setBundleIdentifier("com.example.app");
  bundle.setResourcePath("/nonexistent-dir");
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.app");
  // With the resource path set to a directory that does not exist, looking up a resource gives an
  // empty path.
  EXPECT_TRUE(bundle.pathForResource("Simulator", "mp4").empty());
  bundle.reset();
  EXPECT_EQ(bundle.bundleIdentifier(), "platform_tests");
}

TEST(DeviceTest, ComesFromUnameWithoutBlanksUnlessOverridden) {
  auto& device = platform::Device::current();
  EXPECT_FALSE(device.systemVersion().empty());
  // The value read from the system has no spaces; a value that is set is returned as given until
  // reset.
  EXPECT_EQ(device.machineIdentifier().find(' '), std::string::npos);
  device.setSystemVersion("16.2");
  device.setMachineIdentifier("iPhone14,2");
  EXPECT_EQ(device.systemVersion(), "16.2");
  EXPECT_EQ(device.machineIdentifier(), "iPhone14,2");
  device.reset();
  EXPECT_NE(device.systemVersion(), "16.2");
}

TEST(DeviceTest, VersionChecksTakeTheNewestBranchNotTheKernelRelease) {
  auto& device = platform::Device::current();
  // The major version is the kNewestOperatingSystemMajorVersion constant, which the checks treat
  // as at least 17; an override of 15 passes at 15 and fails at 16.
  EXPECT_EQ(device.operatingSystemMajorVersion(), platform::kNewestOperatingSystemMajorVersion);
  EXPECT_TRUE(device.isOperatingSystemAtLeast(17));
  device.setOperatingSystemMajorVersion(15);
  EXPECT_TRUE(device.isOperatingSystemAtLeast(15));
  EXPECT_FALSE(device.isOperatingSystemAtLeast(16));
  device.reset();
  EXPECT_TRUE(device.isOperatingSystemAtLeast(17));
}

}  // namespace
