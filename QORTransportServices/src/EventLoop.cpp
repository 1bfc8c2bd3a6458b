#include "EventLoop.h"

#include <pthread.h>

#include <platform/Completion.h>
#include <platform/Deliver.h>

namespace QORTransportServices::detail {
namespace {
std::atomic<std::size_t> liveLoopThreads{0};
}  // namespace

EventLoop::EventLoop(std::string name)
    : context_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(context_->get_executor())),
      done_(std::make_shared<platform::detail::CompletionCore>()) {
  liveLoopThreads.fetch_add(1);
  thread_ = std::thread([context = context_, done = done_, name = std::move(name)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      try {
        context->run();
        break;
      } catch (...) {
        // A handler let an exception escape; the loop goes on with the others.
      }
    }
    context.reset();
    done->fire();
    liveLoopThreads.fetch_sub(1);
  });
  threadId_ = thread_.get_id();
}

EventLoop::EventLoop(asio::io_context& context)
    // Not owned: the group's owner keeps the context alive.
    : context_(std::shared_ptr<asio::io_context>(std::shared_ptr<void>(), &context)),
      lent_(true),
      done_(std::make_shared<platform::detail::CompletionCore>()) {
  done_->fire();
}

EventLoop::~EventLoop() {
  releaseWork();
  std::lock_guard lock(threadMutex_);
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    // The last owner let go from inside the loop's last handler: the thread ends right after.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void EventLoop::releaseWork() {
  std::lock_guard lock(workMutex_);
  work_.reset();
}

asio::awaitable<void> EventLoop::finished() {
  auto waiting = platform::awaitCompletion(done_);
  co_await std::move(waiting);
}

void EventLoop::join() {
  releaseWork();
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

std::size_t EventLoop::liveThreads() noexcept { return liveLoopThreads.load(); }

}  // namespace QORTransportServices::detail
