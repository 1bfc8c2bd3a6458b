#include <QORHelpers/InterfaceHelpers.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace QORHelpers {
namespace {

TEST(InterfaceHelpersTest, ParseDomainFromIPMovesTheAddressToTheGivenSchemeAndHost) {
  struct Case {
    std::string address;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases{
      {"wss://10.0.0.7:8443/a", "https://gw.example/a"},
      {"wss://10.0.0.7:8443/a/b/c?d=e", "https://gw.example/a/b/c?d=e"},
      {"wss://10.0.0.7:8443/", "https://gw.example/"},
      {"wss://10.0.0.7:8443/a:8443/b", "https://gw.example/a"},    // up to a further ":8443/"
      {"wss://10.0.0.7:8443/a://b", "https://gw.example/a"},       // up to a further "://"
      {"10.0.0.7:8443/a", std::nullopt},                           // no "://"
      {"wss://10.0.0.7:443/a", std::nullopt},                      // no ":8443/"
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parseDomainFromIP(each.address, "https", "gw.example"), each.result) << each.address;
  }
}

}  // namespace
}  // namespace QORHelpers
