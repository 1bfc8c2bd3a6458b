#include "runtime/Actors.h"

namespace KorveliOS {

KorvelTransportActor& KorvelTransportActor::shared() {
  static KorvelTransportActor actor;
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
