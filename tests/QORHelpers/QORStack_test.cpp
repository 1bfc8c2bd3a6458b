/*
 * Tests QORStack as a queue built from two stacks. enqueue pushes onto enqueueStack; dequeue
 * refills dequeueStack from it in reverse when that stack is empty, then pops from it. The tests
 * show that an enqueue made while elements sit in dequeueStack drops them, that a single element
 * wins over a list given with it, and that an enqueue with neither only clears. They also show
 * that a new reconnection schedule starts from its first wait.
 */
#include <QORHelpers/QORStack.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace QORHelpers {
namespace {

// Both element types meet the QORQueue concept.
static_assert(QORQueue<QORStack<double>>);
static_assert(QORQueue<QORStack<std::string>>);

using Stack = QORStack<std::string>;
using Strings = std::vector<std::string>;

Strings drain(Stack& stack) {
  Strings out;
  while (auto next = stack.dequeue()) out.push_back(*next);
  return out;
}

TEST(QORStack, FirstInFirstOutBetweenRefills) {
  Stack stack;
  EXPECT_TRUE(stack.isEmpty());
  stack.enqueue("a", std::nullopt);
  stack.enqueue("b", std::nullopt);
  stack.enqueue("c", std::nullopt);
  EXPECT_EQ(drain(stack), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(stack.isEmpty());
  // An empty stack hands out nothing and stays as it was.
  EXPECT_EQ(stack.dequeue(), std::nullopt);
  // Dequeuing from an empty stack leaves both inner stacks empty.
  EXPECT_TRUE(stack.enqueueStack().empty());
  EXPECT_TRUE(stack.dequeueStack().empty());
}

TEST(QORStack, EnqueueAfterARefillDropsWhatWasNotHandedOut) {
  Stack stack;
  stack.enqueue(std::nullopt, Strings{"a", "b", "c"});
  EXPECT_EQ(stack.dequeue(), "a");
  // The refill moved all three across: the rest sit reversed with the next one at the back, and
  // enqueueStack is left empty.
  EXPECT_EQ(stack.dequeueStack(), (Strings{"c", "b"}));
  EXPECT_TRUE(stack.enqueueStack().empty());
  // This enqueue drops b and c, so d is the only element left.
  stack.enqueue("d", std::nullopt);
  EXPECT_EQ(stack.dequeue(), "d");
  EXPECT_TRUE(stack.isEmpty());
}

TEST(QORStack, EnqueueWhileElementsWaitKeepsThem) {
  Stack stack;
  stack.enqueue("a", std::nullopt);
  stack.enqueue(std::nullopt, Strings{"b"});
  stack.enqueue("c", std::nullopt);
  EXPECT_EQ(drain(stack), (Strings{"a", "b", "c"}));
}

TEST(QORStack, ElementWinsOverListAndNeitherOnlyClears) {
  Stack stack;
  stack.enqueue("x", Strings{"y", "z"});
  // Only the element is stored; y and z are ignored.
  EXPECT_EQ(stack.enqueueStack(), Strings{"x"});

  stack.enqueue(std::nullopt, Strings{"p", "q"});
  EXPECT_EQ(stack.dequeue(), "x");  // moves p and q over
  EXPECT_EQ(stack.dequeueStack(), (Strings{"q", "p"}));
  // With neither an element nor a list, the enqueue only clears.
  stack.enqueue(std::nullopt, std::nullopt);
  EXPECT_TRUE(stack.isEmpty());
}

TEST(QORStack, PeekShowsTheNextElement) {
  QORStack<double> stack;
  EXPECT_EQ(stack.peek(), std::nullopt);
  stack.enqueue(std::nullopt, std::vector<double>{0.5, 1, 2});
  // peek shows the next element without taking it; the following dequeue returns the same value.
  EXPECT_EQ(stack.peek(), 0.5);
  EXPECT_EQ(stack.dequeue(), 0.5);
  EXPECT_EQ(stack.peek(), 1.0);
  EXPECT_EQ(stack.dequeue(), 1.0);
}

// The reconnection schedule: a schedule that stopped after two attempts leaves five waits, and
// the next schedule starts again from its first wait with exactly its seven waits.
TEST(QORStack, EachScheduleRunsWithItsOwnWaits) {
  const std::vector<double> waits{0.5, 1, 2, 4, 4, 4, 4};
  QORStack<double> stack;
  stack.enqueue(std::nullopt, waits);
  EXPECT_EQ(stack.dequeue(), 0.5);
  EXPECT_EQ(stack.dequeue(), 1.0);
  // Stopping after two attempts leaves five waits in dequeueStack.
  EXPECT_EQ(stack.dequeueStack().size(), 5U);

  // Enqueuing the new schedule drops those five, so the run gets all seven waits from 0.5.
  stack.enqueue(std::nullopt, waits);
  std::vector<double> taken;
  while (auto next = stack.dequeue()) taken.push_back(*next);
  EXPECT_EQ(taken, waits);
}

TEST(QORStack, CopiesAreIndependent) {
  Stack original;
  original.enqueue(std::nullopt, Strings{"a", "b"});
  // The copy has its own stacks, so its dequeue does not touch the original.
  Stack copy = original;
  EXPECT_EQ(copy.dequeue(), "a");
  // The original still has a next, and draining it gives both elements.
  EXPECT_EQ(original.peek(), "a");
  EXPECT_EQ(drain(original), (Strings{"a", "b"}));
}

}  // namespace
}  // namespace QORHelpers
