/*
 * Runs a polling loop in coroutines for a time window measured by the installed TimeSource: each
 * pass sleeps, asks the caller whether to go on, and ends when told to stop or once the deadline
 * has passed. Conversions from seconds and nanoseconds saturate instead of overflowing.
 */
#include <QORHelpers/RunLoop.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace QORHelpers {
namespace {

using Duration = platform::TimeSource::duration;
using Deadline = RunLoop::Deadline;

// `seconds` as nanoseconds, saturating at the range of the duration type.
Duration durationFromSeconds(double seconds) {
  // NaN is rejected, while infinities saturate through the comparisons below: +inf gives
  // Duration::max().
  if (std::isnan(seconds)) throw std::invalid_argument("RunLoop: the time window is not a number");
  // For example, 1.5 seconds becomes 1.5e9, held as 1500000000 ticks.
  const double nanoseconds = seconds * 1e9;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (nanoseconds >= limit) return Duration::max();
  if (nanoseconds <= -limit) return Duration::min();
  return Duration(static_cast<Duration::rep>(nanoseconds));
}

// Overflow clamps to the end the offset points to: now plus Duration::max() gives Deadline::max(),
// so the deadline is never reached.
Deadline addSaturating(Deadline start, Duration offset) {
  const auto base = start.time_since_epoch().count();
  const auto delta = offset.count();
  Duration::rep sum = 0;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? Deadline::max() : Deadline::min();
  }
  return Deadline(Duration(sum));
}

// Values above the signed maximum clamp to it: 2^64-1 gives the int64 maximum.
Duration durationFromNanoseconds(std::uint64_t nanoseconds) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(nanoseconds > max ? max : nanoseconds));
}

// The loop shared by run() and runAndSleep(): `nextSleep` gives each pass's sleep.
template <class NextSleep>
asio::awaitable<void> loop(double window, NextSleep nextSleep, const RunLoop::StopRunning& stopRunning) {
  // The deadline is fixed once, before the first pass.
  const auto deadline = RunLoop::timeInterval(window);
  for (;;) {
    const Duration pause = co_await nextSleep();
    // Each pass fetches the installed source again, so that the source lives as long as the wait.
    co_await platform::TimeSource::current()->sleep(pause);
    // Both checks come after the sleep and the test, so at least one pass always runs, even for a
    // zero or negative window.
    const bool keepRunning = co_await stopRunning();
    const auto now = platform::TimeSource::current()->now();
    if (!keepRunning) co_return;
    if (deadline < now) co_return;
  }
}

}  // namespace

Deadline RunLoop::timeInterval(double seconds) {
  const Duration offset = durationFromSeconds(seconds);
  return addSaturating(platform::TimeSource::current()->now(), offset);
}

// False when canRun is false, otherwise true until now passes the deadline; a deadline equal to
// now still counts as in time.
asio::awaitable<bool> RunLoop::execute(Deadline deadline, bool canRun) {
  const auto now = platform::TimeSource::current()->now();
  if (!canRun) co_return false;
  co_return !(deadline < now);
}

asio::awaitable<void> RunLoop::run(double window, std::uint64_t sleep, StopRunning stopRunning) {
  if (!stopRunning) throw std::invalid_argument("RunLoop::run: no test given");
  const Duration pause = durationFromNanoseconds(sleep);
  co_await loop(
      window, [pause]() -> asio::awaitable<Duration> { co_return pause; }, stopRunning);
}

asio::awaitable<void> RunLoop::runAndSleep(double window, SleepStep sleep, StopRunning stopRunning) {
  if (!sleep || !stopRunning) throw std::invalid_argument("RunLoop::runAndSleep: no step or test given");
  co_await loop(
      window,
      [&sleep]() -> asio::awaitable<Duration> { co_return durationFromNanoseconds(co_await sleep()); },
      stopRunning);
}

}  // namespace QORHelpers
