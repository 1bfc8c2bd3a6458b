// The transport module's errors, thrown as platform::CodedError<QORTSRawErrors>.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <platform/Error.h>

namespace QORTransportServices {

enum class QORTSRawErrors : std::uint8_t {
  invalidScheme,             // the URL has no scheme, or one other than ws, wss, http and https
  elgNilError,               // the listening side has no event loop
  alreadyShutdown,           // a group manager that owns its group, after the process's first group shutdown
  groupManagerNilError,      // no group manager, or a group manager without a group
  nilTLSConfig,              // no TLS settings (a client), or no certificate chain and key (a TLS server)
  asyncCompleteWithTaskFail, // bridging between tasks and the event loop failed
  socketIsNil,               // no WebSocket: not connected yet, or already disconnected
  iteratorIsNil,             // the inbound frame iterator is missing
  iteratorDequeMismatch,     // the iterator's frame differs from the frame queue's
  handlerFailed,             // the frame bridge could not be made
  invalidURL,                // the URL string cannot be parsed
  invalidRequest,            // the request target, a header or a cookie cannot be sent as it is
  upgradeRefused,            // the server did not accept the WebSocket upgrade
  connectionTimedOut,        // the connection, TLS handshake or upgrade answer took too long
  alreadyConnected,          // connect on a client that is connecting or has connected
  connectionClosed,          // a send after the connection has closed
  invalidControlFrame,       // a ping or pong with more than 125 bytes
  trustRootsUnreadable,      // the trust-root certificate file cannot be read
};

// The case name.
std::string_view describe(QORTSRawErrors error) noexcept;
// The fixed message.
std::string_view errorMessage(QORTSRawErrors error) noexcept;
// The case whose message equals `message` exactly, if any.
std::optional<QORTSRawErrors> qortsRawErrorFromMessage(std::string_view message) noexcept;

using QORTSError = platform::CodedError<QORTSRawErrors>;

}  // namespace QORTransportServices
