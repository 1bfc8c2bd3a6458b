// Wakes the coroutines of one event loop that wait for a change. A waiter checks its
// condition, and waits only when it does not hold yet; notifyAll wakes every current waiter.
// Used from the loop's own thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace QORTransportServices::detail {

class Notifier {
 public:
  template <class Executor>
  explicit Notifier(const Executor&) {}

  // Resumes on the waiter's own executor after the next notifyAll. No timer and no reactor work:
  // the waiter's completion is kept and posted when notified.
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([shared](bool now) {
            auto executor = asio::get_associated_executor(*shared);
            if (now) {
              asio::dispatch(executor, [shared] { (*shared)(); });
            } else {
              asio::post(executor, [shared] { (*shared)(); });
            }
          });
        },
        asio::use_awaitable);
  }

  void notifyAll() noexcept { wakeAll(false); }

  // Like notifyAll, but a waiter on the calling thread's executor runs at once, up to its next
  // suspension, before this returns. Only for a caller whose own state is settled (a coroutine
  // parked in an operation, from that operation's initiation), so that nothing the waiter does
  // can be missed by it.
  void resumeAll() noexcept { wakeAll(true); }

 private:
  void wakeAll(bool now) noexcept {
    if (waiters_.empty()) return;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& wake : waiters) wake(now);
  }

  std::vector<std::function<void(bool)>> waiters_;
};

}  // namespace QORTransportServices::detail
