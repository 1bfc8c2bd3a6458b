// How the background behind the person in the local picture is changed.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class VirtualBackgroundMode : std::int64_t {
  blur = 0,   // blur the background behind the person
  image = 1,  // replace the background with the supplied image
};

// The case name: what a log line shows.
constexpr std::string_view describe(VirtualBackgroundMode mode) noexcept {
  switch (mode) {
    case VirtualBackgroundMode::blur: return "blur";
    case VirtualBackgroundMode::image: return "image";
  }
  return "unknown";
}

constexpr std::int64_t rawValue(VirtualBackgroundMode mode) noexcept {
  return static_cast<std::int64_t>(mode);
}

template <>
struct EnumCases<VirtualBackgroundMode> {
  static constexpr std::array values{VirtualBackgroundMode::blur, VirtualBackgroundMode::image};
};

}  // namespace KorveliOS
