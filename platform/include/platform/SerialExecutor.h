// Stands for a serial executor of the platform's structured concurrency (an actor's executor):
// one asio::io_context run by one thread of its own, which runs one job at a time.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace platform {

class SerialExecutor {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit SerialExecutor(std::string name);
  // Stops the context and joins its thread; jobs still queued are dropped. Before the context
  // goes, every other executor finishes the job it is running (at most a few seconds are
  // waited), so that none still holds a reference to this context.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  executor_type executor() noexcept { return context_.get_executor(); }
  asio::io_context& context() noexcept { return context_; }
  const std::string& name() const noexcept { return name_; }
  // True when called from this executor's thread.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == threadId_; }

  // Makes a process-wide executor of one made with `new` and never deleted: any thread may post to
  // it up to the end of the process, also from exit handlers (work posted after the stop is
  // dropped). Its thread is stopped at exit, after the statics made after it are gone and before
  // OpenSSL's clean-up, so that the thread's OpenSSL state is released.
  static SerialExecutor& forProcess(SerialExecutor* executor);

 private:
  void waitForOtherExecutors();
  void stopThread();
  static void stopProcessExecutors();

  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<executor_type> work_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace platform
