// The kit's process-wide serial executors. Each is made on first use (thread-safe) and lives
// until the process ends.
#pragma once

#include <platform/SerialExecutor.h>

namespace KorveliOS {

// The one executor of session, protocol handler, gateway transport, phone, call and topic
// state; delegate calls are made from it.
class KorvelTransportActor final : public platform::SerialExecutor {
 public:
  static KorvelTransportActor& shared();

 private:
  KorvelTransportActor() : SerialExecutor("KorvelTransportActor") {}
};

// Exists for completeness; no work is isolated to it.
class AEDActor final : public platform::SerialExecutor {
 public:
  static AEDActor& shared();

 private:
  AEDActor() : SerialExecutor("AEDActor") {}
};

// Runs every call's packet statistics.
class PacketStatisticsActor final : public platform::SerialExecutor {
 public:
  static PacketStatisticsActor& shared();

 private:
  PacketStatisticsActor() : SerialExecutor("PacketStatisticsActor") {}
};

}  // namespace KorveliOS
