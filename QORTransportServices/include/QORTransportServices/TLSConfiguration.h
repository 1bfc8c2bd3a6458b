// TLS settings of a client connection, or of the listening side (its certificate chain and key).
// A default-constructed record is the client default: TLS 1.2 or later, full verification
// (chain and host name) against the system roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QORTransportServices {

enum class TLSVersion : std::uint8_t { tlsv1, tlsv11, tlsv12, tlsv13 };

enum class CertificateVerification : std::uint8_t {
  // Any server certificate is accepted; every connection made so logs a warning.
  none,
  // Checks the chain; the host name is checked as well (as with full verification).
  noHostnameVerification,
  fullVerification,
};

// Where the anchors of certificate verification come from.
struct TrustRoots {
  enum class Kind : std::uint8_t { systemDefault, file, certificates };

  static TrustRoots systemDefault() { return TrustRoots{Kind::systemDefault, {}, {}}; }
  // The certificates of a PEM file: the only anchors. A file that cannot be read fails the
  // connect; one that holds no certificate trusts nothing.
  static TrustRoots file(std::string path) { return TrustRoots{Kind::file, std::move(path), {}}; }
  // PEM texts of certificates: the only anchors. A text that holds no certificate is left out.
  static TrustRoots certificates(std::vector<std::string> pem) {
    return TrustRoots{Kind::certificates, {}, std::move(pem)};
  }

  Kind kind = Kind::systemDefault;
  std::string path;
  std::vector<std::string> pemCertificates;
  friend bool operator==(const TrustRoots&, const TrustRoots&) = default;
};

struct TLSConfiguration {
  // Versions below TLS 1.2 are raised to TLS 1.2 (and "forcing tlsv1.2" is written to
  // standard output).
  TLSVersion minimumTLSVersion = TLSVersion::tlsv12;
  std::optional<TLSVersion> maximumTLSVersion;
  CertificateVerification certificateVerification = CertificateVerification::fullVerification;
  // No trust roots: the system roots, as with systemDefault, except that a refused
  // certificate is not logged as "Trust failed: " under full verification.
  std::optional<TrustRoots> trustRoots = TrustRoots::systemDefault();
  // Offered through ALPN in this order.
  std::vector<std::string> applicationProtocols;
  // The listening side's own certificate chain (leaf first) and private key, PEM files; a
  // client connection does not use them.
  std::optional<std::string> certificateChainFile;
  std::optional<std::string> privateKeyFile;
  friend bool operator==(const TLSConfiguration&, const TLSConfiguration&) = default;
};

std::string_view describe(TLSVersion version) noexcept;
std::string_view describe(CertificateVerification verification) noexcept;

}  // namespace QORTransportServices
