/*
 * Tests the free layout helpers on platform views: anchors turns each anchor it is given into one
 * constraint on the view it was called on, fillParentView pins a child to a parent's four edges,
 * and roundCorners installs a layer mask. The describe helper renders a view's constraints as
 * short strings, so each case compares a plain list of text. Every case builds fresh views, so no
 * constraint carries over from one case to the next.
 */
#include "video/ViewLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KorveliOS {
namespace {

using platform::LayoutAttribute;
using platform::View;

// "attribute->view.attribute+constant" or "attribute=constant".
std::vector<std::string> describe(const View& view) {
  // Indexed by the attribute's integer value, so this order has to follow the order of
  // LayoutAttribute's cases.
  static const char* names[] = {"top", "leading", "bottom", "trailing", "centerX", "centerY", "width", "height"};
  std::vector<std::string> out;
  for (const auto& c : view.constraints()) {
    std::string text = names[static_cast<int>(c.first.attribute)];
    // A constraint with no second anchor is a plain constant, as width and height are, so it
    // prints as "width=100".
    if (c.second) {
      // The target view is held weakly and locked here; each case keeps the parent alive while
      // describing.
      text += "->" + c.second->view.lock()->name() + "." + names[static_cast<int>(c.second->attribute)];
    } else {
      text += "=";
    }
    // The constant is cut to an int and keeps its sign, so a bottom padding of 8 shows as
    // "bottom-8" because it is stored negated.
    text += std::to_string(static_cast<int>(c.constant));
    out.push_back(text);
  }
  return out;
}

TEST(ViewLayout, AnchorsMakeOneConstraintPerAnchorGivenInOrder) {
  struct Case {
    const char* name;
    void (*apply)(View& view, View& parent);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"only top", [](View& v, View& p) { anchors(v, p.topAnchor()); }, {"top->parent.top0"}},
      {"edges with paddings",
       [](View& v, View& p) {
         // Anchors come first (top, leading, bottom, trailing, centerX, centerY), then paddings 4,
         // 6, 8, 8; the bottom and trailing paddings come out negative.
         anchors(v, p.topAnchor(), p.leadingAnchor(), p.bottomAnchor(), p.trailingAnchor(), std::nullopt, std::nullopt,
                 4, 6, 8, 8);
       },
       {"top->parent.top4", "leading->parent.leading6", "bottom->parent.bottom-8", "trailing->parent.trailing-8"}},
      {"centre and size",
       [](View& v, View& p) {
         // Width 100 gives a constant constraint, while height 0 gives none at all.
         anchors(v, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p.centerXAnchor(), p.centerYAnchor(), 0, 0,
                 0, 0, 100, 0);
       },
       {"centerX->parent.centerX0", "centerY->parent.centerY0", "width=100"}},
      {"no sizes for zero", [](View& v, View&) { anchors(v); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parent = View::make("parent");
    const auto view = View::make("view");
    c.apply(*view, *parent);
    // anchors switches off autoresizing-mask translation on the view it constrains.
    EXPECT_FALSE(view->translatesAutoresizingMaskIntoConstraints());
    EXPECT_EQ(describe(*view), c.expected);
    // The anchors' owner gains nothing; every constraint lands on the view.
    EXPECT_TRUE(parent->constraints().empty());
  }
}

TEST(ViewLayout, FillParentViewPinsTheChildNotTheReceiver) {
  const auto receiver = View::make("receiver");
  const auto parent = View::make("parent");
  const auto child = View::make("child");
  // The receiver is passed but not used for layout; the child is pinned to the parent with zero
  // constants.
  fillParentView(*receiver, *parent, *child);
  EXPECT_EQ(describe(*child), (std::vector<std::string>{"top->parent.top0", "leading->parent.leading0",
                                                        "bottom->parent.bottom0", "trailing->parent.trailing0"}));
  EXPECT_TRUE(receiver->constraints().empty());
  // The receiver keeps its default translation flag, since nothing was applied to it.
  EXPECT_TRUE(receiver->translatesAutoresizingMaskIntoConstraints());
}

TEST(ViewLayout, RoundCornersAlwaysUsesTwelvePointRadii) {
  const auto view = View::make("view", {10, 20, 200, 100});
  // The radii 40 and 40 are passed but do not reach the mask, which uses 12.
  roundCorners(*view, platform::topLeft | platform::bottomRight, 40, 40);
  const auto mask = view->layerMask();
  ASSERT_TRUE(mask);
  // The mask covers the view's bounds at origin 0, not its frame at (10, 20).
  EXPECT_EQ(mask->frame, (platform::Rect{0, 0, 200, 100}));
  EXPECT_EQ(mask->path, (platform::Rect{0, 0, 200, 100}));
  EXPECT_EQ(mask->roundedCorners, platform::topLeft | platform::bottomRight);
  EXPECT_EQ(mask->cornerRadiusX, 12);
  EXPECT_EQ(mask->cornerRadiusY, 12);
}

}  // namespace
}  // namespace KorveliOS
