// What a Brisoll client reports: received texts and binaries, received pongs, the path flags,
// the connection status and how the connection ended. The client writes every value on the
// main actor (platform::MainActor), one awaited write at a time, so observers and subscribers
// run there. Each value can be read, written, observed (old and new value of every write,
// also of the same value) and subscribed to (the current value first).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <platform/NWError.h>
#include <platform/NWProtocolWebSocket.h>
#include <platform/Published.h>

namespace Brisoll {

// How a connection ended: the error that ended it (none when no error did) and the close code
// that describes the end.
struct DisconnectResult {
  std::optional<platform::NWError> error;
  platform::NWProtocolWebSocket::CloseCode code = platform::NWProtocolWebSocket::CloseCode::normalClosure;
};

class BrisollReciever {
 public:
  BrisollReciever() = default;
  BrisollReciever(const BrisollReciever&) = delete;
  BrisollReciever& operator=(const BrisollReciever&) = delete;

  std::string textReceived() const { return textReceived_.value(); }
  void setTextReceived(std::string value) { textReceived_.set(std::move(value)); }
  platform::Published<std::string>& textReceivedPublisher() noexcept { return textReceived_; }

  platform::Data binaryReceived() const { return binaryReceived_.value(); }
  void setBinaryReceived(platform::Data value) { binaryReceived_.set(std::move(value)); }
  platform::Published<platform::Data>& binaryReceivedPublisher() noexcept { return binaryReceived_; }

  // The payload of each pong received.
  platform::Data pongReceived() const { return pongReceived_.value(); }
  void setPongReceived(platform::Data value) { pongReceived_.set(std::move(value)); }
  platform::Published<platform::Data>& pongReceivedPublisher() noexcept { return pongReceived_; }

  bool betterPathReceived() const { return betterPathReceived_.value(); }
  void setBetterPathReceived(bool value) { betterPathReceived_.set(value); }
  platform::Published<bool>& betterPathReceivedPublisher() noexcept { return betterPathReceived_; }

  bool viablePathReceived() const { return viablePathReceived_.value(); }
  void setViablePathReceived(bool value) { viablePathReceived_.set(value); }
  platform::Published<bool>& viablePathReceivedPublisher() noexcept { return viablePathReceived_; }

  bool connectionStatus() const { return connectionStatus_.value(); }
  void setConnectionStatus(bool value) { connectionStatus_.set(value); }
  platform::Published<bool>& connectionStatusPublisher() noexcept { return connectionStatus_; }

  // How the connection ended, as the client writes it: (no error, the code given) at its
  // disconnect; (no error, the code the peer sent) for the peer's close frame, so that a
  // disconnect with another code than normal closure is followed by a second result when the
  // peer answers; (the error, its close code, else 1006) when the connection failed (1007 for a
  // text that is not UTF-8, 1009 for a message too large); (no error, 1000) when it was
  // cancelled during its set-up.
  std::optional<DisconnectResult> disconnectionPacketReceived() const { return disconnectionPacketReceived_.value(); }
  void setDisconnectionPacketReceived(std::optional<DisconnectResult> value) {
    disconnectionPacketReceived_.set(std::move(value));
  }
  platform::Published<std::optional<DisconnectResult>>& disconnectionPacketReceivedPublisher() noexcept {
    return disconnectionPacketReceived_;
  }

  // A consumer that hands the received values on may slow the client down: when set, the
  // client awaits it after each received message before it asks for the next one, so its
  // connection stops reading (and TCP slows the peer) while the consumer is behind.
  using Pace = std::function<asio::awaitable<void>()>;
  void setPace(Pace pace) {
    std::lock_guard lock(paceMutex_);
    pace_ = std::move(pace);
  }
  Pace pace() const {
    std::lock_guard lock(paceMutex_);
    return pace_;
  }

 private:
  platform::Published<std::string> textReceived_;
  platform::Published<platform::Data> binaryReceived_;
  platform::Published<platform::Data> pongReceived_;
  platform::Published<bool> betterPathReceived_{false};
  platform::Published<bool> viablePathReceived_{false};
  platform::Published<bool> connectionStatus_{false};
  platform::Published<std::optional<DisconnectResult>> disconnectionPacketReceived_;
  mutable std::mutex paceMutex_;
  Pace pace_;
};

}  // namespace Brisoll
