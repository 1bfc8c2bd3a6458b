/*
 * Builds TLS connection parameters whose handshake check trusts the named DER certificates of the
 * main bundle, or the system roots when none are named. trustSelfSigned loads every anchor before
 * it builds anything, so a missing or unreadable file throws and no parameters are returned. The
 * loaded anchors and the logger are then moved into the verification callback, which runs on the
 * given executor for each handshake. readFile bounds each certificate file and reports an
 * oversized one as invalidCertificate.
 */
#include <TamoHelpers/TLSConfiguration.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <platform/Bundle.h>

namespace TamoHelpers {
namespace {

// Reading stops with invalidCertificate once the total passes 1 MiB, so at most one 4096-byte
// chunk beyond it is ever held.
constexpr std::size_t maxCertificateFileSize = 1024 * 1024;

std::vector<unsigned char> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // When opening fails without setting errno, EIO is reported instead.
  if (!file) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path.string());
  std::vector<unsigned char> bytes;
  char chunk[4096];
  // The gcount test keeps the last short chunk, since read fails at end of file yet still delivers
  // bytes: a 5000-byte file gives 4096, then 904.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    if (bytes.size() > maxCertificateFileSize) throw TLSConfigurationFailure(TLSConfigurationError::invalidCertificate);
  }
  // Only a real read error sets bad; the normal end of file sets eof and fail.
  if (file.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return bytes;
}

std::vector<platform::SecCertificate> loadAnchors(const std::vector<std::string>& names) {
  std::vector<platform::SecCertificate> anchors;
  for (const auto& name : names) {
    const auto path = platform::Bundle::main().pathForResource(name, "der");
    // An empty path means the bundle has no such resource; the names after it are not tried.
    if (path.empty()) throw TLSConfigurationFailure(TLSConfigurationError::certificateNotFound);
    auto certificate = platform::SecCertificate::createWithData(readFile(path));
    if (!certificate) throw TLSConfigurationFailure(TLSConfigurationError::invalidCertificate);
    anchors.push_back(std::move(*certificate));
  }
  return anchors;
}

}  // namespace

std::string_view describe(TLSConfigurationError error) noexcept {
  switch (error) {
    case TLSConfigurationError::certificateNotFound: return "certificateNotFound";
    case TLSConfigurationError::invalidCertificate: return "invalidCertificate";
  }
  return "unknown";
}

std::string_view errorMessage(TLSConfigurationError error) noexcept {
  switch (error) {
    case TLSConfigurationError::certificateNotFound: return "The bundle has no certificate of that name";
    case TLSConfigurationError::invalidCertificate: return "The certificate file holds no DER certificate";
  }
  return "unknown";
}

asio::awaitable<platform::NWParameters> TLSConfiguration::trustSelfSigned(
    asio::any_io_executor queue, std::optional<std::vector<std::string>> certificates, platform::Logger logger) {
  platform::NWProtocolTLS::Options tls;
  std::optional<std::vector<platform::SecCertificate>> anchors;
  // With no list, anchors stay empty and the callback leaves the trust's own roots in place.
  if (certificates) anchors = loadAnchors(*certificates);

  tls.verifyQueue = queue;
  tls.verifyBlock = [anchors = std::move(anchors), logger = std::move(logger)](platform::SecTrust& trust) {
    if (anchors) trust.setAnchorCertificates(*anchors);
    const auto result = trust.evaluate();
    if (!result.trusted) logger.critical("Trust failed: " + result.error);
    logger.info(std::string("Validation Result: ") + (result.trusted ? "true" : "false"));
    return result.trusted;
  };
  tls.minimumTLSProtocolVersion = platform::NWProtocolTLS::tlsProtocolVersion12;

  platform::NWParameters parameters = platform::NWParameters::tls();
  parameters.tlsOptions = std::move(tls);
  parameters.allowLocalEndpointReuse = true;
  parameters.includePeerToPeer = true;
  co_return parameters;
}

}  // namespace TamoHelpers
