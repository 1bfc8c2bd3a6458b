// Runs a coroutine on an executor and waits for its result (for a command-line program's main).
#pragma once

#include <exception>
#include <future>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace korveli_examples {

template <class Executor, class T>
T runBlocking(const Executor& executor, asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(executor, std::move(work), [&promise](std::exception_ptr error, T value) {
    if (error) promise.set_exception(error); else promise.set_value(std::move(value));
  });
  return future.get();
}

}  // namespace korveli_examples
