// One connection's event loop: an io_context run by a thread of its own, or one lent by an
// event-loop group (run by the group's owner; nothing here starts, ends or joins it). An own
// thread runs until its work is released and every handler has finished; it is joined by
// whoever ends the connection, or detached when the last owner lets go from the loop's own
// thread (the thread is then in its last handler and ends right after).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace platform::detail {
class CompletionCore;
}

namespace QORTransportServices::detail {

class EventLoop {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit EventLoop(std::string name);
  // The loop `context` of a group, which its owner runs.
  explicit EventLoop(asio::io_context& context);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  executor_type executor() const noexcept { return context_->get_executor(); }
  const std::shared_ptr<asio::io_context>& context() const noexcept { return context_; }
  bool isCurrent() const noexcept {
    return lent_ ? context_->get_executor().running_in_this_thread() : std::this_thread::get_id() == threadId_;
  }

  // Lets the thread end once it runs out of work. Safe from any thread, more than once.
  void releaseWork();
  // Completes, on the awaiting coroutine's executor, once the thread has run out of work.
  asio::awaitable<void> finished();
  // Waits for the thread to end (not from the loop's own thread); releases the work first.
  void join();

  // Threads of all loops that have not ended yet.
  static std::size_t liveThreads() noexcept;

 private:
  std::shared_ptr<asio::io_context> context_;
  bool lent_ = false;
  std::mutex workMutex_;
  std::optional<asio::executor_work_guard<executor_type>> work_;
  std::shared_ptr<platform::detail::CompletionCore> done_;
  std::mutex threadMutex_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace QORTransportServices::detail
