// A task of its own on KorvelTransportActor that holds its object weakly: it does nothing when the
// object is gone by the time it runs, and otherwise awaits `work(object)`.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>
#include <platform/Task.h>

#include "runtime/Actors.h"

namespace KorveliOS {

template <class T, class Work>
void startWeakTask(const std::weak_ptr<T>& weak, const platform::Logger& logger, Work work, std::string what) {
  platform::startTask(
      KorvelTransportActor::shared().executor(),
      [](std::weak_ptr<T> target, Work job) -> asio::awaitable<void> {
        const auto object = target.lock();
        if (!object) co_return;
        co_await job(object);
      }(weak, std::move(work)),
      logger, std::move(what));
}

}  // namespace KorveliOS
