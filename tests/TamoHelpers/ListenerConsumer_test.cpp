/*
 * Tests the listener queue and consumer. ListenerStack must give elements back first in, first
 * out. ListenerSequence iterators over a ListenerConsumer must answer finished, retry or success,
 * depending on whether messages are queued and on the consumed state set for a dequeued message.
 * Every awaitable runs on one serial executor through runOn, including feeds made from a second
 * thread.
 */
#include <TamoHelpers/ListenerConsumer.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

using TamoHelpers::ConsumedState;
using TamoHelpers::ListenerConsumer;
using TamoHelpers::ListenerSequence;
using TamoHelpers::ListenerStack;
using TamoHelpers::ListenerStruct;
using TamoHelpers::SequenceResult;

ListenerStruct message(const std::string& text) {
  return ListenerStruct{platform::Data(text.begin(), text.end()), std::nullopt, true, nullptr};
}

// Gives an empty string for a message without data, so such a message and an empty text compare
// alike.
std::string textOf(const ListenerStruct& message) {
  return message.data ? std::string(message.data->begin(), message.data->end()) : std::string{};
}

class ListenerQueueTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return testsupport::runOn(executor.executor(), std::move(work));
  }
  platform::SerialExecutor executor{"listener-test"};
};

TEST_F(ListenerQueueTest, ElementsComeOutInTheOrderTheyWentInAndOnce) {
  ListenerStack<std::string> stack;
  // Each step: what goes in, then how many come out and what they are (empty: none).
  struct Step {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // value_or maps a dequeue that yields nothing to "", which is what an empty out entry expects.
  // For example, after A and B go in, the third dequeue expects "".
  const std::vector<Step> steps{{{"A", "B"}, {"A", "B", ""}}, {{"C"}, {"C"}}, {{"D", "E"}, {"D", "E", ""}}};
  for (const auto& step : steps) {
    for (const auto& element : step.in) run(stack.enqueue(element));
    for (const auto& expected : step.out) {
      const auto element = run(stack.dequeue());
      EXPECT_EQ(element.value_or(""), expected);
    }
  }
}

TEST_F(ListenerQueueTest, TheSequenceAnswersFinishedOnAnEmptyQueueAndRetryWhileTheDequeuedStateWaits) {
  auto consumer = std::make_shared<ListenerConsumer>();
  auto iterator = ListenerSequence(consumer).makeAsyncIterator();
  // A fresh consumer starts consumed. The next call on an empty queue answers finished and
  // switches the state to waiting.
  EXPECT_EQ(consumer->consumedState(), ConsumedState::consumed);
  EXPECT_EQ(run(iterator.next())->kind, SequenceResult::Kind::finished);
  EXPECT_EQ(consumer->consumedState(), ConsumedState::waiting);

  run(consumer->feed(message("kept")));
  // While dequeued messages are set to wait, next answers retry. The following next, with consumed
  // restored, still yields "kept", so the retry did not drop it.
  consumer->setDequeuedConsumedState(ConsumedState::waiting);
  EXPECT_EQ(run(iterator.next())->kind, SequenceResult::Kind::retry);
  consumer->setDequeuedConsumedState(ConsumedState::consumed);
  const auto result = run(iterator.next());
  ASSERT_EQ(result->kind, SequenceResult::Kind::success);
  EXPECT_EQ(textOf(*result->message), "kept");
}

// Each consumer keeps its own states: one that is told to wait does not stop another.
TEST_F(ListenerQueueTest, TwoConsumersEachDeliverTheirOwnMessagesOnceInOrder) {
  auto first = std::make_shared<ListenerConsumer>();
  auto second = std::make_shared<ListenerConsumer>();
  std::vector<std::string> firstOut;
  std::vector<std::string> secondOut;
  // Feeds come from another thread, each awaited on the test's executor. The join makes sure all
  // 100 messages are queued before anything is read.
  std::thread feeder([&] {
    for (int i = 0; i < 50; ++i) {
      testsupport::runOn(executor.executor(), first->feed(message("a" + std::to_string(i))));
      testsupport::runOn(executor.executor(), second->feed(message("b" + std::to_string(i))));
    }
  });
  feeder.join();
  first->setDequeuedConsumedState(ConsumedState::waiting);
  // Each read makes a new iterator, so the retry here and the order and count checked below come
  // from the consumer alone.
  EXPECT_EQ(run(ListenerSequence(first).makeAsyncIterator().next())->kind, SequenceResult::Kind::retry);
  first->setDequeuedConsumedState(ConsumedState::consumed);
  for (auto* out : {&firstOut, &secondOut}) {
    auto consumer = out == &firstOut ? first : second;
    // Reading stops at the first answer other than success, which is what an emptied queue gives.
    for (;;) {
      const auto result = run(ListenerSequence(consumer).makeAsyncIterator().next());
      if (result->kind != SequenceResult::Kind::success) break;
      out->push_back(textOf(*result->message));
    }
  }
  ASSERT_EQ(firstOut.size(), 50u);
  ASSERT_EQ(secondOut.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(firstOut[static_cast<std::size_t>(i)], "a" + std::to_string(i));
    EXPECT_EQ(secondOut[static_cast<std::size_t>(i)], "b" + std::to_string(i));
  }
}

}  // namespace
