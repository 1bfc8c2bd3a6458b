/*
 * Checks that a SerialExecutor runs posted jobs one at a time, and that platform::hop runs a
 * coroutine on another executor and resumes the caller on its own executor, carrying a thrown
 * exception back with it. It also checks that startTask logs an exception escaping a task at error
 * level under the logger's name, and logs nothing when the task succeeds. testsupport::runOn
 * drives each coroutine on a given executor from the test thread and returns its result, so a
 * thread id read inside a job can be compared with ids read elsewhere.
 */
#include <platform/Task.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>
#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

// Completes at once with the id of the thread that runs it, so awaiting it shows where the
// awaiting coroutine is running at that moment.
asio::awaitable<std::thread::id> currentThread() { co_return std::this_thread::get_id(); }

asio::awaitable<std::pair<std::thread::id, std::thread::id>> hopAndBack(platform::SerialExecutor& target) {
  // The first id is read on the target's thread; the second is read after hop returns, so it shows
  // where the caller resumed.
  auto there = co_await platform::hop(target.executor(), currentThread());
  co_return std::make_pair(there, std::this_thread::get_id());
}

TEST(SerialExecutorTest, HopRunsOnTheTargetThreadAndReturnsToTheCaller) {
  platform::SerialExecutor home("home");
  platform::SerialExecutor away("away");
  auto homeThread = testsupport::runOn(home.executor(), currentThread());
  auto [there, back] = testsupport::runOn(home.executor(), hopAndBack(away));
  // A separate job on away reports its thread id for comparison; the check holds only if away runs
  // each of its jobs on one thread.
  EXPECT_EQ(there, testsupport::runOn(away.executor(), currentThread()));
  EXPECT_NE(there, homeThread);
  EXPECT_EQ(back, homeThread);
}

TEST(SerialExecutorTest, HopCarriesTheExceptionBack) {
  platform::SerialExecutor home("home");
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto attempt = [&]() -> asio::awaitable<int> {
    // The target here is the shared main actor, so the exception must cross from that executor
    // back to home.
    co_return co_await platform::hop(platform::MainActor::shared().executor(), failing());
  };
  EXPECT_THROW(testsupport::runOn(home.executor(), attempt()), std::runtime_error);
}

// The executor a hop returns to may go as soon as the caller has its result, while the thread of
// the hop's target is still finishing the job that handed the result over.
TEST(SerialExecutorTest, AnExecutorCanGoRightAfterAHopBackToIt) {
  platform::SerialExecutor away("away");
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto attempt = [&]() -> asio::awaitable<int> { co_return co_await platform::hop(away.executor(), failing()); };
  // Many rounds give many chances for home's destruction to meet away's thread while it is still
  // finishing the job that handed over a value or an exception.
  for (int round = 0; round < 2000; ++round) {
    platform::SerialExecutor home("home");
    testsupport::runOn(home.executor(), hopAndBack(away));
    EXPECT_THROW(testsupport::runOn(home.executor(), attempt()), std::runtime_error);
  }
}

TEST(SerialExecutorTest, RunsOneJobAtATime) {
  platform::SerialExecutor serial("serial");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(serial.executor(), [&] {
      // A nonzero count before this job's own increment means another job is inside at the same
      // time; the yield widens that window.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return finished.load() == 200; }));
  EXPECT_EQ(overlaps.load(), 0);
  // isCurrent is true inside a job on serial and false on the test thread.
  EXPECT_TRUE(testsupport::runOn(serial.executor(), [&]() -> asio::awaitable<bool> { co_return serial.isCurrent(); }()));
  EXPECT_FALSE(serial.isCurrent());
}

TEST(StartTaskTest, AnEscapingExceptionIsLoggedNotLost) {
  platform::LogCapture capture;
  platform::SerialExecutor serial("serial");
  platform::Logger logger("tests - tasks");
  platform::startTask(
      serial.executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("the gateway went away");
        co_return;
      }(),
      logger, "Sending");
  ASSERT_TRUE(testsupport::waitUntil([&] { return !capture.entries("tests - tasks").empty(); }));
  auto entries = capture.entries("tests - tasks");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].level, platform::LogLevel::error);
  // The message joins the name given to startTask with the exception's what() text.
  EXPECT_EQ(entries[0].message, "Sending ended with an error: the gateway went away");
}

TEST(StartTaskTest, ATaskThatSucceedsLogsNothing) {
  platform::LogCapture capture;
  platform::SerialExecutor serial("serial");
  std::atomic<bool> ran{false};
  auto work = [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  platform::startTask(serial.executor(), work(ran), platform::Logger("tests - tasks"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return ran.load(); }));
  // An empty job on serial runs after what was queued before it, giving anything the finished task
  // still does on serial a chance to finish before the log is checked.
  testsupport::runOn(serial.executor(), []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(capture.entries("tests - tasks").empty());
}

}  // namespace
