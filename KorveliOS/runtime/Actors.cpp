#include "runtime/Actors.h"

#include <asio/steady_timer.hpp>

namespace KorveliOS {

// The shared actors are process-wide executors (SerialExecutor::forProcess): other threads (the
// media engine's, GStreamer's) post to them until the process ends.

KorvelTransportActor& KorvelTransportActor::shared() {
  static KorvelTransportActor& actor = [] () -> KorvelTransportActor& {
    auto* made = new KorvelTransportActor;
    // The session's sockets run on this executor: its reactor (with the descriptors it keeps for
    // the life of the process) is made with it, not by the first connection.
    asio::steady_timer reactor(made->context());
    forProcess(made);
    return *made;
  }();
  return actor;
}

AEDActor& AEDActor::shared() {
  static auto& actor = static_cast<AEDActor&>(forProcess(new AEDActor));
  return actor;
}

PacketStatisticsActor& PacketStatisticsActor::shared() {
  static auto& actor = static_cast<PacketStatisticsActor&>(forProcess(new PacketStatisticsActor));
  return actor;
}

}  // namespace KorveliOS
