// Delivery of one event to an application's delegate: the synchronous method when the delegate
// implements it, otherwise the asynchronous one, whose completion is awaited, otherwise nothing.
// An exception that the application lets escape is logged and the event counts as delivered.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/Deliver.h>
#include <platform/LogText.h>
#include <platform/Logger.h>

namespace KorveliOS {

// The completions of asynchronous delegate methods that some work still awaits. Cancelling
// resumes every awaiting delivery as if the application had called its completion.
class PendingCompletions {
 public:
  std::shared_ptr<platform::detail::CompletionCore> track() {
    auto core = std::make_shared<platform::detail::CompletionCore>();
    std::lock_guard lock(mutex_);
    if (closed_) {
      core->fire();
      return core;
    }
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
    return core;
  }
  // Resumes what awaits now. With `close`, later deliveries do not wait for their completion
  // either (the delegate still hears them).
  void cancelAll(bool close = false) {
    std::vector<std::weak_ptr<platform::detail::CompletionCore>> cores;
    {
      std::lock_guard lock(mutex_);
      closed_ = closed_ || close;
      cores.swap(cores_);
    }
    for (const auto& weak : cores) {
      if (const auto core = weak.lock()) core->fire();
    }
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<platform::detail::CompletionCore>> cores_;
};

namespace detail {
inline void logEscaped(const platform::Logger& logger, std::string_view event) {
  logger.error(std::string(event) +
               " ended with an error: " + platform::loggable(platform::describeError(std::current_exception())));
}
}  // namespace detail

// `sync()` returns true when the synchronous form is implemented, `async(completion)` when the
// asynchronous one is. With `pending`, the awaited completion can be cancelled through it.
template <class Sync, class Async>
asio::awaitable<bool> deliverEvent(const platform::Logger& logger, std::string_view event, Sync sync, Async async,
                                   PendingCompletions* pending = nullptr) {
  auto guardedSync = [&]() -> bool {
    try {
      return sync();
    } catch (...) {
      detail::logEscaped(logger, event);
      return true;
    }
  };
  auto guardedAsync = [&](platform::Completion completion) -> bool {
    try {
      return async(std::move(completion));
    } catch (...) {
      detail::logEscaped(logger, event);
      return true;
    }
  };
  if (guardedSync()) co_return true;
  auto core = pending ? pending->track() : std::make_shared<platform::detail::CompletionCore>();
  if (!platform::detail::callAsyncForm(guardedAsync, core)) co_return false;
  co_await platform::awaitCompletion(std::move(core));
  co_return true;
}

}  // namespace KorveliOS
