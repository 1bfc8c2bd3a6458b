// Sizes are comparable: a strict order, by width and then by height. No size is less than itself,
// and of two different sizes (without NaN sides) exactly one is less than the other.
#pragma once

#include <platform/View.h>

namespace platform {

constexpr bool operator<(const Size& a, const Size& b) noexcept {
  return a.width < b.width || (a.width == b.width && a.height < b.height);
}

}  // namespace platform
