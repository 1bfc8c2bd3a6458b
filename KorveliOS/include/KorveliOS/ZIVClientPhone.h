// The session's phone (ZIVUC::phone()): the calls in progress. Placing and answering calls are
// not part of the kit yet.
#pragma once

#include <memory>
#include <vector>

namespace KorveliOS {

class ZIVClientCall;

class ZIVClientPhone : public std::enable_shared_from_this<ZIVClientPhone> {
 public:
  // The kit's side of the phone; the application never sees it defined.
  class Impl;

  ZIVClientPhone(const ZIVClientPhone&) = delete;
  ZIVClientPhone& operator=(const ZIVClientPhone&) = delete;
  ~ZIVClientPhone();

  // The calls in progress, in the order they were added. Safe to read from any thread.
  std::vector<std::shared_ptr<ZIVClientCall>> currentCalls() const;

 private:
  ZIVClientPhone();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
