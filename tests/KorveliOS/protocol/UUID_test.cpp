/*
 * Makes 200 UUIDs and checks each is 36 upper-case hex digits with dashes at 8, 13, 18 and 23. The
 * version digit at 14 must be 4, the digit at 19 must be 8, 9, A or B, and all 200 must differ.
 */
#include "protocol/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace KorveliOS {
namespace {

TEST(MakeUUID, GivesDistinctVersion4TextsInUpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto uuid = makeUUID();
    ASSERT_EQ(uuid.size(), 36U) << uuid;
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(uuid[k], '-') << uuid;
      } else {
        EXPECT_NE(std::string("0123456789ABCDEF").find(uuid[k]), std::string::npos) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace KorveliOS
