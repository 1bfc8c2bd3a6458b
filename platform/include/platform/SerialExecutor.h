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
  ~SerialExecutor();  // stops the context and joins its thread
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  executor_type executor() noexcept { return context_.get_executor(); }
  asio::io_context& context() noexcept { return context_; }
  const std::string& name() const noexcept { return name_; }
  // True when called from this executor's thread.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == threadId_; }

 private:
  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<executor_type> work_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace platform
