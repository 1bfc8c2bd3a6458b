/*
 * Pins views with layout constraints and rounds their corners. anchors() turns off
 * autoresizing-mask constraints and activates one constraint per anchor given, plus fixed width
 * and height when nonzero. fillParentView() uses it to pin a child to all four edges of a parent.
 */
#include "video/ViewLayout.h"

#include <utility>

namespace KorveliOS {

using platform::LayoutAnchor;
using platform::LayoutAttribute;
using platform::LayoutConstraint;

namespace {

LayoutAnchor anchorOf(platform::View& view, LayoutAttribute attribute) {
  // The anchor refers to its view weakly, so a constraint does not keep the view alive.
  return LayoutAnchor{view.weak_from_this(), attribute};
}

}  // namespace

void anchors(platform::View& view, std::optional<LayoutAnchor> top, std::optional<LayoutAnchor> leading,
             std::optional<LayoutAnchor> bottom, std::optional<LayoutAnchor> trailing,
             std::optional<LayoutAnchor> centerX, std::optional<LayoutAnchor> centerY, double topPadding,
             double leadPadding, double bottomPadding, double trailPadding, double width, double height) {
  // Without this, constraints from the autoresizing mask would compete with the ones added here.
  view.setTranslatesAutoresizingMaskIntoConstraints(false);
  const auto pin = [&view](LayoutAttribute attribute, std::optional<LayoutAnchor> to, double constant) {
    if (to) view.activate(LayoutConstraint{anchorOf(view, attribute), std::move(to), constant});
  };
  pin(LayoutAttribute::top, std::move(top), topPadding);
  pin(LayoutAttribute::leading, std::move(leading), leadPadding);
  // Bottom and trailing paddings are negated: a bottomPadding of 8 gives a constant of -8, so the
  // view's bottom ends 8 above the anchor.
  pin(LayoutAttribute::bottom, std::move(bottom), -bottomPadding);
  pin(LayoutAttribute::trailing, std::move(trailing), -trailPadding);
  pin(LayoutAttribute::centerX, std::move(centerX), 0);
  pin(LayoutAttribute::centerY, std::move(centerY), 0);
  // Zero means no size constraint, so a fixed width or height of exactly 0 cannot be set here.
  if (width != 0) view.activate(LayoutConstraint{anchorOf(view, LayoutAttribute::width), std::nullopt, width});
  if (height != 0) view.activate(LayoutConstraint{anchorOf(view, LayoutAttribute::height), std::nullopt, height});
}

void fillParentView(platform::View&, platform::View& parentView, platform::View& childView) {
  anchors(childView, parentView.topAnchor(), parentView.leadingAnchor(), parentView.bottomAnchor(),
          parentView.trailingAnchor());
}

void roundCorners(platform::View& view, std::uint32_t corners, double, double) {
  constexpr double kCornerRadius = 12;
  const platform::Rect bounds = view.bounds();
  // The mask is built from the bounds read at call time, with a radius of 12 on both axes for the
  // corners selected by corners.
  view.setLayerMask(platform::ShapeLayer{bounds, bounds, corners, kCornerRadius, kCornerRadius});
}

}  // namespace KorveliOS
