// The TLS parameters of a WebSocket client that trusts servers by the certificates it names:
// TLS 1.2 or later over TCP, the host name checked, and each handshake's chain evaluated
// against exactly the named anchors (DER files of the application bundle), or against the
// system roots when no names are given. Every evaluation is logged: a refusal as
// "Trust failed: <reason>" (critical), then "Validation Result: <true|false>" (info).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <platform/Error.h>
#include <platform/Logger.h>
#include <platform/NWParameters.h>

namespace TamoHelpers {

enum class TLSConfigurationError : std::uint8_t {
  certificateNotFound,  // the bundle has no "der" resource of that name
  invalidCertificate,   // the file's bytes are no DER certificate
};

std::string_view describe(TLSConfigurationError error) noexcept;
std::string_view errorMessage(TLSConfigurationError error) noexcept;

using TLSConfigurationFailure = platform::CodedError<TLSConfigurationError>;

class TLSConfiguration {
 public:
  TLSConfiguration() = delete;

  // `queue`: where the verification step runs (the connection's queue). `certificates`: names
  // of "der" resources of platform::Bundle::main(), in order; none: the system roots. Throws
  // TLSConfigurationFailure for a missing resource or bytes that are no certificate, and
  // std::system_error when a file cannot be read; names after a failing one are not read.
  static asio::awaitable<platform::NWParameters> trustSelfSigned(asio::any_io_executor queue,
                                                                 std::optional<std::vector<std::string>> certificates,
                                                                 platform::Logger logger);
};

}  // namespace TamoHelpers
