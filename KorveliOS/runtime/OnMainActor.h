// Running view work on the main actor from kit work: the caller resumes on its own executor
// with the result.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include <platform/MainActor.h>
#include <platform/Task.h>

namespace KorveliOS {

template <class F>
auto onMainActor(F work) -> asio::awaitable<decltype(work())> {
  using R = decltype(work());
  co_return co_await platform::hop(platform::MainActor::shared().executor(),
                                   [](F work) -> asio::awaitable<R> { co_return work(); }(std::move(work)));
}

}  // namespace KorveliOS
