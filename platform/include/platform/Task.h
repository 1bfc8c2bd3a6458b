// Moving work between executors and starting tasks of their own.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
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
                   [logger = std::move(logger), what = std::move(what)](std::exception_ptr error) {
                     if (error) {
                       logger.error(what + " ended with an error: " + describeError(error));
                     }
                   });
  });
}

}  // namespace platform
