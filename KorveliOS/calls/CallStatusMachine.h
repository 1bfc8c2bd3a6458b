// The status machine of one call: the only writer of the call's status. Each step is checked
// against a fixed transition table; an allowed step records the state, mirrors it into the call,
// tells the call's delegate, logs the status and takes the status's extra action (in call: the
// call listens for audio-session interruptions; ended: it stops listening, the machine returns to
// setup at once and lets go of the call). A refused step changes nothing.
//
// The machine holds its call strongly from the call's creation until the call reaches a final
// status (timed out, busy, not found, error, ended); from then on it holds it weakly, so that a
// call the application lets go of is released while one it still holds keeps hearing its steps.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVClientCallStatus.h>
#include <platform/Logger.h>

namespace KorveliOS {

class ZIVClientCall;

class CallStatusMachine : public std::enable_shared_from_this<CallStatusMachine> {
 public:
  // The statuses a status may move to, as a bit set indexed by the statuses' raw integers.
  using Row = std::uint16_t;

  CallStatusMachine();

  ZIVClientCallStatus state() const noexcept { return state_.load(std::memory_order_acquire); }

  // The transition table: the row of each status, indexed by its raw integer.
  static const std::array<Row, 11>& stateTransitions() noexcept;
  static bool canTransition(ZIVClientCallStatus from, ZIVClientCallStatus to) noexcept;

  // One step, on KorvelTransportActor whatever the caller's executor. Never throws.
  asio::awaitable<void> transition(ZIVClientCallStatus to);

  std::shared_ptr<ZIVClientCall> call() const;
  void setCall(std::shared_ptr<ZIVClientCall> call);

 private:
  asio::awaitable<void> step(ZIVClientCallStatus to);
  void holdCallWeakly();

  platform::Logger logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<ZIVClientCall> call_;
  std::weak_ptr<ZIVClientCall> weakCall_;
  std::atomic<ZIVClientCallStatus> state_{ZIVClientCallStatus::setup};
};

}  // namespace KorveliOS
