// Turns a client's TLS settings into the TLS context of its connection, and prepares each
// connection's TLS session (server name, host-name check).
#pragma once

#include <string>

#include <asio/ssl/context.hpp>

#include <platform/Logger.h>

#include <QORTransportServices/TLSConfiguration.h>

typedef struct ssl_st SSL;

namespace QORTransportServices::detail {

// Where the system's trust roots are read from.
inline constexpr const char* systemTrustRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// A TLS client context: TLS 1.2 or later (lower settings are raised, writing "forcing
// tlsv1.2" to standard output), the application protocols, and, unless verification is
// none, peer verification against the configured anchors. Throws trustRootsUnreadable when
// the trust-root file cannot be read.
asio::ssl::context makeClientContext(const TLSConfiguration& configuration);

// The listening side's TLS context: TLS 1.2 or later (as for a client), the certificate chain
// and private key of `configuration`; clients are not asked for certificates. Throws
// std::system_error when the chain or the key cannot be read or do not match, and
// nilTLSConfig when either is not given.
asio::ssl::context makeServerContext(const TLSConfiguration& configuration);

// Another handle on the same TLS context (shared by every connection of a listening side).
asio::ssl::context shareContext(asio::ssl::context& context);

// Sends the server name (for a host name, not an address) and, when verifying, has the
// certificate checked against `host`.
void prepareClientSession(SSL* ssl, const std::string& host, const TLSConfiguration& configuration);

bool verifiesPeer(const TLSConfiguration& configuration) noexcept;

// Whether a refused certificate is logged as "Trust failed: " (every verifying mode except
// full verification without trust roots).
bool logsTrustFailure(const TLSConfiguration& configuration) noexcept;

// The reason the peer's certificate was refused, when it was.
std::string verificationFailure(SSL* ssl);

}  // namespace QORTransportServices::detail
