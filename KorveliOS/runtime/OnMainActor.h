// Running view work on the main actor from kit work: the caller resumes on its own executor
// with the result.
//
// Make the awaitable in a statement of its own and then await it:
//   auto reading = onMainActor([view] { return view->renderer(); });
//   auto renderer = co_await std::move(reading);
// g++ 12 destroys a lambda with captures made inside a co_await expression twice.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include <platform/MainActor.h>
#include <platform/Task.h>

namespace KorveliOS {
namespace detail {

template <class R>
asio::awaitable<R> runWork(std::function<R()> work) {
  if constexpr (std::is_void_v<R>) {
    work();
    co_return;
  } else {
    co_return work();
  }
}

}  // namespace detail

template <class F>
auto onMainActor(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return platform::hop(platform::MainActor::shared().executor(), detail::runWork<R>(std::function<R()>(std::move(work))));
}

}  // namespace KorveliOS
