// Two time helpers of the WebSocket client's keep-alive loop (not the polling loop of the
// kit's helper module). Time comes from platform::TimeSource::current().
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include <platform/TimeSource.h>

namespace TamoHelpers {

class RunLoop {
 public:
  using Deadline = platform::TimeSource::time_point;
  // Declared for users of the module; no operation produces it.
  enum class LoopResult { finished, runnning };

  RunLoop() = delete;

  // The moment `seconds` from now (a negative number gives a moment in the past).
  static Deadline timeInterval(double seconds);
  // Answers `canRun`; the deadline does not change the answer.
  static asio::awaitable<bool> execute(Deadline deadline, bool canRun);
};

}  // namespace TamoHelpers
