/*
 * Checks the SDK version at compile time and that the websocket timeout starts at 7 and can be
 * set, restoring 7 for later tests.
 */
#include <KorveliOS/Constants.h>

#include <gtest/gtest.h>

namespace KorveliOS {
namespace {

TEST(Constants, VersionAndConnectionTimeout) {
  static_assert(Constants::SDK_VERSION_NUMBER == "4.2.1");
  EXPECT_FLOAT_EQ(Constants::WEBSOCKET_CONNECTION_TIMEOUT(), 7.0F);
  Constants::setWEBSOCKET_CONNECTION_TIMEOUT(3.5F);
  EXPECT_FLOAT_EQ(Constants::WEBSOCKET_CONNECTION_TIMEOUT(), 3.5F);
  Constants::setWEBSOCKET_CONNECTION_TIMEOUT(7.0F);
}

}  // namespace
}  // namespace KorveliOS
