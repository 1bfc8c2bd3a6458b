/*
 * Tests the capture resolution cases, the setting factory and the per-model preset tables, reading
 * both the returned settings and what they log through LogCapture. text and texts render settings
 * as "rawValue@frameRate". factoryEntries reads the factory's log lines, whose metadata holds the
 * resolution as its index in allCases rather than its name. So "3@30" stands for
 * resolution1280x720 at 30 fps.
 */
#include "video/ZIVDeviceInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <KorveliOS/ZIVDevice.h>
#include <platform/LogCapture.h>

#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {
namespace {

using R = ZIVVideoCapture;
using Strings = std::vector<std::string>;

std::string text(const ZIVVideoCaptureSetting& setting) {
  // For example, a 352x288 setting at 20 fps renders as "resolution352x288@20".
  return std::string(rawValue(setting.resolution())) + "@" + std::to_string(setting.frameRate());
}

Strings texts(const ZIVVideoCaptureSettings& settings) {
  Strings out;
  for (const auto& setting : settings) out.push_back(text(*setting));
  return out;
}

// The entries of the factory, as "resolution@frameRate" from their metadata.
Strings factoryEntries(const platform::LogCapture& capture) {
  Strings out;
  // Only lines tagged " - ZIVVideoCaptureSetting" are read; each one must be the factory's
  // message.
  for (const auto& entry : capture.entries(" - ZIVVideoCaptureSetting")) {
    EXPECT_EQ(entry.message, "ZIVVideoCaptureSetting captureSettingWithResolution");
    out.push_back(entry.metadata.at("resolution") + "@" + entry.metadata.at("frameRate"));
  }
  return out;
}

TEST(ZIVVideoCapture, RawValuesSizesAndCases) {
  // The raw value is the full case name; the bare size "352x288" is refused.
  EXPECT_EQ(fromRawValue<R>("resolution352x288"), R::resolution352x288);
  EXPECT_EQ(fromRawValue<R>("352x288"), std::nullopt);
  EXPECT_EQ(allCases<R>(),
            (std::array{R::resolutionAuto, R::resolution352x288, R::resolution640x480, R::resolution1280x720}));
  struct Case {
    std::string resolution;
    std::pair<double, double> size;
  };
  // The lookup takes a string and is case sensitive: resolutionAuto, an empty name and a wrongly
  // cased name all give {0, 0}.
  for (const Case& each : std::vector<Case>{{"resolutionAuto", {0, 0}},
                                            {"", {0, 0}},
                                            {"Resolution640x480", {0, 0}},
                                            {"resolution352x288", {352, 288}},
                                            {"resolution640x480", {640, 480}},
                                            {"resolution1280x720", {1280, 720}}}) {
    EXPECT_EQ(ZIVVideoCaptureSetting::sizeForVideoCaptureResolution(each.resolution), each.size) << each.resolution;
  }
}

TEST(ZIVVideoCaptureSetting, FactoryLogsTheResolutionIndexAndStoresWhatItIsGiven) {
  platform::LogCapture capture;
  // The factory stores the rate as given, with no clamping, so 0 and -4 come back unchanged.
  for (const std::int64_t rate : {30, 0, -4}) {
    EXPECT_EQ(ZIVVideoCaptureSettingFactory::captureSettingWithResolution(R::resolution1280x720, rate)->frameRate(),
              rate);
  }
  EXPECT_EQ(factoryEntries(capture), (Strings{"3@30", "3@0", "3@-4"}));
  // The logged index follows the allCases order: resolutionAuto is 0, so 640x480 is 2.
  EXPECT_EQ(captureResolutionIndex(R::resolution640x480), 2);
}

TEST(ZIVDevice, RecommendedSettingsAreWorkedOutAndLoggedAtEveryCall) {
  platform::LogCapture capture;
  // Two rounds with a clear between them show that the settings are worked out and logged on each
  // call rather than kept from the first.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(texts(ZIVDevice::recommendedCaptureSettings()),
              (Strings{"resolution352x288@20", "resolution1280x720@30"}));
    // The device line ends with the current model's marketing name.
    const std::string deviceLine = "determineCaptureSettings() - set device level to " + currentDeviceModelName();
    EXPECT_EQ(capture.messages(" - ZIVDeviceInfo"),
              (Strings{deviceLine,
                       "determineRecommendedCaptureSettingsForDevice(deviceString:) - adding support for {352, 288} @20fps",
                       "determineRecommendedCaptureSettingsForDevice(deviceString:) - adding support for {1280, 720} @30fps"}));
    // The factory is called once per preset: index 1 at 20 fps and index 3 at 30 fps.
    EXPECT_EQ(factoryEntries(capture), (Strings{"1@20", "3@30"}));
    capture.clear();
  }
}

TEST(ZIVDeviceInfo, PresetsFollowTheModelNameInTextOrder) {
  struct Case {
    DeviceName model;
    Strings presets;
  };
  for (const Case& each : std::vector<Case>{
           {DeviceName::iPhone8, {"resolution352x288@20", "resolution1280x720@30"}},
           {DeviceName::iPhoneX, {"resolution352x288@20", "resolution640x480@30", "resolution1280x720@30"}},
           {DeviceName::iPad5th, {}}}) {
    // The presets come from the model given to the constructor; the device string argument does
    // not change them.
    EXPECT_EQ(texts(ZIVDeviceInfoIos(each.model).determineRecommendedCaptureSettingsForDevice("ignored")),
              each.presets)
        << rawValue(each.model);
  }
  // DeviceName has 58 cases, and its raw values are marketing names with spaces.
  EXPECT_EQ(allCases<DeviceName>().size(), 58u);
  EXPECT_EQ(fromRawValue<DeviceName>("iPhone 8"), DeviceName::iPhone8);
}

TEST(ZIVDeviceInfo, CaptureSettingReturnsThePresetItselfOrANewSetting) {
  ZIVDeviceInfoIos info;
  platform::LogCapture capture;
  // This instance logs its presets in a different format, with decimals in parentheses, and once
  // each.
  const auto presets = info.recommendedCaptureSettings();
  EXPECT_EQ(capture.count("recommendedCaptureSettings() - adding support for (352.0, 288.0) @20fps"), 1u);
  EXPECT_EQ(capture.count("recommendedCaptureSettings() - adding support for (1280.0, 720.0) @30fps"), 1u);
  ASSERT_EQ(presets.size(), 2u);
  capture.clear();

  struct Case {
    R resolution;
    std::int64_t frameRate;
    std::optional<std::size_t> preset;  // the preset object itself, or a new setting:
    std::string setting;
    bool factoryLogs;
  };
  // In these rows, 1280x720 at 0, 30 or 45 reuses the 1280x720@30 preset, while 24 and -5 build
  // new settings. Only the resolutionAuto row at 15 goes through the logging factory.
  const std::vector<Case> cases{
      {R::resolutionAuto, 0, std::nullopt, "resolutionAuto@20", false},
      {R::resolutionAuto, 25, 0, "", false},
      {R::resolutionAuto, 60, 0, "", false},
      {R::resolutionAuto, 15, std::nullopt, "resolution352x288@15", true},
      {R::resolution640x480, 0, 0, "", false},
      {R::resolution640x480, 30, 0, "", false},
      {R::resolution1280x720, 0, 1, "", false},
      {R::resolution1280x720, 30, 1, "", false},
      {R::resolution1280x720, 45, 1, "", false},
      {R::resolution1280x720, 24, std::nullopt, "resolution1280x720@24", false},
      {R::resolution1280x720, -5, std::nullopt, "resolution1280x720@-5", false},
      {R::resolution352x288, 20, 0, "", false},
      {R::resolution352x288, 25, 0, "", false},
      {R::resolution352x288, 31, 0, "", false},  // 31 counts as 30: no 352x288 preset that fast
      {R::resolution352x288, 10, std::nullopt, "resolution352x288@10", false},
  };
  for (const Case& each : cases) {
    const std::string name = std::string(rawValue(each.resolution)) + " at " + std::to_string(each.frameRate);
    const auto setting = info.captureSetting(each.resolution, each.frameRate);
    if (each.preset) {
      // Compares the pointers, so the very preset object has to come back, not an equal copy.
      EXPECT_EQ(setting, presets[*each.preset]) << name;
    } else {
      EXPECT_EQ(text(*setting), each.setting) << name;
      // A newly built setting must be neither of the two preset objects.
      EXPECT_NE(setting, presets[0]) << name;
      EXPECT_NE(setting, presets[1]) << name;
    }
    EXPECT_EQ(factoryEntries(capture).size(), each.factoryLogs ? 1u : 0u) << name;
    // The presets were logged once, on first use.
    EXPECT_TRUE(capture.messages(" - ZIVDeviceInfo").empty()) << name;
    // Clearing here makes each row count only its own log lines.
    capture.clear();
  }
}

TEST(ZIVDeviceInfo, WithoutPresetsTheAutomaticResolutionAt20) {
  // With no presets, every resolution at every rate gives resolutionAuto@20.
  ZIVDeviceInfo info;  // knows no presets
  for (const R resolution : allCases<R>()) {
    for (const std::int64_t rate : {0, 15, 30}) {
      EXPECT_EQ(text(*info.captureSetting(resolution, rate)), "resolutionAuto@20");
    }
  }
}

TEST(DeviceName, MarketingNames) {
  // The variable is saved so that it can be put back at the end, since setenv changes it for the
  // whole process.
  const char* saved = std::getenv("SIMULATOR_MODEL_IDENTIFIER");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("SIMULATOR_MODEL_IDENTIFIER");
  EXPECT_EQ(marketingName("iPhone10,4"), "iPhone 8");
  EXPECT_EQ(marketingName("iPad8,10"), "iPad Pro (11-inch) (2nd generation)");
  // An identifier that is not in the table, including the empty one, comes back unchanged.
  EXPECT_EQ(marketingName("iPhone99,1"), "iPhone99,1");
  EXPECT_EQ(marketingName(""), "");
  EXPECT_EQ(marketingName("arm64"), "arm64");
  // A simulator architecture with no variable set gives "Simulator iOS".
  EXPECT_EQ(marketingName("x86_64"), "Simulator iOS");
  ::setenv("SIMULATOR_MODEL_IDENTIFIER", "iPhone13,2", 1);
  // With the variable set, the simulator name is "Simulator " plus the lookup of the variable's
  // identifier.
  EXPECT_EQ(marketingName("i386"), "Simulator iPhone 12");
  // A variable naming a simulator again is not looked up in circles.
  ::setenv("SIMULATOR_MODEL_IDENTIFIER", "x86_64", 1);
  EXPECT_EQ(marketingName("x86_64"), "Simulator x86_64");
  // The saved value is restored, or the variable is removed if it was not set before.
  if (before) {
    ::setenv("SIMULATOR_MODEL_IDENTIFIER", before->c_str(), 1);
  } else {
    ::unsetenv("SIMULATOR_MODEL_IDENTIFIER");
  }
}

}  // namespace
}  // namespace KorveliOS
