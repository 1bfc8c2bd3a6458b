/*
 * Parses DER certificates into reference-counted OpenSSL X509 objects and checks a chain with
 * X509_verify_cert on the trust object's store context. Anchors set beforehand replace the
 * context's trusted stack for that evaluation.
 */
#include <platform/SecTrust.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace platform {

std::optional<SecCertificate> SecCertificate::createWithData(std::span<const unsigned char> der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  // A parse failure or any bytes left after the first certificate rejects the input. X509_free
  // accepts null, and clearing the error queue keeps the failure from leaking into later OpenSSL
  // calls.
  if (certificate == nullptr || cursor != der.data() + der.size()) {
    X509_free(certificate);
    ERR_clear_error();
    return std::nullopt;
  }
  return SecCertificate(std::shared_ptr<X509>(certificate, &X509_free));
}

void SecTrust::setAnchorCertificates(const std::vector<SecCertificate>& anchors) { 
  anchors_ = anchors;
  anchorsSet_ = true;
}

SecTrust::Result SecTrust::evaluate() {
  // sk_X509_free frees only the stack itself. The anchors' X509 objects stay owned by their
  // SecCertificate values in anchors_.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> stack(nullptr, [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (anchorsSet_) {
    stack.reset(sk_X509_new_null());
    for (const auto& anchor : anchors_) sk_X509_push(stack.get(), anchor.native());
    X509_STORE_CTX_set0_trusted_stack(context_, stack.get());
  }
  const bool trusted = X509_verify_cert(context_) == 1;
  Result result{trusted, {}};
  if (!trusted) {
    const int error = X509_STORE_CTX_get_error(context_);
    // A failure that left X509_V_OK recorded still gets a generic message, so an untrusted result
    // always carries text.
    result.error = error == X509_V_OK ? "certificate verification failed" : X509_verify_cert_error_string(error);
  }
  ERR_clear_error();
  return result;
}

}  // namespace platform
