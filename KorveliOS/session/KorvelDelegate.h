// The session's internal delegate: the one route of every session event on its way to the
// application's delegate. The session is its own KorvelDelegate; firing sites skip the event when
// the session's korvelDelegate is gone.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVUC.h>
#include <KorveliOS/ZIVUCDelegate.h>

namespace KorveliOS {

class KorvelDelegate {
 public:
  virtual ~KorvelDelegate() = default;

  // The application's delegate (held weakly by the session).
  virtual std::shared_ptr<ZIVUCDelegate> delegate() const = 0;
  virtual void setDelegate(std::shared_ptr<ZIVUCDelegate> delegate) = 0;

  // Each moves onto KorvelTransportActor and delivers the event to the application's delegate:
  // the synchronous method if implemented, otherwise the asynchronous one, whose completion it
  // awaits, otherwise nothing. Never throw.
  virtual asio::awaitable<void> didStartSession(std::shared_ptr<ZIVUC> session) = 0;
  virtual asio::awaitable<void> didFailToStartSession(std::shared_ptr<ZIVUC> session) = 0;
  virtual asio::awaitable<void> didReceiveSystemFailure(std::shared_ptr<ZIVUC> session) = 0;
  virtual asio::awaitable<void> didLoseConnection(std::shared_ptr<ZIVUC> session) = 0;
  virtual asio::awaitable<void> uc(std::shared_ptr<ZIVUC> session, std::int64_t willRetryConnection, double in) = 0;
  virtual asio::awaitable<void> didReestablishConnection(std::shared_ptr<ZIVUC> session) = 0;
};

}  // namespace KorveliOS
