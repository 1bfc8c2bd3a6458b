// The one source of time for code that waits (schedules, polls, time-outs). Tests install a
// ManualTimeSource so that long schedules run fast without changing the schedule.
#pragma once

#include <cstdint>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace platform {

class TimeSource {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  // Suspends the calling coroutine for `d` (not at all when d <= 0) and resumes it on its own
  // executor. Throws std::system_error (operation_aborted) when the wait is cancelled, by the
  // source or through the coroutine's cancellation slot (a task spawned with one).
  virtual asio::awaitable<void> sleep(duration d) = 0;

  // The installed source; the system's clock unless a test installed another.
  static std::shared_ptr<TimeSource> current();
  // Installs `source`; nullptr restores the system's clock.
  static void setCurrent(std::shared_ptr<TimeSource> source);
};

// Real time: std::chrono::steady_clock and asio timers.
class SystemTimeSource final : public TimeSource {
 public:
  time_point now() const override;
  asio::awaitable<void> sleep(duration d) override;
};

// Time that moves only when a test advances it. Sleepers wake, in deadline order, when an
// advance reaches their deadline; at destruction the remaining sleepers are woken with
// operation_aborted.
class ManualTimeSource final : public TimeSource, public std::enable_shared_from_this<ManualTimeSource> {
 public:
  ManualTimeSource();
  ~ManualTimeSource() override;

  time_point now() const override;
  asio::awaitable<void> sleep(duration d) override;

  void advance(duration d);
  // Advances to the earliest pending deadline (if any) and wakes its sleepers; returns whether
  // there was one.
  bool advanceToNextDeadline();
  // When exactly one sleep waits and it was started for `requested`, advances to its deadline,
  // wakes it and returns true; otherwise changes nothing. Check and advance are one step, so a
  // sleep started meanwhile by another thread is never the one woken.
  bool advanceSoleSleep(duration requested);
  std::size_t sleepers() const;
  // Durations of the sleeps started so far, in the order they started.
  std::vector<duration> sleepsRequested() const;

 private:
  struct Waiter {
    time_point deadline;
    std::function<void(bool aborted)> wake;
    std::uint64_t id = 0;
    duration requested{};
  };
  void wakeDue(std::unique_lock<std::mutex>& lock);
  // Ends the sleep `id` with operation_aborted, when it still waits.
  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  time_point now_;
  std::vector<Waiter> waiters_;
  std::vector<duration> requested_;
  std::uint64_t nextId_ = 0;
};

// Installs a source for the lifetime of this object, then restores the previous one.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(std::shared_ptr<TimeSource> source);
  ~ScopedTimeSource();
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

 private:
  std::shared_ptr<TimeSource> previous_;
};

}  // namespace platform
