// The kit's internal call delegate, held weakly in a call's korvelDelegate (the call itself, once
// the application has given the call a delegate).
//
// Only the event the protocol handler raises is declared here; the calls complete it.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace KorveliOS {

class ZIVClientCall;

class KorvelClientCallDelegate {
 public:
  virtual ~KorvelClientCallDelegate() = default;

  // The remote party's display name of `call` changed to `displayName`. Runs on
  // KorvelTransportActor and returns once the application's delegate has heard it (its
  // completion called, for the asynchronous form). Never throws.
  virtual asio::awaitable<void> notifyRemoteDisplayNameChange(std::shared_ptr<ZIVClientCall> call,
                                                              std::string displayName) = 0;
};

}  // namespace KorveliOS
