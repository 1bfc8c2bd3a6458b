#include <platform/SerialExecutor.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

#include <openssl/crypto.h>

#include <platform/MainActor.h>

namespace platform {

namespace {

// Every executor alive, so that one that goes can wait for the others to finish the job they are
// running. Never destroyed: executors that are statics go after it at exit.
struct Registry {
  std::mutex mutex;
  std::vector<SerialExecutor*> executors;
};

Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

// How long a departing executor waits for the others; one stuck in a long job is not waited for.
constexpr auto quiesceLimit = std::chrono::seconds(2);

// The process-wide executors, stopped at exit. Never destroyed.
Registry& processExecutors() {
  static auto* const instance = new Registry;
  return *instance;
}

}  // namespace

SerialExecutor::SerialExecutor(std::string name)
    : name_(std::move(name)), context_(1), work_(asio::make_work_guard(context_)) {
  // OpenSSL keeps per-thread state (error queue, random generators) for threads that use it.
  // Initialising it here registers its process-exit clean-up before this executor exists, so
  // that a shared executor stopped at exit releases its thread's state before OpenSSL goes.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    context_.run();
    OPENSSL_thread_stop();
  });
  threadId_ = id.get();
  std::lock_guard lock(registry().mutex);
  registry().executors.push_back(this);
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().executors, this);
  }
  stopThread();
  waitForOtherExecutors();
}

void SerialExecutor::stopThread() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

SerialExecutor& SerialExecutor::forProcess(SerialExecutor* executor) {
  // Registered after the first executor has initialised OpenSSL, so it runs before OpenSSL's
  // own exit handler.
  static const bool registered = std::atexit(stopProcessExecutors) == 0;
  (void)registered;
  std::lock_guard lock(processExecutors().mutex);
  processExecutors().executors.push_back(executor);
  return *executor;
}

void SerialExecutor::stopProcessExecutors() {
  std::vector<SerialExecutor*> executors;
  {
    std::lock_guard lock(processExecutors().mutex);
    executors = processExecutors().executors;
  }
  for (auto* executor : executors) executor->stopThread();
}

void SerialExecutor::waitForOtherExecutors() {
  // A job that finishes work for this executor on another one (the end of a hop) posts the
  // result here and then still holds a counted reference to this context for a moment: it
  // releases it after the post, possibly after this executor's last job has run. The context
  // may go only once that job has ended, so each other executor runs one empty job first.
  std::vector<std::future<void>> passed;
  {
    std::lock_guard lock(registry().mutex);
    for (SerialExecutor* other : registry().executors) {
      if (other->isCurrent()) continue;  // its current job is the one destroying this executor
      auto marker = std::make_shared<std::promise<void>>();
      passed.push_back(marker->get_future());
      // An executor that stops first drops the job, which breaks the promise: that also counts.
      asio::post(other->executor(), [marker] { marker->set_value(); });
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + quiesceLimit;
  for (auto& each : passed) each.wait_until(deadline);
}

MainActor& MainActor::shared() {
  static auto& actor = static_cast<MainActor&>(forProcess(new MainActor));
  return actor;
}

}  // namespace platform
