// Stands for the network framework's error (NWError): a POSIX error, a DNS failure or a TLS
// failure, with the framework's descriptions. Thrown as an exception and kept as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

class NWError : public std::runtime_error {
 public:
  enum class Domain : std::uint8_t { posix, dns, tls };

  static NWError posix(int code);
  static NWError posix(const std::error_code& error);
  static NWError dns(const std::error_code& error);
  // `reason`: what the TLS library gave as the cause.
  static NWError tls(std::string reason);
  // A WebSocket protocol failure that ended the connection with `closeCode`.
  static NWError webSocket(int posixCode, std::uint16_t closeCode, std::string reason);

  Domain domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  // The WebSocket close code this side sent when the failure ended the connection.
  std::optional<std::uint16_t> closeCode() const noexcept { return closeCode_; }
  // "The operation couldn't be completed. (Network.NWError error 61 - Connection refused)"
  std::string localizedDescription() const { return what(); }
  // "POSIXErrorCode(rawValue: 61): Connection refused"
  std::string debugDescription() const;

  friend bool operator==(const NWError& a, const NWError& b) noexcept {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.closeCode_ == b.closeCode_;
  }

 private:
  NWError(Domain domain, int code, std::string reason, std::optional<std::uint16_t> closeCode);

  Domain domain_;
  int code_;
  std::string reason_;
  std::optional<std::uint16_t> closeCode_;
};

}  // namespace platform
