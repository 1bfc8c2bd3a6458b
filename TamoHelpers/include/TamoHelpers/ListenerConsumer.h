// The queue of messages a WebSocket client has received, and the pull-based stream that hands
// them out one at a time. Each consumer keeps its own consumed states, so consumers in one
// process do not disturb each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <TamoHelpers/ListenerStack.h>
#include <TamoHelpers/ListenerStruct.h>

namespace TamoHelpers {

enum class ConsumedState : std::uint8_t { consumed, waiting };

// What the stream answers: a message, "ask again later", or "nothing waiting".
struct SequenceResult {
  enum class Kind : std::uint8_t { success, retry, finished };
  Kind kind = Kind::finished;
  std::optional<ListenerStruct> message;  // success only

  static SequenceResult success(ListenerStruct message) { return {Kind::success, std::move(message)}; }
  static SequenceResult retry() { return {Kind::retry, std::nullopt}; }
  static SequenceResult finished() { return {Kind::finished, std::nullopt}; }
};

// Declared for users of the module; no operation produces it.
struct NextResult {
  enum class Kind : std::uint8_t { ready, preparing, finished };
  Kind kind = Kind::finished;
  std::optional<ListenerStruct> message;
};

class ListenerConsumer {
 public:
  ListenerConsumer() = default;
  ListenerConsumer(const ListenerConsumer&) = delete;
  ListenerConsumer& operator=(const ListenerConsumer&) = delete;

  // Completes once the message is in the queue.
  asio::awaitable<void> feed(ListenerStruct message);

  ListenerStack<ListenerStruct>& queue() noexcept { return *queue_; }
  void setQueue(std::shared_ptr<ListenerStack<ListenerStruct>> queue) { queue_ = std::move(queue); }

  // Waiting once a stream has been asked for a message.
  ConsumedState consumedState() const noexcept { return consumedState_.load(); }
  void setConsumedState(ConsumedState state) noexcept { consumedState_.store(state); }
  // While waiting, the stream answers retry and leaves the queue alone.
  ConsumedState dequeuedConsumedState() const noexcept { return dequeuedConsumedState_.load(); }
  void setDequeuedConsumedState(ConsumedState state) noexcept { dequeuedConsumedState_.store(state); }

 private:
  std::shared_ptr<ListenerStack<ListenerStruct>> queue_ = std::make_shared<ListenerStack<ListenerStruct>>();
  std::atomic<ConsumedState> consumedState_{ConsumedState::consumed};
  std::atomic<ConsumedState> dequeuedConsumedState_{ConsumedState::consumed};
};

// A pull-based stream over a consumer's queue.
class ListenerSequence {
 public:
  class Iterator {
   public:
    explicit Iterator(std::shared_ptr<ListenerConsumer> consumer) : consumer_(std::move(consumer)) {}
    // retry while the consumer's dequeued state is waiting; otherwise the next message
    // (success) or finished when none is waiting. Never fails and never answers none.
    asio::awaitable<std::optional<SequenceResult>> next();

   private:
    std::shared_ptr<ListenerConsumer> consumer_;
  };

  explicit ListenerSequence(std::shared_ptr<ListenerConsumer> consumer) : consumer_(std::move(consumer)) {}
  Iterator makeAsyncIterator() const { return Iterator(consumer_); }

 private:
  std::shared_ptr<ListenerConsumer> consumer_;
};

}  // namespace TamoHelpers
