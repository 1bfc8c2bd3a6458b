#include "runtime/Actors.h"

#include <asio/steady_timer.hpp>

namespace KorveliOS {

KorvelTransportActor& KorvelTransportActor::shared() {
  static KorvelTransportActor& actor = [] () -> KorvelTransportActor& {
    static KorvelTransportActor made;
    // The session's sockets run on this executor: its reactor (with the descriptors it keeps for
    // the life of the process) is made with it, not by the first connection.
    asio::steady_timer reactor(made.context());
    return made;
  }();
  return actor;
}

AEDActor& AEDActor::shared() {
  static AEDActor actor;
  return actor;
}

PacketStatisticsActor& PacketStatisticsActor::shared() {
  static PacketStatisticsActor actor;
  return actor;
}

}  // namespace KorveliOS
