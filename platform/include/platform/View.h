// Stands for the platform's view class: a handle the application gives the kit to show video
// in, or one the kit makes (a subclass). Besides a name that makes it recognisable in tests and
// logs, it keeps what the kit's layout code touches: the frame, the view tree, the layout
// constraints activated on it (with the receiver as first item), its backing layer and the layer's mask. Nothing is
// drawn and no layout pass is run. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class View;
class Layer;

enum class LayoutAttribute { top, leading, bottom, trailing, centerX, centerY, width, height };

// One anchor of a view; it does not keep the view alive.
struct LayoutAnchor {
  std::weak_ptr<View> view;
  LayoutAttribute attribute = LayoutAttribute::top;
};

// first = second + constant, or first = constant when there is no second anchor (sizes).
struct LayoutConstraint {
  LayoutAnchor first;
  std::optional<LayoutAnchor> second;
  double constant = 0;
};

// A view's transform, reduced to the scale the kit sets (mirroring is an x scale of -1).
struct ScaleTransform {
  double x = 1;
  double y = 1;
  friend bool operator==(const ScaleTransform&, const ScaleTransform&) = default;
};

// Corners of a rectangle, combined as a bit set.
enum RectCorner : std::uint32_t {
  topLeft = 1,
  topRight = 2,
  bottomLeft = 4,
  bottomRight = 8,
  allCorners = 15,
};

// A shape layer used as a mask: a rounded rectangle path.
struct ShapeLayer {
  Rect frame;
  Rect path;
  std::uint32_t roundedCorners = 0;
  double cornerRadiusX = 0;
  double cornerRadiusY = 0;
};

class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> make(std::string name = {}, Rect frame = {}) {
    return std::shared_ptr<View>(new View(std::move(name), frame));
  }
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const std::string& name() const noexcept { return name_; }

  Rect frame() const;
  void setFrame(Rect frame);
  // The frame's size at the origin.
  Rect bounds() const;

  // Moves `child` here from its previous superview, if any. A view that leaves its superview drops
  // its constraints to that superview.
  void addSubview(const std::shared_ptr<View>& child);
  void removeFromSuperview();
  std::shared_ptr<View> superview() const;
  std::vector<std::shared_ptr<View>> subviews() const;

  bool translatesAutoresizingMaskIntoConstraints() const;
  void setTranslatesAutoresizingMaskIntoConstraints(bool value);

  LayoutAnchor topAnchor() { return anchor(LayoutAttribute::top); }
  LayoutAnchor leadingAnchor() { return anchor(LayoutAttribute::leading); }
  LayoutAnchor bottomAnchor() { return anchor(LayoutAttribute::bottom); }
  LayoutAnchor trailingAnchor() { return anchor(LayoutAttribute::trailing); }
  LayoutAnchor centerXAnchor() { return anchor(LayoutAttribute::centerX); }
  LayoutAnchor centerYAnchor() { return anchor(LayoutAttribute::centerY); }
  LayoutAnchor widthAnchor() { return anchor(LayoutAttribute::width); }
  LayoutAnchor heightAnchor() { return anchor(LayoutAttribute::height); }

  // Activates `constraint`, whose first anchor must be one of this view's.
  void activate(LayoutConstraint constraint);
  // The constraints activated on this view, oldest first.
  std::vector<LayoutConstraint> constraints() const;

  std::optional<ShapeLayer> layerMask() const;
  void setLayerMask(std::optional<ShapeLayer> mask);

  ScaleTransform transform() const;
  void setTransform(ScaleTransform transform);

  // The view's backing layer (platform/Layer.h): a plain layer unless the subclass gave one.
  const std::shared_ptr<Layer>& layer() const noexcept { return layer_; }

 protected:
  explicit View(std::string name, Rect frame = {}) : View(std::move(name), frame, nullptr) {}
  // A view backed by `layer` (a plain one when none).
  View(std::string name, Rect frame, std::shared_ptr<Layer> layer);

 private:
  LayoutAnchor anchor(LayoutAttribute attribute) { return LayoutAnchor{weak_from_this(), attribute}; }
  void dropSubview(const View* child);

  std::string name_;
  mutable std::mutex mutex_;
  Rect frame_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  bool translatesAutoresizingMask_ = true;
  std::vector<LayoutConstraint> constraints_;
  std::optional<ShapeLayer> layerMask_;
  ScaleTransform transform_;
  std::shared_ptr<Layer> layer_;
};

}  // namespace platform
