/*
 * Exercises the two TimeSource kinds. ManualTimeSource holds pending sleeps as sleepers that wake
 * only when its clock is moved by advance, advanceToNextDeadline or advanceSoleSleep, in order of
 * their deadlines; it records every requested duration and ends its sleepers with an exception
 * when destroyed. ScopedTimeSource makes a source TimeSource::current() for the test's scope.
 * SystemTimeSource sleeps on the real clock.
 */
#include <platform/TimeSource.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(ManualTimeSourceTest, SleepersWakeInDeadlineOrderOnlyWhenTimeReachesThem) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource installed(clock);
  platform::SerialExecutor serial("serial");
  std::mutex mutex;
  std::vector<int> woke;
  auto sleeper = [&](int id, std::chrono::milliseconds d) -> asio::awaitable<void> {
    co_await platform::TimeSource::current()->sleep(d);
    std::lock_guard lock(mutex);
    woke.push_back(id);
  };
  auto start = clock->now();
  // The longer sleep is spawned first, so sleeper 1 waking before sleeper 2 shows the order
  // follows deadlines, not arrival.
  asio::co_spawn(serial.executor(), sleeper(2, 2000ms), [](std::exception_ptr) {});
  asio::co_spawn(serial.executor(), sleeper(1, 500ms), [](std::exception_ptr) {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 2; }));

  // Only a sleep that waits alone, and of the length asked for, is ended by advanceSoleSleep.
  EXPECT_FALSE(clock->advanceSoleSleep(500ms));
  // 499 ms leaves the 500 ms sleeper one millisecond short; the empty job on serial lets any
  // sleeper woken too early run before woke is checked.
  clock->advance(499ms);
  testsupport::runOn(serial.executor(), []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(woke.empty());

  // Jumps exactly to the earliest deadline, 500 ms after start, which wakes sleeper 1.
  EXPECT_TRUE(clock->advanceToNextDeadline());
  ASSERT_TRUE(testsupport::waitUntil([&] { std::lock_guard l(mutex); return woke.size() == 1; }));
  EXPECT_EQ(clock->now() - start, 500ms);
  // Sleeper 2 is now alone, but it asked for 2000 ms, so a 500 ms sole sleep is refused and the
  // clock stays put.
  EXPECT_FALSE(clock->advanceSoleSleep(500ms));
  EXPECT_EQ(clock->now() - start, 500ms);
  // This matches sleeper 2's length, and the clock lands at 2000 ms after start rather than 500 +
  // 2000, so the sleep is measured from when it began.
  EXPECT_TRUE(clock->advanceSoleSleep(2000ms));
  ASSERT_TRUE(testsupport::waitUntil([&] { std::lock_guard l(mutex); return woke.size() == 2; }));
  EXPECT_EQ(woke, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock->now() - start, 2000ms);
  EXPECT_FALSE(clock->advanceToNextDeadline());
  // Durations are listed in the order the sleeps were requested, not the order they woke.
  EXPECT_EQ(clock->sleepsRequested(), (std::vector<platform::TimeSource::duration>{2000ms, 500ms}));
}

TEST(ManualTimeSourceTest, DestroyingTheSourceAbortsItsSleepers) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::SerialExecutor serial("serial");
  std::atomic<bool> aborted{false};
  asio::co_spawn(serial.executor(),
                 [clock]() -> asio::awaitable<void> { co_await clock->sleep(1s); },
                 [&](std::exception_ptr error) { aborted = error != nullptr; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  // The coroutine holds the source while it sleeps; dropping the last other reference is what
  // a test does when it ends. Abort by hand here through destruction of a second source.
  auto other = std::make_shared<platform::ManualTimeSource>();
  std::atomic<bool> otherAborted{false};
  asio::co_spawn(serial.executor(),
                 [raw = other.get()]() -> asio::awaitable<void> { co_await raw->sleep(1s); },
                 [&](std::exception_ptr error) { otherAborted = error != nullptr; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return other->sleepers() == 1; }));
  // Dropping the only owner while raw's coroutine still sleeps on it must end that sleep with an
  // exception, which the completion handler records.
  other.reset();
  EXPECT_TRUE(testsupport::waitUntil([&] { return otherAborted.load(); }));
  // The first source's sleeper is woken normally, so its completion gets no exception and aborted
  // stays false.
  clock->advance(1s);
  EXPECT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 0; }));
  EXPECT_FALSE(aborted.load());
}

TEST(SystemTimeSourceTest, SleepsForRealTime) {
  platform::SerialExecutor serial("serial");
  auto source = std::make_shared<platform::SystemTimeSource>();
  auto start = source->now();
  testsupport::runOn(serial.executor(), source->sleep(20ms));
  EXPECT_GE(source->now() - start, 20ms);
  // A negative duration must still complete; runOn returning is the whole check.
  testsupport::runOn(serial.executor(), source->sleep(-5ms));
}

}  // namespace
