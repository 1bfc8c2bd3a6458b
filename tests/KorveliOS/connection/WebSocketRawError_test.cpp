/*
 * Checks three things about WebSocketRawError. Conversion from raw text succeeds only on an exact
 * match, so a trailing space already fails. Every case round-trips through rawValue. describeError
 * renders the case name and a caughtError's text.
 */
#include "connection/WebSocketRawError.h"

#include <gtest/gtest.h>

#include <platform/Error.h>

namespace KorveliOS {
namespace {

TEST(WebSocketRawErrorTest, ConvertsFromItsRawValueExactly) {
  EXPECT_EQ(fromRawValue<WebSocketRawError>("Your WebSocket scheme is invalid"), WebSocketRawError::invalidWebSocketScheme);
  EXPECT_EQ(fromRawValue<WebSocketRawError>("Your WebSocket scheme is invalid "), std::nullopt);
  for (const auto error : allCases<WebSocketRawError>()) EXPECT_EQ(fromRawValue<WebSocketRawError>(rawValue(error)), error);
  EXPECT_EQ(platform::describeError(WebSocketRawErrorException(WebSocketRawError::serializationError)), "serializationError");
  EXPECT_EQ(platform::describeError(WebSocketError::caughtError("gone")), "caughtError(\"gone\")");
}

}  // namespace
}  // namespace KorveliOS
