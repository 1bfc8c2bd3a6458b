#include "connection/GraphemeClusters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KorveliOS {
namespace {

// One user-perceived character each, of one or more code points.
const std::string kAcute = "e\u0301";                      // e and a combining acute accent
const std::string kThumb = "\U0001F44D\U0001F3FD";         // a thumb with a skin tone
const std::string kFlag = "\U0001F1EB\U0001F1F7";          // two regional indicators
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // joined by ZWJ

TEST(GraphemeClustersTest, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t characters;
  };
  const std::vector<Case> cases{
      {"", 0},
      {"abc", 3},
      {kAcute, 1},
      {kThumb + kFlag + kFamily, 3},
      {kFlag + kFlag, 2},
      {"\r\n", 1},
      {"[\u0301", 1},
      {"a\xff" "b", 3},  // a byte that is not UTF-8 counts as one character
  };
  for (const auto& each : cases) {
    EXPECT_EQ(graphemes::count(each.text), each.characters) << each.text;
  }
  EXPECT_EQ(graphemes::count("abcdef", 4), 4U);  // stops at the limit
}

TEST(GraphemeClustersTest, SplitsIntoPiecesOfWholeCharacters) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += kFamily;
  text += "xy";  // 7 characters
  const auto pieces = graphemes::split(text, 3);
  ASSERT_EQ(pieces.size(), 3U);
  EXPECT_EQ(pieces[0], kFamily + kFamily + kFamily);
  EXPECT_EQ(pieces[1], kFamily + kFamily + "x");
  EXPECT_EQ(pieces[2], "y");
  EXPECT_TRUE(graphemes::split("", 500).empty());
  EXPECT_EQ(graphemes::split("abc", 3).size(), 1U);
  EXPECT_THROW(graphemes::split("abc", 0), std::invalid_argument);
}

TEST(GraphemeClustersTest, FramesReceivedTextAsAnArray) {
  struct Case {
    std::string received;
    std::string framed;
  };
  const std::vector<Case> cases{
      {R"({"a":1})", R"([{"a":1}])"},
      {"", "[]"},
      {R"([{"a":1}])", R"([{"a":1}])"},
      {R"([{"a":1})", R"([{"a":1})"},        // begins with "[": unchanged
      {R"({"a":1}])", R"({"a":1}])"},        // ends with "]": unchanged
      {R"( [{"a":1}])", R"( [{"a":1}])"},    // the last character decides
      {R"([{"a":1}] )", R"([{"a":1}] )"},    // the first character decides
      {R"( {"a":1} )", R"([ {"a":1} ])"},
      {"[\u0301{}", "[[\u0301{}]"},          // "[" with a combining mark is another character
      {"{}]\u0301", "[{}]\u0301]"},
      {"\u0600]", "[\u0600]]"},              // a prepended mark joins the "]"
      {"[", "["},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(graphemes::framedAsArray(each.received), each.framed) << each.received;
  }
}

}  // namespace
}  // namespace KorveliOS
