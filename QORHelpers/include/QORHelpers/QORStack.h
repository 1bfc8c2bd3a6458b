// A first-in first-out queue built from two arrays, and the queue interface it adopts.
#pragma once

#include <concepts>
#include <optional>
#include <utility>
#include <vector>

namespace QORHelpers {

// A queue value type: `enqueue(element, elements)` adds an element or a list of them,
// `dequeue()` takes the next one (none when empty), `isEmpty()` and `peek()` look without taking.
template <class Q>
concept QORQueue = requires(Q queue, const Q constQueue, std::optional<typename Q::Element> element,
                            std::optional<std::vector<typename Q::Element>> elements) {
  typename Q::Element;
  queue.enqueue(element, elements);
  { queue.dequeue() } -> std::same_as<std::optional<typename Q::Element>>;
  { constQueue.isEmpty() } -> std::convertible_to<bool>;
  { constQueue.peek() } -> std::same_as<std::optional<typename Q::Element>>;
};

template <class T>
class QORStack {
 public:
  using Element = T;

  QORStack() = default;

  // Elements added since the last refill, oldest first.
  const std::vector<T>& enqueueStack() const noexcept { return enqueueStack_; }
  void setEnqueueStack(std::vector<T> elements) { enqueueStack_ = std::move(elements); }
  // Elements moved over by a refill, newest first: the next one to hand out is the last.
  const std::vector<T>& dequeueStack() const noexcept { return dequeueStack_; }
  void setDequeueStack(std::vector<T> elements) { dequeueStack_ = std::move(elements); }

  // An enqueue that finds enqueueStack empty starts a new queue: elements that an earlier
  // dequeue() moved over and that were not handed out yet are dropped. Then appends `element`
  // when given, otherwise the elements of `elements` when given (never both).
  void enqueue(std::optional<T> element, std::optional<std::vector<T>> elements) {
    if (enqueueStack_.empty()) dequeueStack_.clear();
    if (element) {
      enqueueStack_.push_back(std::move(*element));
    } else if (elements) {
      for (auto& each : *elements) enqueueStack_.push_back(std::move(each));
    }
  }

  // The oldest element still held, or none.
  std::optional<T> dequeue() {
    if (dequeueStack_.empty()) {
      dequeueStack_.assign(std::make_move_iterator(enqueueStack_.rbegin()),
                           std::make_move_iterator(enqueueStack_.rend()));
      std::vector<T>().swap(enqueueStack_);
    }
    if (dequeueStack_.empty()) return std::nullopt;
    std::optional<T> next(std::move(dequeueStack_.back()));
    dequeueStack_.pop_back();
    return next;
  }

  bool isEmpty() const noexcept { return enqueueStack_.empty() && dequeueStack_.empty(); }

  // What dequeue() would return next, without taking it.
  std::optional<T> peek() const {
    if (!dequeueStack_.empty()) return dequeueStack_.back();
    if (!enqueueStack_.empty()) return enqueueStack_.front();
    return std::nullopt;
  }

 private:
  std::vector<T> enqueueStack_;
  std::vector<T> dequeueStack_;
};

}  // namespace QORHelpers
