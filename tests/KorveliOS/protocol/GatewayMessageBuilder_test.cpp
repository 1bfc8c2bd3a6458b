/*
 * Tests GatewayMessageBuilder. The capabilities message and userAgent run on the
 * KorvelTransportActor executor through testsupport::runOn, under the WithDevice fixture, which
 * supplies the device values in the expected user agent. clientVersionString turns a dotted
 * version into the padded digits sent as client-version.
 */
#include "protocol/GatewayMessageBuilder.h"

#include <gtest/gtest.h>

#include <string>

#include <platform/Device.h>

#include "runtime/Actors.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

using testsupport::WithDevice;

// The user agent appears twice, at the top level and inside capabilities, and both copies must
// match.
TEST_F(WithDevice, CapabilitiesMessageIsExactlyTheAgreedObject) {
  const auto record =
      testsupport::runOn(KorvelTransportActor::shared().executor(), GatewayMessageBuilder::capabilitiesMessage());
  EXPECT_EQ(parsed(record.encode()), parsed(R"({
      "type": "CAPABILITIES",
      "user-agent": "iOS 16.2 iPhone14,2",
      "capabilities": {
        "requires-trickle-ice": false,
        "available-media-transports": ["WEBRTC_UDP"],
        "client-version": "04020100",
        "user-agent": "iOS 16.2 iPhone14,2",
        "supports-renegotiation": true,
        "supports-bundle": true,
        "client-name": "iOS"
      }})"));
  // The record carries a 36-character id, but the id is not part of the encoded object.
  EXPECT_EQ(record.id.size(), 36U);
}

TEST_F(WithDevice, UserAgentIsThreeWordsFromTheDevice) {
  EXPECT_EQ(testsupport::runOn(KorvelTransportActor::shared().executor(), userAgent()), "iOS 16.2 iPhone14,2");
  // After the device is reset, the exact text is not fixed, so only its shape is checked: it
  // starts with "iOS " and has three words separated by single spaces, with no trailing space.
  platform::Device::current().reset();
  const auto fromSystem = testsupport::runOn(KorvelTransportActor::shared().executor(), userAgent());
  ASSERT_EQ(fromSystem.rfind("iOS ", 0), 0U) << fromSystem;
  EXPECT_EQ(std::count(fromSystem.begin(), fromSystem.end(), ' '), 2) << fromSystem;
  EXPECT_EQ(fromSystem.find("  "), std::string::npos) << fromSystem;
  EXPECT_NE(fromSystem.back(), ' ') << fromSystem;
}

// Each dot-separated part is padded to two digits, and the whole is then padded with zeros to
// eight characters: "4.2" gives 04 and 02, then 0000. An empty part is dropped, as "4..1" shows,
// and a result that already has eight or more characters is not cut, as with "4.2.1.3.5" and
// "123456789".
TEST(ClientVersionString, PadsOneCharacterPartsAndTheWhole) {
  EXPECT_EQ(clientVersionString(), "04020100");
  const std::pair<const char*, const char*> cases[] = {
      {"4.2.1", "04020100"}, {"10.2.1", "10020100"},   {"4.2", "04020000"}, {"4.2.1.3.5", "0402010305"},
      {"4", "04000000"},     {"4..1", "040100" "00"},  {"", "00000000"},    {"123456789", "123456789"}};
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(clientVersionString(version), expected) << version;
  }
}

}  // namespace
}  // namespace KorveliOS
