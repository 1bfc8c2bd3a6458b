#include <platform/Completion.h>
#include <platform/Deliver.h>

namespace platform {
namespace detail {

void CompletionCore::setResume(std::function<void()> resume) {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    if (fired_ && !resumed_) {
      resumed_ = true;
      now = std::move(resume);
    } else {
      resume_ = std::move(resume);
    }
  }
  if (now) now();
}

void CompletionCore::fire() {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    if (resume_ && !resumed_) {
      resumed_ = true;
      now = std::move(resume_);
    }
  }
  if (now) now();
}

bool CompletionCore::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace detail

// Every copy of a completion shares one token; the last copy to go fires the core.
class Completion::Token {
 public:
  explicit Token(std::shared_ptr<detail::CompletionCore> core) : core_(std::move(core)) {}
  ~Token() {
    if (core_) core_->fire();
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  const std::shared_ptr<detail::CompletionCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::CompletionCore> core_;
};

Completion::Completion() : token_(std::make_shared<Token>(std::make_shared<detail::CompletionCore>())) {}

Completion::Completion(std::shared_ptr<detail::CompletionCore> core)
    : token_(std::make_shared<Token>(std::move(core))) {}

void Completion::operator()() const {
  if (token_ && token_->core()) token_->core()->fire();
}

bool Completion::done() const { return token_ && token_->core() && token_->core()->fired(); }

asio::awaitable<void> awaitCompletion(std::shared_ptr<detail::CompletionCore> core) {
  // The initiation captures a plain pointer (the parameter keeps the core alive): g++ 12 can
  // destroy temporaries of a co_await operand twice, so none of them may own anything.
  detail::CompletionCore* raw = core.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        raw->setResume([shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared] { (*shared)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace platform
