#include <platform/SerialExecutor.h>

#include <future>

#include <openssl/crypto.h>

#include <platform/MainActor.h>

namespace platform {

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
}

SerialExecutor::~SerialExecutor() {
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

MainActor& MainActor::shared() {
  static MainActor actor;
  return actor;
}

}  // namespace platform
