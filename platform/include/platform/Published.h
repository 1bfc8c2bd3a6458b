// Stands for a published value of an observable object: the value itself, key-value observers
// (told the old and the new value of every write, also a write of the same value, never the
// value they found), subscribers (told the current value first, then every value written), and
// pull-based streams of the same (current value first, then every value written, in order).
// Safe from any thread; observers and subscribers run on the writing thread, outside the lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include <platform/Completion.h>
#include <platform/Deliver.h>

namespace platform {

// Ends an observation or a subscription when it goes (or at cancel()).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Subscription() { cancel(); }
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Published {
 public:
  using Observer = std::function<void(const T& oldValue, const T& newValue)>;
  using Subscriber = std::function<void(const T& value)>;

  // The values written after it was made (the value current then comes first). Values wait in
  // the stream until they are taken; a stream keeps its source's values coming only while it
  // exists, and ends when its source goes.
  class Stream {
   public:
    // The next value; waits for a write when none is waiting. None once the source has gone
    // and every value has been taken. Resumes on the caller's executor.
    asio::awaitable<std::optional<T>> next() {
      for (;;) {
        if (auto value = buffer_->take()) co_return value;
        auto core = buffer_->arm();
        if (!core && buffer_->isClosed()) co_return std::nullopt;
        if (core) co_await awaitCompletion(std::move(core));
      }
    }

   private:
    friend class Published;
    struct Buffer {
      std::optional<T> take() {
        std::lock_guard lock(mutex);
        if (items.empty()) return std::nullopt;
        T value = std::move(items.front());
        items.pop_front();
        return value;
      }
      // A completion fired by the next push; none when a value is already waiting or the
      // source has gone.
      std::shared_ptr<detail::CompletionCore> arm() {
        std::lock_guard lock(mutex);
        if (!items.empty() || closed) return nullptr;
        waiter = std::make_shared<detail::CompletionCore>();
        return waiter;
      }
      void push(const T& value) {
        std::shared_ptr<detail::CompletionCore> wake;
        {
          std::lock_guard lock(mutex);
          items.push_back(value);
          wake = std::move(waiter);
        }
        if (wake) wake->fire();
      }
      bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
      }
      void close() {
        std::shared_ptr<detail::CompletionCore> wake;
        {
          std::lock_guard lock(mutex);
          closed = true;
          wake = std::move(waiter);
        }
        if (wake) wake->fire();
      }
      std::mutex mutex;
      std::deque<T> items;
      std::shared_ptr<detail::CompletionCore> waiter;
      bool closed = false;
    };
    // Ends the stream once the source has let go of its subscription.
    struct Closer {
      std::shared_ptr<Buffer> buffer;
      ~Closer() {
        if (buffer) buffer->close();
      }
    };
    std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
    Subscription subscription_;
  };

  explicit Published(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Subscribers hear the new value before it is stored; observers hear both once it is.
  void set(T value) {
    std::map<std::size_t, Subscriber> subscribers;
    std::map<std::size_t, Observer> observers;
    {
      std::lock_guard lock(state_->mutex);
      subscribers = state_->subscribers;
    }
    for (auto& [id, subscriber] : subscribers) subscriber(value);
    T old;
    {
      std::lock_guard lock(state_->mutex);
      old = std::exchange(state_->value, value);
      observers = state_->observers;
    }
    for (auto& [id, observer] : observers) observer(old, value);
  }

  [[nodiscard]] Subscription observe(Observer observer) {
    std::lock_guard lock(state_->mutex);
    const std::size_t id = state_->nextId++;
    state_->observers.emplace(id, std::move(observer));
    return Subscription(remover(id));
  }

  [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
    T current;
    std::size_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->subscribers.emplace(id, subscriber);
      current = state_->value;
    }
    subscriber(current);
    return Subscription(remover(id));
  }

  Stream values() {
    Stream stream;
    auto closer = std::make_shared<typename Stream::Closer>();
    closer->buffer = stream.buffer_;
    stream.subscription_ = subscribe([closer](const T& value) { closer->buffer->push(value); });
    return stream;
  }

 private:
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::size_t nextId = 0;
    std::map<std::size_t, Observer> observers;
    std::map<std::size_t, Subscriber> subscribers;
  };

  std::function<void()> remover(std::size_t id) {
    return [weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->observers.erase(id);
        state->subscribers.erase(id);
      }
    };
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform
