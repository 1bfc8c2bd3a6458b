// Polling with a time limit: repeats an asynchronous test, sleeping before each pass, until the
// test asks to stop or a time window has passed. Clock reads and sleeps go through
// platform::TimeSource::current(), so tests with a manual source run long windows at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include <platform/TimeSource.h>

namespace QORHelpers {

class RunLoop {
 public:
  using Deadline = platform::TimeSource::time_point;
  // Despite the name, true asks for another pass and false ends the loop.
  using StopRunning = std::function<asio::awaitable<bool>()>;
  // Gives the nanoseconds to sleep before this pass's test.
  using SleepStep = std::function<asio::awaitable<std::uint64_t>()>;

  enum class LoopResult { finished, runnning };

  RunLoop() = delete;

  // The moment `seconds` from now on the current time source (saturating at the clock's range).
  // Throws std::invalid_argument for a NaN.
  static Deadline timeInterval(double seconds);

  // False when `canRun` is false; otherwise true unless `deadline` is strictly earlier than now.
  static asio::awaitable<bool> execute(Deadline deadline, bool canRun);

  // Sleeps `sleep` nanoseconds, then awaits `stopRunning`, and repeats while the test returns true
  // and the deadline (now + `window` seconds, fixed at the start) has not passed. The test runs at
  // least once. An exception from the test or from a sleep (cancellation included) ends the loop
  // and reaches the caller unchanged. Throws std::invalid_argument for a NaN window or an empty
  // callable.
  static asio::awaitable<void> run(double window, std::uint64_t sleep, StopRunning stopRunning);

  // As run(), except that each pass first awaits `sleep` for the nanoseconds to sleep in that
  // pass (0: no wait).
  static asio::awaitable<void> runAndSleep(double window, SleepStep sleep, StopRunning stopRunning);
};

// The case name: what a log line shows.
constexpr std::string_view describe(RunLoop::LoopResult result) noexcept {
  switch (result) {
    case RunLoop::LoopResult::finished: return "finished";
    case RunLoop::LoopResult::runnning: return "runnning";
  }
  return "unknown";
}

}  // namespace QORHelpers
