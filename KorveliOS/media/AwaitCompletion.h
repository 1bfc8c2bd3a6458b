// Awaiting an operation of the WebRTC framework that reports through a completion block called
// once, on whatever thread the framework chooses: the caller resumes on its own executor.
#pragma once

#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace KorveliOS {

// `start(done)` starts the operation; `done(result)` resumes the awaiting coroutine with it.
template <class Result, class Start>
asio::awaitable<Result> awaitCompletion(Start start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared](Result result) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  };
  // Made in a statement of its own: g++ 12 mishandles lambdas with captures inside co_await.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                                      asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace KorveliOS
