/*
 * Builds the OpenSSL contexts behind asio for both sides. For a client it sets the protocol
 * bounds, the ALPN list and the trust store; for the listening side it sets the certificate chain
 * and the private key. shareContext gives one server context to every accepted connection by
 * raising its reference count. prepareClientSession runs on each client session before its
 * handshake, and verificationFailure reads the result after it.
 */
#include "TLSOptions.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QORTransportServices/QORTSRawErrors.h>


namespace QORTransportServices::detail {
namespace {

// Trust-root files larger than 8 MiB are refused while being read, with trustRootsUnreadable.
constexpr std::size_t maxTrustRootFileSize = 8 * 1024 * 1024;

// Maps the setting to an OpenSSL version constant, raising 1.0 and 1.1 to 1.2. The last return
// covers values outside the enumerators.
int protocolVersion(TLSVersion version) {
  switch (version) {
    case TLSVersion::tlsv1:
    case TLSVersion::tlsv11:
      std::fputs("forcing tlsv1.2\n", stdout);
      std::fflush(stdout);
      return TLS1_2_VERSION;
    case TLSVersion::tlsv12:
      return TLS1_2_VERSION;
    case TLSVersion::tlsv13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// Adds every certificate of a PEM text to the store; returns how many it added.
std::size_t addPemCertificates(X509_STORE* store, const std::string& pem) {
  // The memory BIO reads the string in place.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::size_t added = 0;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    // The store takes its own reference, so the copy read here is freed every time.
    X509_free(certificate);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return added;
}

// The fixed bundle file is tried first. If it cannot be loaded, the error queue is cleared and
// OpenSSL's default paths are used instead.
void loadSystemRoots(SSL_CTX* context) {
  if (SSL_CTX_load_verify_locations(context, systemTrustRootsFile, nullptr) != 1) {
    ERR_clear_error();
    SSL_CTX_set_default_verify_paths(context);
  }
}

}  // namespace

bool verifiesPeer(const TLSConfiguration& configuration) noexcept {
  return configuration.certificateVerification != CertificateVerification::none;
}

// none gives false, fullVerification without trustRoots gives false, and fullVerification with
// trustRoots gives true.
bool logsTrustFailure(const TLSConfiguration& configuration) noexcept {
  if (!verifiesPeer(configuration)) return false;
  return !(configuration.certificateVerification == CertificateVerification::fullVerification &&
           !configuration.trustRoots.has_value());
}

asio::ssl::context makeClientContext(const TLSConfiguration& configuration) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, protocolVersion(configuration.minimumTLSVersion));
  if (configuration.maximumTLSVersion) {
    SSL_CTX_set_max_proto_version(native, protocolVersion(*configuration.maximumTLSVersion));
  }

  // ALPN's wire form puts a length byte before each name: {"h2", "http/1.1"} becomes 2, h2, 8,
  // http/1.1. Empty names and names over 255 bytes are skipped, since their length cannot be
  // carried in that byte.
  if (!configuration.applicationProtocols.empty()) {
    std::string wire;
    for (const auto& name : configuration.applicationProtocols) {
      if (name.empty() || name.size() > 255) continue;
      wire += static_cast<char>(name.size());
      wire += name;
    }
    if (!wire.empty()) {
      SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
  }

  // With verification none, no trust store is loaded at all.
  if (!verifiesPeer(configuration)) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return context;
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  const TrustRoots roots = configuration.trustRoots.value_or(TrustRoots::systemDefault());
  switch (roots.kind) {
    case TrustRoots::Kind::systemDefault:
      loadSystemRoots(native);
      break;
    case TrustRoots::Kind::file: {
      std::ifstream file(roots.path, std::ios::binary);
      if (!file) throw QORTSError(QORTSRawErrors::trustRootsUnreadable);
      std::string pem;
      pem.reserve(4096);
      char chunk[4096];
      // Reads in 4096-byte chunks, including a last partial one. A 10000-byte file is read as
      // 4096, 4096, then a failed read with gcount 1808, which is still appended; the next gcount
      // of 0 ends the loop.
      while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        pem.append(chunk, static_cast<std::size_t>(file.gcount()));
        if (pem.size() > maxTrustRootFileSize) throw QORTSError(QORTSRawErrors::trustRootsUnreadable);
      }
      // bad() tells a read error apart from the normal end of the file.
      if (file.bad()) throw QORTSError(QORTSRawErrors::trustRootsUnreadable);
      addPemCertificates(store, pem);  // none: nothing is trusted
      break;
    }
    case TrustRoots::Kind::certificates:
      // Each string may hold several certificates.
      for (const auto& pem : roots.pemCertificates) addPemCertificates(store, pem);
      break;
  }
  return context;
}

asio::ssl::context makeServerContext(const TLSConfiguration& configuration) {
  if (!configuration.certificateChainFile || !configuration.privateKeyFile) {
    throw QORTSError(QORTSRawErrors::nilTLSConfig);
  }
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, protocolVersion(configuration.minimumTLSVersion));
  if (configuration.maximumTLSVersion) {
    SSL_CTX_set_max_proto_version(native, protocolVersion(*configuration.maximumTLSVersion));
  }
  // asio throws std::system_error when the chain or the key file cannot be read.
  context.use_certificate_chain_file(*configuration.certificateChainFile);
  context.use_private_key_file(*configuration.privateKeyFile, asio::ssl::context::pem);
  // The error queue is cleared so this failure does not surface in a later OpenSSL call.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "the private key does not match the certificate");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  return context;
}

// asio's context built from a native handle takes ownership and frees it when destroyed. The
// up_ref first means each handle releases only its own reference, and the SSL_CTX lives until the
// last one goes.
asio::ssl::context shareContext(asio::ssl::context& context) {
  SSL_CTX_up_ref(context.native_handle());
  return asio::ssl::context(context.native_handle());
}

void prepareClientSession(SSL* ssl, const std::string& host, const TLSConfiguration& configuration) {
  std::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  const bool address = !notAddress;
  // The server-name extension is sent only for a non-empty host name, never for an address
  // literal.
  if (!address && !host.empty()) {
    // OpenSSL spells this call as a macro with a C cast.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    SSL_set_tlsext_host_name(ssl, host.c_str());
#pragma GCC diagnostic pop
  }
  if (!verifiesPeer(configuration)) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Partial wildcards such as w*.example.com are not accepted.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries, and a name against its DNS names.
  if (address) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

std::string verificationFailure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  // An empty string means the check succeeded.
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace QORTransportServices::detail
