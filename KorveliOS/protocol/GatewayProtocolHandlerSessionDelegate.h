// What the protocol handler and the gateway message transport tell the session. The session is
// the only conformer; every requirement runs on KorvelTransportActor.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

namespace KorveliOS {

class GatewayProtocolHandlerSessionDelegate {
 public:
  virtual ~GatewayProtocolHandlerSessionDelegate() = default;

  // "INITIALISATION_SUCCESS" with the gateway's version: the session tells the application that
  // it started and then awaits the handler's sendCapabilities(). Never throws.
  virtual asio::awaitable<void> registrationSucceeded(std::int64_t version) = 0;

  // The session starts ending every current call, each in a task of its own, and returns without
  // waiting for them. May throw.
  virtual asio::awaitable<void> sessionTerminated() = 0;

  // The transport failed before registration. Never throws.
  virtual asio::awaitable<void> sessionFailedToStart() = 0;

  // The transport failed after registration. Never throws.
  virtual asio::awaitable<void> sessionLostConnection() = 0;

  // "INITIALISATION_ERROR" or "SYSTEM_FAILURE". Never throws.
  virtual asio::awaitable<void> sessionReceivedSystemFailure() = 0;

  // Before reconnection attempt `number`, made after `delay` seconds. Never throws.
  virtual asio::awaitable<void> willRetryConnection(std::int64_t number, double delay) = 0;

  // A socket opened after a reconnection attempt. Never throws.
  virtual asio::awaitable<void> didReestablishConnection() = 0;
};

}  // namespace KorveliOS
