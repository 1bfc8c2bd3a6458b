/*
 * Moves one call's status through a fixed transition table, with every step run on the transport
 * actor. transition hops to the actor and runs step, which refuses any move the table lacks. An
 * allowed step records the state and, when a call is attached, mirrors the status into it, awaits
 * the internal delegate's notification, logs, and starts or stops interruption listening. A final
 * status drops the strong reference to the call, and ended runs a nested step to setup before
 * clearing both references.
 */
#include "calls/CallStatusMachine.h"

#include <initializer_list>
#include <utility>

#include "calls/ZIVClientCallImpl.h"
#include "runtime/Labels.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {
namespace {

using S = ZIVClientCallStatus;

// Sets one bit per listed status, at the status's raw integer: a status whose raw integer is 3
// sets bit 3, value 8. Listing a status twice sets the same bit once.
constexpr CallStatusMachine::Row row(std::initializer_list<S> statuses) {
  CallStatusMachine::Row bits = 0;
  for (const S status : statuses)
    bits = static_cast<CallStatusMachine::Row>(bits | (1u << static_cast<unsigned>(status)));
  return bits;
}

// The five statuses after which the machine keeps only a weak reference to its call.
constexpr bool isFinal(S status) noexcept {
  return status == S::timedOut || status == S::busy || status == S::notFound || status == S::error ||
         status == S::ended;
}

constexpr std::size_t index(S status) noexcept { return static_cast<std::size_t>(status); }

// The info line written for each status; none for preparingBufferViews.
constexpr std::string_view logLine(S status) noexcept {
  switch (status) {
    case S::setup:
      return "Setup Call";
    case S::preparingBufferViews:
      return "";
    case S::alerting:
      return "Alerting Call";
    case S::ringing:
      return "Call Ringing";
    case S::mediaPending:
      return "Media Pending";
    case S::inCall:
      return "In Call";
    case S::timedOut:
      return "Call Timed Out";
    case S::busy:
      return "Call Busy";
    case S::notFound:
      return "Not Found";
    case S::error:
      return "Call Error";
    case S::ended:
      return "Ended Call";
  }
  return "";
}

}  // namespace

CallStatusMachine::CallStatusMachine() : logger_(componentLogger("CallStatusMachine")) {}

const std::array<CallStatusMachine::Row, 11>& CallStatusMachine::stateTransitions() noexcept {
  // Built once, at compile time. setup may move to any status, itself included. timedOut, busy and
  // notFound may move only to setup or ended. error cannot reach setup directly. ended may return
  // to setup, and both mediaPending and ended may repeat themselves.
  static constexpr std::array<Row, 11> table = [] {
    std::array<Row, 11> rows{};
    rows[index(S::setup)] = row({S::setup, S::preparingBufferViews, S::alerting, S::ringing, S::mediaPending, S::inCall,
                                 S::timedOut, S::busy, S::notFound, S::error, S::ended});
    // inCall and error: an answered inbound call moves on from here.
    rows[index(S::preparingBufferViews)] =
        row({S::ringing, S::mediaPending, S::inCall, S::notFound, S::ended, S::timedOut, S::busy, S::error});
    rows[index(S::alerting)] = row({S::preparingBufferViews, S::mediaPending, S::ringing, S::inCall, S::ended, S::busy,
                                    S::notFound, S::timedOut, S::error});
    rows[index(S::ringing)] = row({S::mediaPending, S::inCall, S::ended, S::busy, S::notFound, S::timedOut, S::error});
    rows[index(S::mediaPending)] =
        row({S::mediaPending, S::inCall, S::ended, S::busy, S::notFound, S::timedOut, S::error});
    rows[index(S::inCall)] = row({S::alerting, S::mediaPending, S::ended, S::busy, S::notFound, S::timedOut, S::error});
    rows[index(S::timedOut)] = row({S::setup, S::ended});
    rows[index(S::busy)] = row({S::setup, S::ended});
    rows[index(S::notFound)] = row({S::setup, S::ended});
    rows[index(S::error)] = row({S::ended, S::busy, S::notFound, S::timedOut});
    rows[index(S::ended)] = row({S::busy, S::notFound, S::timedOut, S::error, S::ended, S::mediaPending, S::setup});
    return rows;
  }();
  return table;
}

bool CallStatusMachine::canTransition(ZIVClientCallStatus from, ZIVClientCallStatus to) noexcept {
  const std::size_t fromIndex = index(from);
  const std::size_t toIndex = index(to);
  // Raw values outside the 11 rows are refused, which also keeps the shift below 11 bits, inside
  // the 16-bit row.
  if (fromIndex >= stateTransitions().size() || toIndex >= stateTransitions().size()) return false;
  return (stateTransitions()[fromIndex] & (1u << toIndex)) != 0;
}

std::shared_ptr<ZIVClientCall> CallStatusMachine::call() const {
  std::lock_guard lock(mutex_);
  // After holdCallWeakly the strong reference is empty, so the call is reached only while
  // something else still owns it.
  return call_ ? call_ : weakCall_.lock();
}

void CallStatusMachine::setCall(std::shared_ptr<ZIVClientCall> call) {
  std::lock_guard lock(mutex_);
  weakCall_ = call;
  call_ = std::move(call);
}

void CallStatusMachine::holdCallWeakly() {
  std::lock_guard lock(mutex_);
  call_.reset();
}

asio::awaitable<void> CallStatusMachine::transition(ZIVClientCallStatus to) {
  // Keeps the machine alive while the step waits for the actor.
  auto self = shared_from_this();
  co_await onTransportActor(step(to));
}

asio::awaitable<void> CallStatusMachine::step(ZIVClientCallStatus to) {
  auto self = shared_from_this();
  if (!canTransition(state(), to)) co_return;
  state_.store(to, std::memory_order_release);
  // Taken before holdCallWeakly, so this step keeps the call alive through the delegate's
  // notification even when the status is final.
  const std::shared_ptr<ZIVClientCall> call = this->call();
  if (isFinal(to)) holdCallWeakly();
  // Without a call only the state changes: no delegate is told and nothing is logged.
  if (!call) co_return;
  ZIVClientCall::Impl& impl = ZIVClientCall::Impl::of(*call);
  impl.setStatus(to);
  const auto korvelDelegate = impl.korvelDelegate().lock();
  if (korvelDelegate) co_await korvelDelegate->notifyStatusChange(call, to);
  // For ended, listening stops only after the delegate has heard the status; for inCall, it starts
  // only after the log line.
  if (to == S::ended) impl.stopListeningForInterruptions();
  const std::string_view line = logLine(to);
  if (!line.empty()) logger_.info(line);
  if (to == S::inCall) impl.startListeningForInterruptions();
  if (to == S::ended) {
    // Allowed by the table's ended row. The nested step mirrors setup into the call, tells the
    // delegate and logs it; then both references are cleared, so the machine keeps nothing of the
    // finished call.
    co_await step(S::setup);
    setCall(nullptr);
  }
}

}  // namespace KorveliOS
