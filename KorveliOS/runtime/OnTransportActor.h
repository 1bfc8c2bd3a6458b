// Moving kit work onto KorvelTransportActor.
//
// An asio coroutine keeps the executor it was started on, so "move onto the actor" cannot be a
// statement in the middle of a coroutine. An operation that must run on the actor re-enters
// itself there instead:
//
//   asio::awaitable<void> Thing::operation(std::string text) {
//     if (!isOnTransportActor()) co_return co_await onTransportActor(operation(std::move(text)));
//     ... runs on the actor from here on ...
//   }
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include <platform/Task.h>

#include "runtime/Actors.h"

namespace KorveliOS {

// True when the caller runs on KorvelTransportActor's thread.
inline bool isOnTransportActor() noexcept { return KorvelTransportActor::shared().isCurrent(); }

// Runs `work` on KorvelTransportActor and returns its result (or rethrows its exception): at once
// when the caller already runs there, otherwise through a hop, after which the caller resumes on
// its own executor.
template <class T>
asio::awaitable<T> onTransportActor(asio::awaitable<T> work) {
  if (isOnTransportActor()) co_return co_await std::move(work);
  co_return co_await platform::hop(KorvelTransportActor::shared().executor(), std::move(work));
}

}  // namespace KorveliOS
