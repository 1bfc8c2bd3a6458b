// Moving work between executors and starting tasks of their own.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/execution.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/Error.h>
#include <platform/Logger.h>

namespace platform {

// Runs `work` on `target` and resumes the caller on its own executor with the result (or the
// exception). `asio::post(executor, use_awaitable)` does not move a coroutine; this does.
template <class Executor, class T>
asio::awaitable<T> hop(Executor target, asio::awaitable<T> work) {
  co_return co_await asio::co_spawn(target, std::move(work), asio::use_awaitable);
}

namespace detail {

// Runs what it is given at once, on the calling thread. Only for the completion of a task that
// startTask starts: that completion only logs, and the task has just ended on its own executor
// (co_spawn would otherwise queue it behind the loop's next poll of its sockets).
struct TaskEndExecutor {
  asio::execution_context* context = nullptr;

  template <class Function>
  void execute(Function&& function) const {
    std::forward<Function>(function)();
  }
  TaskEndExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  friend bool operator==(const TaskEndExecutor& a, const TaskEndExecutor& b) noexcept {
    return a.context == b.context;
  }
  friend bool operator!=(const TaskEndExecutor& a, const TaskEndExecutor& b) noexcept {
    return a.context != b.context;
  }
};

}  // namespace detail

// Starts `work` on `executor` as a task of its own, queued behind the work that is running:
// never inline, also when the caller already runs on `executor` (a co_spawn onto the current
// executor would run the task before its starter returns). An exception that escapes it is
// written to `logger` at error level as "<what> ended with an error: <description>"; nothing is
// lost silently.
template <class Executor>
void startTask(const Executor& executor, asio::awaitable<void> work, Logger logger, std::string what = "Task") {
  asio::post(executor, [executor, work = std::move(work), logger = std::move(logger),
                        what = std::move(what)]() mutable {
    asio::co_spawn(executor, std::move(work),
                   asio::bind_executor(detail::TaskEndExecutor{&asio::query(executor, asio::execution::context)},
                                       [logger = std::move(logger), what = std::move(what)](std::exception_ptr error) {
                                         if (error) {
                                           logger.error(what + " ended with an error: " + describeError(error));
                                         }
                                       }));
  });
}

}  // namespace platform
