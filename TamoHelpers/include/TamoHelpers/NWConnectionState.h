// The latest state of a WebSocket client's connection as its handlers report it: the
// connection state, a listener state, the connection, and the better-path and viability
// flags. Each value can be read, written, observed and taken as a stream of changes (the
// current value first).
#pragma once

#include <memory>

#include <platform/NWConnection.h>
#include <platform/Published.h>

namespace TamoHelpers {

class NWConnectionState {
 public:
  using State = platform::NWConnection::State;
  using ListenerState = platform::NWListener::State;

  NWConnectionState() = default;
  NWConnectionState(const NWConnectionState&) = delete;
  NWConnectionState& operator=(const NWConnectionState&) = delete;

  State currentState() const { return currentState_.value(); }
  void setCurrentState(State state) { currentState_.set(std::move(state)); }
  platform::Published<State>& currentStatePublisher() noexcept { return currentState_; }

  ListenerState listenerState() const { return listenerState_.value(); }
  void setListenerState(ListenerState state) { listenerState_.set(std::move(state)); }
  platform::Published<ListenerState>& listenerStatePublisher() noexcept { return listenerState_; }

  std::shared_ptr<platform::NWConnection> connection() const { return connection_.value(); }
  void setConnection(std::shared_ptr<platform::NWConnection> connection) { connection_.set(std::move(connection)); }
  platform::Published<std::shared_ptr<platform::NWConnection>>& connectionPublisher() noexcept { return connection_; }

  bool betterPath() const { return betterPath_.value(); }
  void setBetterPath(bool flag) { betterPath_.set(flag); }
  platform::Published<bool>& betterPathPublisher() noexcept { return betterPath_; }

  bool viablePath() const { return viablePath_.value(); }
  void setViablePath(bool flag) { viablePath_.set(flag); }
  platform::Published<bool>& viablePathPublisher() noexcept { return viablePath_; }

 private:
  platform::Published<State> currentState_{State{State::Kind::preparing, std::nullopt}};
  platform::Published<ListenerState> listenerState_{ListenerState{ListenerState::Kind::setup, std::nullopt}};
  platform::Published<std::shared_ptr<platform::NWConnection>> connection_;
  platform::Published<bool> betterPath_{false};
  platform::Published<bool> viablePath_{false};
};

}  // namespace TamoHelpers
