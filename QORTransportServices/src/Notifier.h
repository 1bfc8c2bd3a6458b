// Wakes the coroutines of one event loop that wait for a change. A waiter checks its
// condition, and waits only when it does not hold yet; notifyAll wakes every current waiter.
// Used from the loop's own thread only.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace QORTransportServices::detail {

class Notifier {
 public:
  template <class Executor>
  explicit Notifier(const Executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> wait() {
    std::error_code woken;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }

  void notifyAll() noexcept { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace QORTransportServices::detail
