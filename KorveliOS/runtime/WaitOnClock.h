// Waiting on the kit's clock for a condition, in short slices, without holding the executor.
#pragma once

#include <chrono>
#include <exception>

#include <asio/awaitable.hpp>

#include <platform/TimeSource.h>

namespace KorveliOS {

// Checks `done()` now and after each `slice`, until it answers true or `limit` has passed on the
// kit's clock (platform::TimeSource::current()); a cancelled sleep ends the wait. Returns the
// last answer of `done()`.
template <class Done>
asio::awaitable<bool> waitOnClock(Done done, std::chrono::nanoseconds limit, std::chrono::nanoseconds slice) {
  const auto clock = platform::TimeSource::current();
  const auto deadline = clock->now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (clock->now() >= deadline) co_return false;
    bool cancelled = false;
    try {
      co_await clock->sleep(slice);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) co_return done();
  }
}

}  // namespace KorveliOS
