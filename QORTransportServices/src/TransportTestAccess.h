// What tests may look at inside the transport module.
#pragma once

#include <cstddef>

#include <QORTransportServices/QORTransportServices.h>

namespace QORTransportServices {

struct TransportTestAccess {
  // The most decoded frames the client's inbound bridge has held at once.
  static std::size_t inboundPeak(const QORTransportServices& client);
  // Event-loop threads that have not ended, in the whole process.
  static std::size_t liveLoopThreads();
  // Client cores alive (a core outlives its handle while a connection task still runs).
  static std::size_t liveCores();
};

}  // namespace QORTransportServices
