/*
 * Tests for makeClientContext, which turns a TLSConfiguration into a client TLS context whose
 * OpenSSL settings are then read back directly. They check that protocol versions below TLS 1.2
 * are raised to 1.2 with a line printed to stdout for each raised bound. They check that the
 * verify mode and logsTrustFailure follow the verification setting and trust roots. They also
 * check that trust-root entries that do not parse as certificates leave the store empty without an
 * error.
 */
#include "TLSOptions.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

namespace {

using namespace QORTransportServices;
using namespace QORTransportServices::detail;

// Both the tlsv1 minimum and the tlsv11 maximum are raised, giving one "forcing tlsv1.2" line
// each. A TLS 1.3 minimum with no maximum is kept as it is and prints nothing.
TEST(TLSOptions, VersionsBelowTls12AreRaisedAndSaidSo) {
  TLSConfiguration configuration;
  configuration.minimumTLSVersion = TLSVersion::tlsv1;
  configuration.maximumTLSVersion = TLSVersion::tlsv11;
  testing::internal::CaptureStdout();
  auto context = makeClientContext(configuration);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "forcing tlsv1.2\nforcing tlsv1.2\n");
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context.native_handle()), TLS1_2_VERSION);

  configuration.minimumTLSVersion = TLSVersion::tlsv13;
  configuration.maximumTLSVersion.reset();
  testing::internal::CaptureStdout();
  auto modern = makeClientContext(configuration);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(SSL_CTX_get_min_proto_version(modern.native_handle()), TLS1_3_VERSION);
}

// Both full verification and chain-only verification set SSL_VERIFY_PEER. logsTrustFailure is true
// only when verification is on and trust roots are set, as the four cases show.
TEST(TLSOptions, VerificationFollowsTheSettings) {
  struct Case {
    const char* name;
    CertificateVerification verification;
    std::optional<TrustRoots> roots;
    int mode;
    bool logsTrustFailure;
  };
  const std::vector<Case> cases{
      {"full, system roots", CertificateVerification::fullVerification, TrustRoots::systemDefault(), SSL_VERIFY_PEER, true},
      {"full, no roots", CertificateVerification::fullVerification, std::nullopt, SSL_VERIFY_PEER, false},
      {"chain only, system roots", CertificateVerification::noHostnameVerification, TrustRoots::systemDefault(),
       SSL_VERIFY_PEER, true},
      {"none", CertificateVerification::none, TrustRoots::systemDefault(), SSL_VERIFY_NONE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfiguration configuration;
    configuration.certificateVerification = c.verification;
    configuration.trustRoots = c.roots;
    auto context = makeClientContext(configuration);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()), c.mode);
    EXPECT_EQ(logsTrustFailure(configuration), c.logsTrustFailure);
  }
}

// A string that is not a certificate is skipped rather than rejected, so the context is still
// built and its store holds 0 objects.
TEST(TLSOptions, TrustRootsThatHoldNoCertificateTrustNothing) {
  TLSConfiguration configuration;
  configuration.trustRoots = TrustRoots::certificates({"not a certificate"});
  auto context = makeClientContext(configuration);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 0);
}

}  // namespace
