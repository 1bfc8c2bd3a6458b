/*
 * A node of a view tree holding a frame, a scale transform, a layer, an optional mask and layout
 * constraints, each read and written behind the view's own mutex. Parents own their children
 * through shared_ptr, and each child points back through a weak_ptr. addSubview and
 * removeFromSuperview therefore rely on the view being owned by a shared_ptr. No two views'
 * mutexes are ever held together: each step locks one view and releases it before the next step
 * begins.
 */
#include <platform/View.h>

#include <platform/Layer.h>

#include <algorithm>
#include <stdexcept>

namespace platform {

View::View(std::string name, Rect frame, std::shared_ptr<Layer> layer)
    : name_(std::move(name)), frame_(frame), layer_(layer ? std::move(layer) : std::make_shared<Layer>()) {}

Rect View::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

void View::setFrame(Rect frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}

ScaleTransform View::transform() const {
  std::lock_guard lock(mutex_);
  return transform_;
}

void View::setTransform(ScaleTransform transform) {
  std::lock_guard lock(mutex_);
  transform_ = transform;
}

Rect View::bounds() const {
  std::lock_guard lock(mutex_);
  // The origin is always zero; only the frame's size carries over.
  return Rect{0, 0, frame_.width, frame_.height};
}

void View::addSubview(const std::shared_ptr<View>& child) {
  // Null and the view itself are ignored. Detaching first keeps a child in at most one subviews
  // list, and adding a child again to the same parent moves it to the end.
  if (!child || child.get() == this) return;
  child->removeFromSuperview();
  {
    std::lock_guard lock(child->mutex_);
    // weak_from_this is empty if this view is not owned by a shared_ptr; the child then reports no
    // superview.
    child->superview_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  subviews_.push_back(child);
}

void View::removeFromSuperview() {
  std::shared_ptr<View> parent;
  {
    std::lock_guard lock(mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (!parent) return;
  // The parent removes this view by comparing raw pointers, since this view cannot produce a
  // shared_ptr to itself here.
  parent->dropSubview(this);
  // Leaving a view also drops the constraints that tie this view to it.
  std::lock_guard lock(mutex_);
  std::erase_if(constraints_, [&parent](const LayoutConstraint& constraint) {
    return constraint.second && constraint.second->view.lock() == parent;
  });
}

void View::dropSubview(const View* child) {
  std::lock_guard lock(mutex_);
  std::erase_if(subviews_, [child](const std::shared_ptr<View>& view) { return view.get() == child; });
}

std::shared_ptr<View> View::superview() const {
  std::lock_guard lock(mutex_);
  return superview_.lock();
}

std::vector<std::shared_ptr<View>> View::subviews() const {
  std::lock_guard lock(mutex_);
  return subviews_;
}

bool View::translatesAutoresizingMaskIntoConstraints() const {
  std::lock_guard lock(mutex_);
  return translatesAutoresizingMask_;
}

void View::setTranslatesAutoresizingMaskIntoConstraints(bool value) {
  std::lock_guard lock(mutex_);
  translatesAutoresizingMask_ = value;
}

void View::activate(LayoutConstraint constraint) {
  // Throws also when the first anchor's view has expired, since lock() then gives null.
  if (constraint.first.view.lock().get() != this) {
    throw std::invalid_argument("A constraint is activated on the view of its first anchor");
  }
  std::lock_guard lock(mutex_);
  constraints_.push_back(std::move(constraint));
}

std::vector<LayoutConstraint> View::constraints() const {
  std::lock_guard lock(mutex_);
  return constraints_;
}

std::optional<ShapeLayer> View::layerMask() const {
  std::lock_guard lock(mutex_);
  return layerMask_;
}

void View::setLayerMask(std::optional<ShapeLayer> mask) {
  std::lock_guard lock(mutex_);
  layerMask_ = mask;
}

}  // namespace platform
