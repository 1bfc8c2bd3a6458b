// The completion handed to the asynchronous form of a delegate method. Calling it resumes the
// kit once, from any thread; later calls do nothing. When every copy is dropped without a call,
// the kit is resumed all the same, so that a forgetful delegate cannot hang it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

namespace detail {
// What a completion resumes. `setResume` and `fire` may race from different threads; the
// resume function runs exactly once, after both have happened.
class CompletionCore {
 public:
  void setResume(std::function<void()> resume);
  void fire();
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  bool resumed_ = false;
  std::function<void()> resume_;
};
}  // namespace detail

class Completion {
 public:
  // A completion that resumes nobody (for calling a delegate's asynchronous form by hand).
  Completion();
  explicit Completion(std::shared_ptr<detail::CompletionCore> core);

  void operator()() const;
  // True once the completion has been called.
  bool done() const;

 private:
  class Token;
  std::shared_ptr<Token> token_;
};

}  // namespace platform
