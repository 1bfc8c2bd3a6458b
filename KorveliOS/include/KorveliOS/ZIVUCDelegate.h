// The application's delegate of a session: what it hears of the session's connection.
//
// Every method is optional. A method returns false when the application does not implement it
// (the default); an implementation returns true. Each event has a synchronous method and an
// ...Async method with a trailing completion. The kit calls the synchronous method when it is
// implemented; otherwise the asynchronous one, and then waits until the application calls the
// completion (once, from any thread; later calls do nothing); otherwise the event is dropped.
//
// The methods are called on the kit's transport thread, never on the application's main thread,
// one at a time. They must not block waiting for other work of the kit, and should not throw (an
// exception is caught and logged). The session holds its delegate weakly.
#pragma once

#include <cstdint>
#include <memory>

#include <platform/Completion.h>

namespace KorveliOS {

class ZIVUC;

class ZIVUCDelegate {
 public:
  virtual ~ZIVUCDelegate() = default;

  // The gateway accepted the session's registration. "CAPABILITIES" goes out after this method
  // has returned, or after the completion of the asynchronous form has been called.
  virtual bool ucDidStartSession(const std::shared_ptr<ZIVUC>& /*uc*/) { return false; }
  virtual bool ucDidStartSessionAsync(const std::shared_ptr<ZIVUC>& /*uc*/, platform::Completion /*completion*/) {
    return false;
  }

  // The connection failed before registration (a gateway URL the kit cannot use, a failed open,
  // reconnection attempts exhausted). startSession() may be called again.
  virtual bool ucDidFailToStartSession(const std::shared_ptr<ZIVUC>& /*uc*/) { return false; }
  virtual bool ucDidFailToStartSessionAsync(const std::shared_ptr<ZIVUC>& /*uc*/, platform::Completion /*completion*/) {
    return false;
  }

  // The gateway answered with "INITIALISATION_ERROR" or "SYSTEM_FAILURE".
  virtual bool ucDidReceiveSystemFailure(const std::shared_ptr<ZIVUC>& /*uc*/) { return false; }
  virtual bool ucDidReceiveSystemFailureAsync(const std::shared_ptr<ZIVUC>& /*uc*/,
                                              platform::Completion /*completion*/) {
    return false;
  }

  // The connection of a registered session is gone for good; make a new session to connect again.
  virtual bool ucDidLoseConnection(const std::shared_ptr<ZIVUC>& /*uc*/) { return false; }
  virtual bool ucDidLoseConnectionAsync(const std::shared_ptr<ZIVUC>& /*uc*/, platform::Completion /*completion*/) {
    return false;
  }

  // Reconnection attempt `number` (from 1) follows after `in` seconds.
  virtual bool ucWillRetryConnectionNumberIn(const std::shared_ptr<ZIVUC>& /*uc*/, std::int64_t /*number*/,
                                             double /*in*/) {
    return false;
  }
  virtual bool ucWillRetryConnectionNumberInAsync(const std::shared_ptr<ZIVUC>& /*uc*/, std::int64_t /*number*/,
                                                  double /*in*/, platform::Completion /*completion*/) {
    return false;
  }

  // A reconnection attempt opened the socket again.
  virtual bool ucDidReestablishConnection(const std::shared_ptr<ZIVUC>& /*uc*/) { return false; }
  virtual bool ucDidReestablishConnectionAsync(const std::shared_ptr<ZIVUC>& /*uc*/,
                                               platform::Completion /*completion*/) {
    return false;
  }
};

}  // namespace KorveliOS
