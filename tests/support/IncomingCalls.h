// A phone delegate that keeps the last incoming call, for tests that answer it from their own thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVClientPhoneDelegate.h>

namespace testsupport {

class IncomingCalls final : public KorveliOS::ZIVClientPhoneDelegate {
 public:
  bool phoneDidReceive(const std::shared_ptr<KorveliOS::ZIVClientPhone>&,
                       const std::shared_ptr<KorveliOS::ZIVClientCall>& call) override {
    std::lock_guard lock(mutex_);
    call_ = call;
    ids_.push_back(call->callId());
    return true;
  }
  // The identifiers of every call received, in order.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::shared_ptr<KorveliOS::ZIVClientCall> call() const {
    std::lock_guard lock(mutex_);
    return call_;
  }
  // The last call, forgotten here, so that the next one can be told apart.
  std::shared_ptr<KorveliOS::ZIVClientCall> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(call_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<KorveliOS::ZIVClientCall> call_;
  std::vector<std::string> ids_;
};

}  // namespace testsupport
