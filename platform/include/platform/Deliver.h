// Delivery of one delegate event: the synchronous method when the delegate implements it,
// otherwise the asynchronous one, whose completion is awaited, otherwise nothing.
#pragma once

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/Completion.h>

namespace platform {

// Awaits `core` being fired; resumes on the awaiting coroutine's executor.
asio::awaitable<void> awaitCompletion(std::shared_ptr<detail::CompletionCore> core);

namespace detail {
// Kept out of the coroutine below: block-scoped objects inside coroutines have tripped g++ 12.
template <class Async>
bool callAsyncForm(Async& async, const std::shared_ptr<CompletionCore>& core) {
  Completion completion(core);
  return async(completion);
}
}  // namespace detail

// `sync()` returns true when the delegate implements the synchronous form; `async(completion)`
// returns true when it implements the asynchronous one. Returns whether the event was delivered.
template <class Sync, class Async>
asio::awaitable<bool> deliver(Sync sync, Async async) {
  if (sync()) co_return true;
  auto core = std::make_shared<detail::CompletionCore>();
  if (!detail::callAsyncForm(async, core)) co_return false;
  co_await awaitCompletion(std::move(core));
  co_return true;
}

}  // namespace platform
