// Stand for the network framework's connection parameters: TCP options, TLS options with their
// security options (minimum version, verification step), and the application protocols above
// them (the WebSocket protocol).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <platform/NWProtocolWebSocket.h>
#include <platform/SecTrust.h>

namespace platform {

struct NWProtocolTCP {
  struct Options {
    // Limit for the whole set-up (TCP, TLS, WebSocket upgrade); none: 7 seconds.
    std::optional<std::chrono::nanoseconds> connectionTimeout;
    // Options of the TCP socket, each set with setsockopt when the connection is made (a value
    // left as it is leaves the system's default):
    bool noDelay = false;                    // TCP_NODELAY
    bool noPush = false;                     // TCP_CORK
    bool enableKeepalive = false;            // SO_KEEPALIVE
    std::optional<int> keepaliveIdle;        // seconds before the first probe: TCP_KEEPIDLE
    std::optional<int> keepaliveInterval;    // seconds between probes: TCP_KEEPINTVL
    std::optional<int> keepaliveCount;       // probes before the connection is dropped: TCP_KEEPCNT
    std::optional<int> maximumSegmentSize;   // TCP_MAXSEG
    friend bool operator==(const Options&, const Options&) = default;
  };
};

struct NWProtocolTLS {
  // Protocol versions as on the wire.
  static constexpr std::uint16_t tlsProtocolVersion12 = 0x0303;
  static constexpr std::uint16_t tlsProtocolVersion13 = 0x0304;

  // The verification step: evaluates the handshake's trust object and answers whether the
  // handshake may go on. Called while the handshake runs, on the connection's queue.
  using VerifyBlock = std::function<bool(SecTrust& trust)>;

  struct Options {
    std::uint16_t minimumTLSProtocolVersion = tlsProtocolVersion12;
    VerifyBlock verifyBlock;
    // Where the verification step must run.
    std::optional<asio::any_io_executor> verifyQueue;
  };
};

struct NWParameters {
  // TLS above TCP; with `tls` none, plain TCP.
  static NWParameters tls() { return NWParameters{NWProtocolTLS::Options{}, {}, {}, false, false}; }
  static NWParameters tcp() { return NWParameters{std::nullopt, {}, {}, false, false}; }

  std::optional<NWProtocolTLS::Options> tlsOptions;
  NWProtocolTCP::Options tcpOptions;
  // The application protocols of the default stack, the top one first.
  std::vector<std::shared_ptr<NWProtocolWebSocket::Options>> applicationProtocols;
  bool allowLocalEndpointReuse = false;
  bool includePeerToPeer = false;
};

}  // namespace platform
