// Stand for the Security framework's certificate (SecCertificate) and trust object (SecTrust),
// over OpenSSL. A trust object is the chain a TLS handshake received, with the handshake's
// checks (anchors, host name, purpose); it is handed to a TLS verification step while the
// handshake runs, and lives only as long as that call.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace platform {

class SecCertificate {
 public:
  // A certificate from its DER bytes; none when they are no certificate.
  static std::optional<SecCertificate> createWithData(std::span<const unsigned char> der);

  X509* native() const noexcept { return certificate_.get(); }

 private:
  explicit SecCertificate(std::shared_ptr<X509> certificate) : certificate_(std::move(certificate)) {}
  std::shared_ptr<X509> certificate_;
};

class SecTrust {
 public:
  struct Result {
    bool trusted = false;
    // Why the chain was refused (empty when it was trusted).
    std::string error;
  };

  explicit SecTrust(X509_STORE_CTX* context) noexcept : context_(context) {}

  // Exactly these certificates become the anchors; the other checks stay.
  void setAnchorCertificates(const std::vector<SecCertificate>& anchors);
  Result evaluate();

 private:
  X509_STORE_CTX* context_;
  std::vector<SecCertificate> anchors_;
  bool anchorsSet_ = false;
};

}  // namespace platform
