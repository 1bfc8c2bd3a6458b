// Device models by marketing name, and the marketing name of the hardware the kit runs on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class DeviceName : std::uint8_t {
  iPodTouch5th, iPodTouch6th, iPodTouch7th, iPhone4, iPhone4s, iPhone5, iPhone5c, iPhone5s, iPhone6,
  iPhone6Plus, iPhone6s, iPhone6sPlus, iPhoneSE, iPhone7, iPhone7Plus, iPhone8, iPhone8Plus, iPhoneX, iPhoneXS,
  iPhoneXSMax, iPhoneXR, iPhone11, iPhone11Pro, iPhone11ProMax, iPhoneSE2nd, iPhone12Mini, iPhone12,
  iPhone12Pro, iPhone12ProMax, iPad2, iPad3rd, iPad4th, iPad5th, iPad6th, iPad7th, iPad8th, iPadAir, iPadAir2,
  iPadAir3rd, iPadAir4th, iPadMini, iPadMini2, iPadMini3, iPadMini4, iPadMini5th, iPadPro97Inch,
  iPadPro105Inch, iPadPro11Inch1st, iPadPro11Inch2nd, iPadPro129Inch1st, iPadPro129Inch2nd, iPadPro129Inch3rd,
  iPadPro129Inch4th, AppleTV, AppleTV4k, HomePod, HomePodMini, Simulator,
};

// The model's marketing name, e.g. "iPhone 8".
std::string_view rawValue(DeviceName name) noexcept;

template <>
struct EnumCases<DeviceName> {
  static const std::array<DeviceName, 58> values;
};

// The marketing name of a machine identifier ("iPhone10,4" gives "iPhone 8"). An Intel simulator
// ("i386", "x86_64") gives "Simulator " and the name of the model in the environment variable
// "SIMULATOR_MODEL_IDENTIFIER" ("iOS" without it); any other identifier comes back unchanged.
std::string marketingName(std::string_view machineIdentifier);

// The marketing name of this hardware, from the machine identifier; worked out once per process.
const std::string& currentDeviceModelName();

}  // namespace KorveliOS
