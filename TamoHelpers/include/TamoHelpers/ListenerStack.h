// A first-in first-out queue built from two lists: elements wait in `enqueueStack` in order of
// arrival and in `dequeueStack` in reverse order; a dequeue from an empty `dequeueStack` first
// moves `enqueueStack` over, reversed. Operations on one queue never overlap; callers on any
// thread wait for them.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace TamoHelpers {

template <class Element>
class ListenerQueue {
 public:
  virtual ~ListenerQueue() = default;
  virtual asio::awaitable<void> enqueue(Element element) = 0;
  virtual asio::awaitable<std::optional<Element>> dequeue() = 0;
};

template <class Element>
class ListenerStack final : public ListenerQueue<Element> {
 public:
  ListenerStack() = default;

  asio::awaitable<void> enqueue(Element element) override {
    push(std::move(element));
    co_return;
  }

  asio::awaitable<std::optional<Element>> dequeue() override { co_return pop(); }

  // The same operations for callers that do not await.
  void push(Element element) {
    std::lock_guard lock(mutex_);
    enqueueStack_.push_back(std::move(element));
  }

  std::optional<Element> pop() {
    std::lock_guard lock(mutex_);
    if (dequeueStack_.empty()) {
      dequeueStack_.assign(std::make_move_iterator(enqueueStack_.rbegin()), std::make_move_iterator(enqueueStack_.rend()));
      enqueueStack_.clear();
    }
    if (dequeueStack_.empty()) return std::nullopt;
    Element element = std::move(dequeueStack_.back());
    dequeueStack_.pop_back();
    return element;
  }

 private:
  std::mutex mutex_;
  std::vector<Element> enqueueStack_;
  std::vector<Element> dequeueStack_;
};

}  // namespace TamoHelpers
