/*
 * Builds NWError values in three domains. Each value carries a numeric code, a reason that also
 * serves as the exception message, and, for WebSocket failures, a close code; debugDescription
 * formats them by domain.
 */
#include <platform/NWError.h>

#include <cerrno>
#include <cstring>

namespace platform {

NWError::NWError(Domain domain, int code, std::string reason, std::optional<std::uint16_t> closeCode)
    : std::runtime_error(reason), domain_(domain), code_(code), reason_(std::move(reason)), closeCode_(closeCode) {}

NWError NWError::posix(int code) { return NWError(Domain::posix, code, std::strerror(code), std::nullopt); }

NWError NWError::posix(const std::error_code& error) {
  // Codes from categories other than system or generic become EIO, but they keep their own
  // message.
  const int code = error.category() == std::system_category() || error.category() == std::generic_category()
                       ? error.value()
                       : EIO;
  return NWError(Domain::posix, code, error.message(), std::nullopt);
}

NWError NWError::dns(const std::error_code& error) {
  return NWError(Domain::dns, error.value(), "DNS failure: " + error.message(), std::nullopt);
}

// Every TLS failure carries the same code; only the reason tells them apart.
NWError NWError::tls(std::string reason) { return NWError(Domain::tls, -9808, "TLS failure: " + reason, std::nullopt); }

// WebSocket failures sit in the posix domain; only the close code sets them apart from other posix
// errors.
NWError NWError::webSocket(int posixCode, std::uint16_t closeCode, std::string reason) {
  return NWError(Domain::posix, posixCode, std::move(reason), closeCode);
}

std::string NWError::debugDescription() const {
  switch (domain_) {
    case Domain::posix: return "POSIXErrorCode(rawValue: " + std::to_string(code_) + "): " + reason_;
    case Domain::dns: return "DNSError(" + std::to_string(code_) + "): " + reason_;
    case Domain::tls: return "TLSError(" + std::to_string(code_) + "): " + reason_;
  }
  return reason_;
}

}  // namespace platform
