/*
 * Hands received messages to a consumer's queue and answers a stream's pulls from it: retry while
 * the dequeued state is waiting, else the oldest message, or finished when empty.
 */
#include <TamoHelpers/ListenerConsumer.h>

namespace TamoHelpers {

asio::awaitable<void> ListenerConsumer::feed(ListenerStruct message) {
  auto enqueueing = queue_->enqueue(std::move(message));
  co_await std::move(enqueueing);
}

asio::awaitable<std::optional<SequenceResult>> ListenerSequence::Iterator::next() {
  if (consumer_->dequeuedConsumedState() == ConsumedState::waiting) co_return SequenceResult::retry();
  // Marked before the queue is read, so the consumer shows it was asked.
  consumer_->setConsumedState(ConsumedState::waiting);
  auto message = co_await consumer_->queue().dequeue();
  if (!message) co_return SequenceResult::finished();
  co_return SequenceResult::success(std::move(*message));
}

}  // namespace TamoHelpers
