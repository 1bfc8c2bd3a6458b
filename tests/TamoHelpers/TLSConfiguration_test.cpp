/*
 * Tests that trustSelfSigned loads each named certificate as a DER resource of the main bundle and
 * fails with the code of the first failing name. SetUp makes a certificate with openssl, converts
 * it to DER, writes a file that is not a certificate, and points the bundle at the directory.
 * TearDown resets the bundle and deletes the directory.
 */
#include <TamoHelpers/TLSConfiguration.h>

#include <gtest/gtest.h>

#include <fstream>

#include <platform/Bundle.h>
#include <platform/SerialExecutor.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using TamoHelpers::TLSConfiguration;
using TamoHelpers::TLSConfigurationError;
using TamoHelpers::TLSConfigurationFailure;

// A bundle directory holding "good.der" (a certificate) and "junk.der" (no certificate).
class TLSConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing a directory.
    directory = std::filesystem::temp_directory_path() / ("tamo-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto pem = (directory / "good.pem").string();
    ASSERT_EQ(testsupport::runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (directory / "key.pem").string(),
                                       "-out", pem, "-days", "2", "-subj", "/CN=localhost"}),
              0);
    // The PEM certificate is converted to DER and saved as good.der, the file the "good" cases
    // load.
    ASSERT_EQ(testsupport::runCommand({"/usr/bin/openssl", "x509", "-in", pem, "-outform", "der", "-out",
                                       (directory / "good.der").string()}),
              0);
    std::ofstream(directory / "junk.der") << "not a certificate";
    platform::Bundle::main().setResourcePath(directory);
  }
  void TearDown() override {
    platform::Bundle::main().reset();
    std::filesystem::remove_all(directory);
  }

  // Returns the failure code, or nullopt on success. On success it first checks that the
  // parameters require at least TLS 1.2 and allow both endpoint reuse and peer to peer.
  std::optional<TLSConfigurationError> failureFor(std::vector<std::string> names) {
    try {
      auto parameters = testsupport::runOn(executor.executor(),
                                           TLSConfiguration::trustSelfSigned(executor.executor(), std::move(names),
                                                                             platform::Logger("tls-test")));
      EXPECT_TRUE(parameters.tlsOptions.has_value());
      EXPECT_EQ(parameters.tlsOptions->minimumTLSProtocolVersion, platform::NWProtocolTLS::tlsProtocolVersion12);
      EXPECT_TRUE(parameters.allowLocalEndpointReuse && parameters.includePeerToPeer);
    } catch (const TLSConfigurationFailure& failure) {
      return failure.code();
    }
    return std::nullopt;
  }

  std::filesystem::path directory;
  platform::SerialExecutor executor{"tls-test"};
};

TEST_F(TLSConfigurationTest, NamesAreLoadedAsDerResourcesOfTheBundleAndAFailingNameFailsTheSetUp) {
  struct Case {
    std::vector<std::string> names;
    std::optional<TLSConfigurationError> failure;
  };
  // No names succeed, and a repeated name is fine. junk before missing gives invalidCertificate,
  // so the first failing name decides. "good.der" is not found, which shows the extension is added
  // to each name.
  for (const auto& c : {Case{{}, std::nullopt}, Case{{"good", "good"}, std::nullopt},
                        Case{{"good", "missing"}, TLSConfigurationError::certificateNotFound},
                        Case{{"junk", "missing"}, TLSConfigurationError::invalidCertificate},
                        Case{{"good.der"}, TLSConfigurationError::certificateNotFound}}) {
    // The trace shows the last name of the case, or "none" for an empty list.
    SCOPED_TRACE(c.names.empty() ? std::string("none") : c.names.back());
    EXPECT_EQ(failureFor(c.names), c.failure);
  }
}

}  // namespace
