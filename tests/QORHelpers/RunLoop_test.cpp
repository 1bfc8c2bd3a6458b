#include <QORHelpers/RunLoop.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <platform/TimeSource.h>

#include "support/TestSupport.h"

namespace QORHelpers {
namespace {

using namespace std::chrono_literals;
using Clock = platform::TimeSource;

constexpr std::uint64_t kOneSecond = 1'000'000'000;

// Runs one loop on a private io_context driven from the test thread, with manual time: whenever
// nothing is ready to run, time jumps to the next sleeper's deadline. Records the moments at
// which the test ran, relative to the start.
class ManualLoop : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ManualTimeSource> time = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource installed{time};
  asio::io_context context;
  Clock::time_point start = time->now();
  std::vector<Clock::duration> testTimes;

  // A test that records when it ran and answers `answers[i]` on its i-th call (true after them).
  RunLoop::StopRunning recordingTest(std::vector<bool> answers = {}) {
    return [this, answers]() -> asio::awaitable<bool> {
      const std::size_t pass = testTimes.size();
      testTimes.push_back(time->now() - start);
      co_return pass < answers.size() ? answers[pass] : true;
    };
  }

  // Drives `work` to its end; returns its exception, if any. Fails after `maxSteps` time jumps.
  std::exception_ptr drive(asio::awaitable<void> work, int maxSteps = 1000) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    for (int step = 0; !done && step < maxSteps; ++step) {
      context.restart();
      context.poll();
      if (!done) time->advanceToNextDeadline();
    }
    context.restart();
    context.poll();
    EXPECT_TRUE(done) << "the loop did not end";
    return failure;
  }
};

TEST_F(ManualLoop, ZeroWindowRunsExactlyOnePass) {
  EXPECT_EQ(drive(RunLoop::run(0.0, 1'000'000, recordingTest())), nullptr);
  EXPECT_EQ(testTimes, std::vector<Clock::duration>{1ms});
  EXPECT_EQ(time->sleepsRequested(), std::vector<Clock::duration>{1ms});
}

TEST_F(ManualLoop, NegativeWindowStillTestsOnce) {
  EXPECT_EQ(drive(RunLoop::run(-3.0, kOneSecond, recordingTest())), nullptr);
  EXPECT_EQ(testTimes.size(), 1U);
}

TEST_F(ManualLoop, TestAskingToStopEndsAfterOnePassWhateverTheWindow) {
  EXPECT_EQ(drive(RunLoop::run(1e6, kOneSecond, recordingTest({false}))), nullptr);
  EXPECT_EQ(testTimes, std::vector<Clock::duration>{1s});
}

TEST_F(ManualLoop, StopsOnTheThirdAnswer) {
  EXPECT_EQ(drive(RunLoop::run(60.0, kOneSecond, recordingTest({true, true, false}))), nullptr);
  EXPECT_EQ(testTimes, (std::vector<Clock::duration>{1s, 2s, 3s}));
}

// Window 5 s, sleep 1 s, a test that always goes on: passes at 1..5 s leave the deadline not yet
// passed (5 s is not strictly before 5 s), the pass at 6 s ends the loop.
TEST_F(ManualLoop, WindowEndsInTheFirstPassFinishingAfterTheDeadline) {
  EXPECT_EQ(drive(RunLoop::run(5.0, kOneSecond, recordingTest())), nullptr);
  EXPECT_EQ(testTimes, (std::vector<Clock::duration>{1s, 2s, 3s, 4s, 5s, 6s}));
  EXPECT_EQ(time->now() - start, 6s);
}

TEST_F(ManualLoop, RunAndSleepTakesEachPassSleepFromTheStep) {
  // The reconnection schedule's waits, within their sum plus 5 seconds.
  const std::vector<std::uint64_t> waits{500'000'000, kOneSecond, 2 * kOneSecond, 4 * kOneSecond,
                                         4 * kOneSecond, 4 * kOneSecond, 4 * kOneSecond};
  std::size_t steps = 0;
  RunLoop::SleepStep step = [&]() -> asio::awaitable<std::uint64_t> {
    // Runs ahead of its pass's test.
    EXPECT_EQ(steps, testTimes.size());
    co_return waits[steps++];
  };
  std::vector<bool> answers(waits.size() - 1, true);
  answers.push_back(false);
  EXPECT_EQ(drive(RunLoop::runAndSleep(19.5 + 5.0, step, recordingTest(answers))), nullptr);
  EXPECT_EQ(steps, waits.size());
  EXPECT_EQ(testTimes, (std::vector<Clock::duration>{500ms, 1500ms, 3500ms, 7500ms, 11500ms,
                                                       15500ms, 19500ms}));
}

TEST_F(ManualLoop, ZeroSleepStepStillTestsAndChecksTheDeadline) {
  std::size_t steps = 0;
  RunLoop::SleepStep step = [&]() -> asio::awaitable<std::uint64_t> {
    ++steps;
    co_return steps == 2 ? 0 : kOneSecond;
  };
  EXPECT_EQ(drive(RunLoop::runAndSleep(1.5, step, recordingTest())), nullptr);
  // 1 s (go on), +0 s (go on), 2 s (past 1.5 s: end).
  EXPECT_EQ(testTimes, (std::vector<Clock::duration>{1s, 1s, 2s}));
}

TEST_F(ManualLoop, FailuresEndTheLoopAndReachTheCaller) {
  int passes = 0;
  RunLoop::StopRunning failingTest = [&]() -> asio::awaitable<bool> {
    if (++passes == 2) throw std::runtime_error("test failed");
    co_return true;
  };
  auto failure = drive(RunLoop::run(60.0, kOneSecond, failingTest));
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  EXPECT_EQ(passes, 2);

  int stepsRun = 0;
  RunLoop::SleepStep failingStep = [&]() -> asio::awaitable<std::uint64_t> {
    if (++stepsRun == 3) throw std::logic_error("step failed");
    co_return kOneSecond;
  };
  testTimes.clear();
  failure = drive(RunLoop::runAndSleep(60.0, failingStep, recordingTest()));
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(failure), std::logic_error);
  EXPECT_EQ(testTimes.size(), 2U);
}

TEST_F(ManualLoop, ExecuteComparesTheDeadlineWithNow) {
  auto check = [&](Clock::time_point deadline, bool canRun) {
    std::optional<bool> result;
    asio::co_spawn(context, RunLoop::execute(deadline, canRun),
                   [&](std::exception_ptr, bool value) { result = value; });
    context.restart();
    context.poll();
    return result.value();
  };
  const auto now = time->now();
  EXPECT_TRUE(check(now, true));
  EXPECT_TRUE(check(now + 1ns, true));
  EXPECT_FALSE(check(now - 1ns, true));
  EXPECT_FALSE(check(now + 1h, false));
  EXPECT_FALSE(check(now - 1h, false));
}

TEST_F(ManualLoop, TimeIntervalIsMeasuredFromTheTimeSource) {
  EXPECT_EQ(RunLoop::timeInterval(2.5) - time->now(), 2500ms);
  EXPECT_EQ(RunLoop::timeInterval(-1.0) - time->now(), -1s);
  EXPECT_EQ(RunLoop::timeInterval(std::numeric_limits<double>::infinity()), Clock::time_point::max());
  EXPECT_EQ(RunLoop::timeInterval(-1e300), time->now() + Clock::duration::min());
  EXPECT_THROW(RunLoop::timeInterval(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(RunLoopRealClock, ShortWindowEndsOnTime) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  int passes = 0;
  const auto started = std::chrono::steady_clock::now();
  testsupport::runOn(context.get_executor(),
                     RunLoop::run(0.05, 10'000'000, [&]() -> asio::awaitable<bool> {
                       ++passes;
                       co_return true;
                     }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  guard.reset();
  runner.join();
  // Every pass sleeps before it tests; a loaded machine may fit fewer passes in the window,
  // but the loop never ends before the window has passed.
  EXPECT_GE(passes, 1);
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 2s);
}

// Cancelling the calling task during a sleep ends the loop with the cancellation error. The sleep
// is on the system clock, but the test does not wait for it.
TEST(RunLoopCancellation, CancelledSleepEndsTheLoopWithTheCancellation) {
  asio::io_context context;
  asio::cancellation_signal cancel;
  int passes = 0;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context,
                 RunLoop::run(3600.0, 3600 * kOneSecond,
                              [&]() -> asio::awaitable<bool> {
                                ++passes;
                                co_return true;
                              }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   failure = error;
                   done = true;
                 }));
  context.poll();
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  context.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(passes, 0);
  ASSERT_NE(failure, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace QORHelpers
