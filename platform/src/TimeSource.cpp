/*
 * A process-wide clock that the kit reads through TimeSource::current(). It defaults to the steady
 * clock and can be swapped, under one mutex, for a source with its own time. SystemTimeSource
 * sleeps on an asio steady_timer. ManualTimeSource keeps its own time and a list of waiters, each
 * holding a deadline and a wake function that posts the sleeping coroutine's completion to that
 * coroutine's executor. Manual time moves only when advance, advanceToNextDeadline or
 * advanceSoleSleep is called, and each of these wakes the due waiters in deadline order with the
 * mutex released. ScopedTimeSource installs a source for its own lifetime and then puts back the
 * one it replaced.
 */
#include <platform/TimeSource.h>

#include <algorithm>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {
namespace {

// Both never destroyed: the kit's threads read the clock until the process ends, also while exit
// handlers run.
std::mutex& sourceMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<TimeSource>& installed() {
  // Starts with the system clock, and setCurrent turns null into a new system source, so current()
  // never hands out an empty pointer.
  static auto* const source = new std::shared_ptr<TimeSource>(std::make_shared<SystemTimeSource>());
  return *source;
}

}  // namespace

// Returns a copy of the shared pointer, so a caller keeps its source alive even if another thread
// installs a different one meanwhile.
std::shared_ptr<TimeSource> TimeSource::current() {
  std::lock_guard lock(sourceMutex());
  return installed();
}

void TimeSource::setCurrent(std::shared_ptr<TimeSource> source) {
  std::lock_guard lock(sourceMutex());
  installed() = source ? std::move(source) : std::make_shared<SystemTimeSource>();
}

TimeSource::time_point SystemTimeSource::now() const {
  // time_point_cast truncates toward zero when TimeSource::duration is coarser than the steady
  // clock's tick.
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

asio::awaitable<void> SystemTimeSource::sleep(duration d) {
  // A zero or negative sleep returns at once, without suspending and without creating a timer.
  if (d <= duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualTimeSource::ManualTimeSource() : now_(time_point(std::chrono::hours(1))) {}

// Every waiter still pending is woken as aborted, so its coroutine resumes with operation_aborted
// instead of waiting forever. The list is swapped out under the lock and woken after the lock is
// released.
ManualTimeSource::~ManualTimeSource() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter.wake(true);
}

TimeSource::time_point ManualTimeSource::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualTimeSource::sleep(duration d) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the early return, so sleepsRequested also lists zero and negative requests.
    requested_.push_back(d);
  }
  if (d <= duration::zero()) co_return;
  // With use_awaitable, completing with operation_aborted makes this co_await throw
  // std::system_error. A default error_code resumes the coroutine normally.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [this, d](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The completion handler is move-only. Holding it in a shared_ptr lets the wake lambda,
        // and the lambda it posts, carry it by copy.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::lock_guard lock(mutex_);
        // Ids start at 1 and grow with each sleep on this source, so cancel can find this waiter
        // wherever it has moved in the vector.
        const std::uint64_t id = ++nextId_;
        waiters_.push_back(Waiter{now_ + d,
                                  [shared](bool aborted) {
                                    auto executor = asio::get_associated_executor(*shared);
                                    std::error_code error = aborted ? asio::error::operation_aborted : std::error_code{};
                                    // Posting, rather than calling, makes the coroutine resume on
                                    // its own executor and never inside the stack of advance,
                                    // cancel or the destructor.
                                    asio::post(executor, [shared, error] { (*shared)(error); });
                                  },
                                  id, d});
        if (slot.is_connected()) {
          // The weak pointer makes a cancellation after the source is gone do nothing. If the
          // source is not owned by a shared_ptr, weak_from_this is empty and cancellation is
          // ignored.
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto source = weak.lock()) source->cancel(id);
          });
        }
      },
      asio::use_awaitable);
}

void ManualTimeSource::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  // A waiter that has already been woken is no longer listed, so a late cancellation does nothing.
  if (found == waiters_.end()) return;
  Waiter waiter = std::move(*found);
  waiters_.erase(found);
  lock.unlock();
  waiter.wake(true);
}

void ManualTimeSource::advance(duration d) {
  std::unique_lock lock(mutex_);
  // Every waiter whose deadline is at or before the new time is woken.
  now_ += d;
  wakeDue(lock);
}

// Returns false, leaving time unchanged, when nobody sleeps, and never moves time backwards.
// Example: now 10s with deadlines 15s, 15s and 20s sets now to 15s and wakes both 15s waiters.
bool ManualTimeSource::advanceToNextDeadline() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) return false;
  auto next = std::min_element(waiters_.begin(), waiters_.end(),
                               [](const Waiter& a, const Waiter& b) { return a.deadline < b.deadline; });
  if (next->deadline > now_) now_ = next->deadline;
  wakeDue(lock);
  return true;
}

bool ManualTimeSource::advanceSoleSleep(duration requested) {
  std::unique_lock lock(mutex_);
  // Only when exactly one waiter is pending and it asked for exactly `requested`; otherwise
  // nothing moves.
  if (waiters_.size() != 1 || waiters_.front().requested != requested) return false;
  if (waiters_.front().deadline > now_) now_ = waiters_.front().deadline;
  wakeDue(lock);
  return true;
}

void ManualTimeSource::wakeDue(std::unique_lock<std::mutex>& lock) {
  std::vector<Waiter> due;
  // stable_partition keeps the waiters not yet due at the front and the due ones behind, each
  // group in its original order.
  auto split = std::stable_partition(waiters_.begin(), waiters_.end(),
                                     [this](const Waiter& w) { return w.deadline > now_; });
  std::move(split, waiters_.end(), std::back_inserter(due));
  waiters_.erase(split, waiters_.end());
  // A stable sort, so waiters with equal deadlines wake in the order they started sleeping.
  std::stable_sort(due.begin(), due.end(), [](const Waiter& a, const Waiter& b) { return a.deadline < b.deadline; });
  lock.unlock();
  for (auto& waiter : due) waiter.wake(false);
  // Relocked so that the caller's unique_lock still owns the mutex when this returns.
  lock.lock();
}

std::size_t ManualTimeSource::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::vector<TimeSource::duration> ManualTimeSource::sleepsRequested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

// previous_ is read before the new source is installed, and the destructor restores it. Nested
// scopes must therefore end in reverse order of creation.
ScopedTimeSource::ScopedTimeSource(std::shared_ptr<TimeSource> source) : previous_(TimeSource::current()) {
  TimeSource::setCurrent(std::move(source));
}

ScopedTimeSource::~ScopedTimeSource() { TimeSource::setCurrent(std::move(previous_)); }

}  // namespace platform
