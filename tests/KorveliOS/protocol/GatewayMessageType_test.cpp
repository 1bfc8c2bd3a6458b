/*
 * Checks GatewayMessageType. There must be 46 cases with all raw strings distinct. Sampled
 * positions tie each value's raw string and integer to its index in allCases. fromRawValue must
 * match raw strings exactly.
 */
#include "protocol/GatewayMessageType.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace KorveliOS {
namespace {

TEST(GatewayMessageType, HasFortySixDistinctTypeStringsInWireOrder) {
  const auto& cases = allCases<GatewayMessageType>();
  ASSERT_EQ(cases.size(), 46U);
  std::set<std::string_view> texts;
  for (auto type : cases) texts.insert(rawValue(type));
  EXPECT_EQ(texts.size(), 46U);

  // Position 20 maps to the lower-case text callId rather than an upper-case type name.
  const std::pair<std::size_t, std::string_view> positions[] = {
      {0, "PING"}, {7, "MULTIPART"}, {8, "ANSWER"}, {12, "END"}, {19, "PROVISIONAL_RESPONSE"},
      {20, "callId"}, {21, "PUBLISH"}, {38, "TOPIC_DELETE_ERROR"}, {45, "SEND_MESSAGE_ERROR"}};
  for (const auto& [index, text] : positions) {
    EXPECT_EQ(rawValue(cases[index]), text) << index;
    EXPECT_EQ(static_cast<std::size_t>(cases[index]), index);
  }
}

TEST(GatewayMessageType, MatchesTypeStringsExactly) {
  EXPECT_EQ(fromRawValue<GatewayMessageType>("PING"), GatewayMessageType::ping);
  EXPECT_EQ(fromRawValue<GatewayMessageType>("callId"), GatewayMessageType::callId);
  // Lookup is sensitive to case and surrounding spaces, and names missing from the enum, including
  // the empty string, give no value.
  for (std::string_view text : {"ping", "Ping", "PING ", " PING", "CALLID", "DTMF", "OK", ""}) {
    EXPECT_EQ(fromRawValue<GatewayMessageType>(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace KorveliOS
