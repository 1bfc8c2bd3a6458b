// What tests may look at inside the transport module.
#pragma once

#include <cstddef>
#include <cstdint>

#include <QORTransportServices/QORTransportServices.h>

namespace QORTransportServices {

struct TransportTestAccess {
  // The most decoded frames the client's inbound bridge has held at once.
  static std::size_t inboundPeak(const QORTransportServices& client);
  // Event-loop threads that have not ended, in the whole process.
  static std::size_t liveLoopThreads();
  // The port a server listens on; 0 when it does not listen.
  static std::uint16_t listeningPort(const QORTransportServices& server);
  // Connections a server holds that have not ended.
  static std::size_t listeningConnections(const QORTransportServices& server);
  // Direct-client mode: whether the client has a network-level client and a receiver.
  static bool hasDirectClient(const QORTransportServices& client);
  static bool hasReceiver(const QORTransportServices& client);
  // Direct-client mode: the most frames and payload bytes that have waited for the delegate.
  static std::size_t directQueuePeakFrames(const QORTransportServices& client);
  static std::size_t directQueuePeakBytes(const QORTransportServices& client);
  // Client cores alive (a core outlives its handle while a connection task still runs).
  static std::size_t liveCores();
};

}  // namespace QORTransportServices
