/*
 * Maps device machine identifiers to marketing names through one constant table and gives the enum
 * of models its names and case list. The table's order matches DeviceName's order, so an enum
 * value used as an index finds its own entry, and the case list is read from the table in that
 * order. marketingName looks up an identifier and prefixes simulator names; currentDeviceModelName
 * computes the name once per process from the platform's machine identifier.
 */
#include "video/DeviceName.h"

#include <cstdlib>

#include <platform/Device.h>

namespace KorveliOS {
namespace {

struct Model {
  DeviceName name;
  std::string_view marketingName;
  // Models with fewer than four identifiers leave the rest as empty views; the Simulator entry has
  // no identifiers at all.
  std::array<std::string_view, 4> identifiers;  // empty entries unused
};

// Entry i must be the DeviceName with value i, since rawValue indexes by the enum's value;
// inserting a model means inserting it in both places at the same position.
constexpr std::array<Model, 58> kModels{{
    {DeviceName::iPodTouch5th, "iPod touch (5th generation)", {"iPod5,1"}},
    {DeviceName::iPodTouch6th, "iPod touch (6th generation)", {"iPod7,1"}},
    {DeviceName::iPodTouch7th, "iPod touch (7th generation)", {"iPod9,1"}},
    {DeviceName::iPhone4, "iPhone 4", {"iPhone3,1", "iPhone3,2", "iPhone3,3"}},
    {DeviceName::iPhone4s, "iPhone 4s", {"iPhone4,1"}},
    {DeviceName::iPhone5, "iPhone 5", {"iPhone5,1", "iPhone5,2"}},
    {DeviceName::iPhone5c, "iPhone 5c", {"iPhone5,3", "iPhone5,4"}},
    {DeviceName::iPhone5s, "iPhone 5s", {"iPhone6,1", "iPhone6,2"}},
    {DeviceName::iPhone6, "iPhone 6", {"iPhone7,2"}},
    {DeviceName::iPhone6Plus, "iPhone 6 Plus", {"iPhone7,1"}},
    {DeviceName::iPhone6s, "iPhone 6s", {"iPhone8,1"}},
    {DeviceName::iPhone6sPlus, "iPhone 6s Plus", {"iPhone8,2"}},
    {DeviceName::iPhoneSE, "iPhone SE", {"iPhone8,4"}},
    {DeviceName::iPhone7, "iPhone 7", {"iPhone9,1", "iPhone9,3"}},
    {DeviceName::iPhone7Plus, "iPhone 7 Plus", {"iPhone9,2", "iPhone9,4"}},
    {DeviceName::iPhone8, "iPhone 8", {"iPhone10,1", "iPhone10,4"}},
    {DeviceName::iPhone8Plus, "iPhone 8 Plus", {"iPhone10,2", "iPhone10,5"}},
    {DeviceName::iPhoneX, "iPhone X", {"iPhone10,3", "iPhone10,6"}},
    {DeviceName::iPhoneXS, "iPhone XS", {"iPhone11,2"}},
    {DeviceName::iPhoneXSMax, "iPhone XS Max", {"iPhone11,4", "iPhone11,6"}},
    {DeviceName::iPhoneXR, "iPhone XR", {"iPhone11,8"}},
    {DeviceName::iPhone11, "iPhone 11", {"iPhone12,1"}},
    {DeviceName::iPhone11Pro, "iPhone 11 Pro", {"iPhone12,3"}},
    {DeviceName::iPhone11ProMax, "iPhone 11 Pro Max", {"iPhone12,5"}},
    {DeviceName::iPhoneSE2nd, "iPhone SE (2nd generation)", {"iPhone12,8"}},
    {DeviceName::iPhone12Mini, "iPhone 12 mini", {"iPhone13,1"}},
    {DeviceName::iPhone12, "iPhone 12", {"iPhone13,2"}},
    {DeviceName::iPhone12Pro, "iPhone 12 Pro", {"iPhone13,3"}},
    {DeviceName::iPhone12ProMax, "iPhone 12 Pro Max", {"iPhone13,4"}},
    {DeviceName::iPad2, "iPad 2", {"iPad2,1", "iPad2,2", "iPad2,3", "iPad2,4"}},
    {DeviceName::iPad3rd, "iPad (3rd generation)", {"iPad3,1", "iPad3,2", "iPad3,3"}},
    {DeviceName::iPad4th, "iPad (4th generation)", {"iPad3,4", "iPad3,5", "iPad3,6"}},
    {DeviceName::iPad5th, "iPad (5th generation)", {"iPad6,11", "iPad6,12"}},
    {DeviceName::iPad6th, "iPad (6th generation)", {"iPad7,5", "iPad7,6"}},
    {DeviceName::iPad7th, "iPad (7th generation)", {"iPad7,11", "iPad7,12"}},
    {DeviceName::iPad8th, "iPad (8th generation)", {"iPad11,6", "iPad11,7"}},
    {DeviceName::iPadAir, "iPad Air", {"iPad4,1", "iPad4,2", "iPad4,3"}},
    {DeviceName::iPadAir2, "iPad Air 2", {"iPad5,3", "iPad5,4"}},
    {DeviceName::iPadAir3rd, "iPad Air (3rd generation)", {"iPad11,3", "iPad11,4"}},
    {DeviceName::iPadAir4th, "iPad Air (4th generation)", {"iPad13,1", "iPad13,2"}},
    {DeviceName::iPadMini, "iPad mini", {"iPad2,5", "iPad2,6", "iPad2,7"}},
    {DeviceName::iPadMini2, "iPad mini 2", {"iPad4,4", "iPad4,5", "iPad4,6"}},
    {DeviceName::iPadMini3, "iPad mini 3", {"iPad4,7", "iPad4,8", "iPad4,9"}},
    {DeviceName::iPadMini4, "iPad mini 4", {"iPad5,1", "iPad5,2"}},
    {DeviceName::iPadMini5th, "iPad mini (5th generation)", {"iPad11,1", "iPad11,2"}},
    {DeviceName::iPadPro97Inch, "iPad Pro (9.7-inch)", {"iPad6,3", "iPad6,4"}},
    {DeviceName::iPadPro105Inch, "iPad Pro (10.5-inch)", {"iPad7,3", "iPad7,4"}},
    {DeviceName::iPadPro11Inch1st, "iPad Pro (11-inch) (1st generation)", {"iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4"}},
    {DeviceName::iPadPro11Inch2nd, "iPad Pro (11-inch) (2nd generation)", {"iPad8,9", "iPad8,10"}},
    {DeviceName::iPadPro129Inch1st, "iPad Pro (12.9-inch) (1st generation)", {"iPad6,7", "iPad6,8"}},
    {DeviceName::iPadPro129Inch2nd, "iPad Pro (12.9-inch) (2nd generation)", {"iPad7,1", "iPad7,2"}},
    {DeviceName::iPadPro129Inch3rd, "iPad Pro (12.9-inch) (3rd generation)", {"iPad8,5", "iPad8,6", "iPad8,7", "iPad8,8"}},
    {DeviceName::iPadPro129Inch4th, "iPad Pro (12.9-inch) (4th generation)", {"iPad8,11", "iPad8,12"}},
    {DeviceName::AppleTV, "Apple TV", {"AppleTV5,3"}},
    {DeviceName::AppleTV4k, "Apple TV 4K", {"AppleTV6,2"}},
    {DeviceName::HomePod, "HomePod", {"AudioAccessory1,1"}},
    {DeviceName::HomePodMini, "HomePod mini", {"AudioAccessory5,1"}},
    {DeviceName::Simulator, "Simulator", {}},
}};

constexpr std::array<DeviceName, 58> allNames() {
  std::array<DeviceName, 58> names{};
  // Copies each entry's name in table order, so EnumCases lists models in the enum's order.
  for (std::size_t i = 0; i < kModels.size(); ++i) names[i] = kModels[i].name;
  return names;
}

}  // namespace

// Built from a constexpr function and therefore constant-initialized, before any dynamic
// initializer could read it.
const std::array<DeviceName, 58> EnumCases<DeviceName>::values = allNames();

std::string_view rawValue(DeviceName name) noexcept {
  const auto index = static_cast<std::size_t>(name);
  // A value cast from outside the 58 cases, such as 58, gives an empty view instead of reading
  // past the table.
  return index < kModels.size() ? kModels[index].marketingName : std::string_view{};
}

namespace {

// The table's marketing name of `machineIdentifier`, or the identifier itself.
std::string tableName(std::string_view machineIdentifier) {
  // Without this check an empty identifier would match the empty padding entries: "" would come
  // back as "iPod touch (5th generation)", the first padded entry. Instead it returns "".
  if (!machineIdentifier.empty()) {
    for (const Model& model : kModels) {
      for (std::string_view identifier : model.identifiers) {
        // The first match wins; every identifier appears in only one entry.
        if (identifier == machineIdentifier) return std::string(model.marketingName);
      }
    }
  }
  return std::string(machineIdentifier);
}

}  // namespace

std::string marketingName(std::string_view machineIdentifier) {
  if (machineIdentifier == "i386" || machineIdentifier == "x86_64") {
    // The simulated model is looked up in the table only: a variable naming a simulator again
    // must not send the lookup round in circles.
    const char* simulated = std::getenv("SIMULATOR_MODEL_IDENTIFIER");
    // With the variable set to "iPhone10,4" this gives "Simulator iPhone 8". Without it, "iOS" is
    // not in the table and passes through unchanged, giving "Simulator iOS".
    return "Simulator " + tableName(simulated ? simulated : "iOS");
  }
  return tableName(machineIdentifier);
}

const std::string& currentDeviceModelName() {
  // Computed on the first call only; later changes to the environment variable are not seen.
  static const std::string name = marketingName(platform::Device::current().machineIdentifier());
  return name;
}

}  // namespace KorveliOS
