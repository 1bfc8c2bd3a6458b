/*
 * Builds video capture settings and picks among a device's recommended presets. The iOS device
 * information lists its presets by comparing its model's name as text, and makes each one through
 * the factory, which logs it at info level. The base class caches that list once it comes back
 * non-empty and logs each size. captureSetting caps the asked rate, reads the cached list and
 * returns a listed preset, a fresh setting of the wanted resolution and rate, or the first preset.
 * Sizes are printed in two text forms, one for each of the two log lines.
 */
#include "video/ZIVDeviceInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/Labels.h"
#include "video/ZIVVideoCaptureSettingFactory.h"

namespace KorveliOS {
namespace {

// The highest frame rate asked of a preset.
constexpr std::int64_t kMaximumFrameRate = 30;
// The frame rate of an automatic resolution.
constexpr std::int64_t kAutomaticFrameRate = 20;

// Width and height of the setting's resolution, looked up from its raw value.
std::pair<double, double> sizeOf(const ZIVVideoCaptureSetting& setting) {
  return ZIVVideoCaptureSetting::sizeForVideoCaptureResolution(rawValue(setting.resolution()));
}

// A number as a size's plain text writes it: 352.
std::string plainNumber(double value) {
  char text[32];
  // %g keeps at most six significant digits: 352 gives "352" and 1280 gives "1280", but 1234567
  // gives "1.23457e+06".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A number as a size's debug text writes it: 352.0.
std::string debugNumber(double value) {
  char text[32];
  // Whole numbers below 1e16 in magnitude get one decimal (352 gives "352.0"); fractions and huge
  // values fall back to %g (0.5 gives "0.5").
  if (std::trunc(value) == value && std::fabs(value) < 1e16) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%g", value);
  }
  return text;
}

std::string rateText(const ZIVVideoCaptureSetting& setting) {
  // A setting at 30 frames a second gives " @30fps".
  return " @" + std::to_string(setting.frameRate()) + "fps";
}

}  // namespace

// --- Settings

std::shared_ptr<const ZIVVideoCaptureSetting> ZIVVideoCaptureSettingFactory::captureSettingWithResolution(
    ZIVVideoCapture resolution, std::int64_t frameRate) {
  const platform::Logger logger = componentLogger("ZIVVideoCaptureSetting");
  // The check skips building the metadata strings when info logging is off; the setting is made
  // either way.
  if (logger.enabled(platform::LogLevel::info)) {
    logger.info("ZIVVideoCaptureSetting captureSettingWithResolution",
                {{"frameRate", std::to_string(frameRate)},
                 {"resolution", std::to_string(captureResolutionIndex(resolution))}});
  }
  return make(resolution, frameRate);
}

std::shared_ptr<const ZIVVideoCaptureSetting> ZIVVideoCaptureSettingFactory::make(ZIVVideoCapture resolution,
                                                                                  std::int64_t frameRate) {
  return std::shared_ptr<const ZIVVideoCaptureSetting>(new ZIVVideoCaptureSetting(resolution, frameRate));
}

int captureResolutionIndex(ZIVVideoCapture resolution) noexcept {
  const auto& cases = allCases<ZIVVideoCapture>();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (rawValue(cases[i]) == rawValue(resolution)) return static_cast<int>(i);
  }
  // The search compares raw values in order, and 0 comes back both for the first case and for a
  // value matching no case, so 0 alone doesn't tell them apart.
  return 0;
}

// --- Device information

ZIVDeviceInfo::ZIVDeviceInfo() : logger_(componentLogger("ZIVDeviceInfo")) {}

const ZIVVideoCaptureSettings& ZIVDeviceInfo::recommendedCaptureSettings() {
  // Only an empty list triggers the work, so a device whose settings come back empty (as the base
  // class's always do) recomputes on every call and logs nothing, having nothing to loop over.
  if (presets_.empty()) {
    presets_ = determineCaptureSettings();
    for (const auto& preset : presets_) {
      const auto [width, height] = sizeOf(*preset);
      logger_.info("recommendedCaptureSettings() - adding support for (" + debugNumber(width) + ", " +
                   debugNumber(height) + ")" + rateText(*preset));
    }
  }
  return presets_;
}

std::shared_ptr<const ZIVVideoCaptureSetting> ZIVDeviceInfo::captureSetting(ZIVVideoCapture resolution,
                                                                            std::int64_t frameRate) {
  // Rates above 30 are cut to 30 and a negative rate is kept as is; a rate of 0 takes the branches
  // below that ignore the rate.
  const std::int64_t rate = std::min(frameRate, kMaximumFrameRate);
  const ZIVVideoCaptureSettings presets = recommendedCaptureSettings();
  const bool automatic = resolution == ZIVVideoCapture::resolutionAuto;
  // Without presets there is nothing to choose from: the automatic resolution at its rate.
  if ((automatic && rate == 0) || presets.empty()) {
    return ZIVVideoCaptureSettingFactory::make(ZIVVideoCapture::resolutionAuto, kAutomaticFrameRate);
  }
  const auto& first = presets.front();
  if (automatic) {
    // With a first preset at 20 frames a second: asked 60, the rate is cut to 30 and the preset
    // itself is returned; asked 15, a new, logged setting of its resolution at 15 is made.
    if (first->frameRate() <= rate) return first;
    return ZIVVideoCaptureSettingFactory::captureSettingWithResolution(first->resolution(), rate);
  }
  if (rate == 0) {
    const auto found = std::find_if(presets.begin(), presets.end(),
                                    [&](const auto& preset) { return preset->resolution() == resolution; });
    // With no rate, this is the first preset of the asked resolution, or the first preset of all
    // when none has it.
    return found != presets.end() ? *found : first;
  }
  for (const auto& preset : presets) {
    // Only presets of the asked resolution running at least as fast as the rate count, and the
    // first such one ends the search. With a 1280x720 preset at 30, asking 1280x720 at 25 gives a
    // new, unlogged setting at 25, and asking it at 30 gives that preset.
    if (preset->resolution() != resolution || preset->frameRate() < rate) continue;
    if (preset->frameRate() == rate) return preset;
    return ZIVVideoCaptureSettingFactory::make(resolution, rate);
  }
  // No preset of that resolution is fast enough, so the first preset is returned whatever its
  // resolution.
  return first;
}

ZIVVideoCaptureSettings ZIVDeviceInfoIos::determineCaptureSettings() const {
  logger_.info("determineCaptureSettings() - set device level to " + currentDeviceModelName());
  // The model name is read again and passed on, but the callee goes by deviceName_ only.
  return determineRecommendedCaptureSettingsForDevice(currentDeviceModelName());
}

ZIVVideoCaptureSettings ZIVDeviceInfoIos::determineRecommendedCaptureSettingsForDevice(
    const std::string& /*deviceString*/) const {
  const std::string_view model = rawValue(deviceName_);
  ZIVVideoCaptureSettings presets;
  // This is text order, not model age: "iPhone X" follows "iPhone 8" because 'X' sorts after '8',
  // and "iPad (8th generation)" sorts before "iPhone 8" ('a' before 'h'), so any name passing this
  // first test also passes the third.
  if (model >= "iPhone 8") {
    presets.push_back(ZIVVideoCaptureSettingFactory::captureSettingWithResolution(ZIVVideoCapture::resolution352x288, 20));
  }
  if (model >= "iPhone X") {
    presets.push_back(ZIVVideoCaptureSettingFactory::captureSettingWithResolution(ZIVVideoCapture::resolution640x480, 30));
  }
  if (model >= "iPad (8th generation)") {
    presets.push_back(ZIVVideoCaptureSettingFactory::captureSettingWithResolution(ZIVVideoCapture::resolution1280x720, 30));
  }
  // These lines use plain numbers in braces, such as {352, 288} @20fps, unlike the parenthesised
  // debug form that the cache's log uses.
  for (const auto& preset : presets) {
    const auto [width, height] = sizeOf(*preset);
    logger_.info("determineRecommendedCaptureSettingsForDevice(deviceString:) - adding support for {" +
                 plainNumber(width) + ", " + plainNumber(height) + "}" + rateText(*preset));
  }
  return presets;
}

}  // namespace KorveliOS
