// Layout operations on any view, the application's or the kit's. They belong on the main actor,
// as every view operation does; they keep no state and report no failure.
#pragma once

#include <cstdint>
#include <optional>

#include <platform/View.h>

namespace KorveliOS {

// Turns off `view`'s autoresizing-mask translation, then activates, for each anchor given and in
// this order: top = top + topPadding, leading = leading + leadPadding, bottom = bottom -
// bottomPadding, trailing = trailing - trailPadding, centre X = centerX, centre Y = centerY; then
// width = width when not 0 and height = height when not 0.
void anchors(platform::View& view, std::optional<platform::LayoutAnchor> top = std::nullopt,
             std::optional<platform::LayoutAnchor> leading = std::nullopt,
             std::optional<platform::LayoutAnchor> bottom = std::nullopt,
             std::optional<platform::LayoutAnchor> trailing = std::nullopt,
             std::optional<platform::LayoutAnchor> centerX = std::nullopt,
             std::optional<platform::LayoutAnchor> centerY = std::nullopt, double topPadding = 0,
             double leadPadding = 0, double bottomPadding = 0, double trailPadding = 0, double width = 0,
             double height = 0);

// Pins `childView` to the four edges of `parentView`; `view` plays no part.
void fillParentView(platform::View& view, platform::View& parentView, platform::View& childView);

// Masks `view`'s layer with its bounds, `corners` (platform::RectCorner bits) rounded with radii of
// 12 by 12 points; `width` and `height` are not consulted.
void roundCorners(platform::View& view, std::uint32_t corners, double width, double height);

}  // namespace KorveliOS
