/*
 * Checks the JSON coding helpers. A JsonObjectReader pairs a parsed object with a record name used
 * in its error text. Its getters give nullopt for a missing or null key and throw DecodingError on
 * a wrong JSON type. JsonObjectWriter builds an object through chained add calls and is read back
 * with take().
 */
#include "protocol/JsonCoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace KorveliOS {
namespace {

struct IntegerCase {
  const char* member;  // JSON text of the value under "n"
  // The value integer() must return; nullopt together with fails false is the null case, which
  // reads as absent.
  std::optional<std::int64_t> expected;
  bool fails;
};

class IntegerMember : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerMember, AcceptsOnlyWholeNumbersInSigned64BitRange) {
  const auto& param = GetParam();
  // Each case is wrapped as {"n": member}, so "1e2" becomes {"n":1e2}, parses as a double and must
  // still read as the integer 100.
  const auto object = nlohmann::json::parse(std::string(R"({"n":)") + param.member + "}");
  const JsonObjectReader reader(object, "Test");
  if (param.fails) {
    EXPECT_THROW(reader.integer("n"), DecodingError) << param.member;
  } else {
    EXPECT_EQ(reader.integer("n"), param.expected) << param.member;
  }
}

// Whole-valued doubles such as 2.0 and -0.0 are accepted. -2^63 is accepted both as an integer and
// as a double, since it equals INT64_MIN exactly. 2^63 fails in both forms, and
// -9223372036854777856.0, which is INT64_MIN minus 2048, fails as out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerMember,
    ::testing::Values(IntegerCase{"2", 2, false}, IntegerCase{"2.0", 2, false}, IntegerCase{"-0.0", 0, false},
                      IntegerCase{"1e2", 100, false}, IntegerCase{"-7", -7, false},
                      IntegerCase{"9223372036854775807", INT64_MAX, false},
                      IntegerCase{"-9223372036854775808", INT64_MIN, false},
                      IntegerCase{"-9223372036854775808.0", INT64_MIN, false},
                      IntegerCase{"null", std::nullopt, false},
                      IntegerCase{"1.5", std::nullopt, true},
                      IntegerCase{"9223372036854775808", std::nullopt, true},    // 2^63
                      IntegerCase{"9223372036854775808.0", std::nullopt, true},  // 2^63 as a double
                      IntegerCase{"18446744073709551616", std::nullopt, true},
                      IntegerCase{"-9223372036854777856.0", std::nullopt, true},
                      IntegerCase{"1e300", std::nullopt, true}, IntegerCase{"true", std::nullopt, true},
                      IntegerCase{"\"2\"", std::nullopt, true}, IntegerCase{"[2]", std::nullopt, true}));

TEST(JsonObjectReader, MissingAndNullAreAbsentAndKeysMatchExactly) {
  const auto object = nlohmann::json::parse(R"({"a":null,"Type":"x","type ":"y","list":["p","q"]})");
  const JsonObjectReader reader(object, "Test");
  EXPECT_EQ(reader.string("a"), std::nullopt);
  EXPECT_EQ(reader.string("missing"), std::nullopt);
  // Neither "Type" nor "type " answers for "type": keys match without case folding or trimming.
  EXPECT_EQ(reader.string("type"), std::nullopt);
  EXPECT_EQ(reader.strings("list"), (std::vector<std::string>{"p", "q"}));
}

TEST(JsonObjectReader, WrongTypesFailWithTheRecordAndKeyNamed) {
  const auto object =
      nlohmann::json::parse(R"({"s":1,"b":"true","b2":1,"l":["a",1],"l2":"a","l3":["a",null],"o":[],"os":[1]})");
  const JsonObjectReader reader(object, "Test");
  // The callback cannot throw, so each throw from object() or objects() below comes from the
  // reader's own shape check.
  const auto decodeNothing = [](const nlohmann::json&) { return 0; };
  EXPECT_THROW(reader.string("s"), DecodingError);
  EXPECT_THROW(reader.boolean("b"), DecodingError);
  EXPECT_THROW(reader.boolean("b2"), DecodingError);
  EXPECT_THROW(reader.strings("l"), DecodingError);
  EXPECT_THROW(reader.strings("l2"), DecodingError);
  // A null inside a list is rejected, though a null member reads as absent.
  EXPECT_THROW(reader.strings("l3"), DecodingError);
  EXPECT_THROW(reader.object("o", decodeNothing), DecodingError);
  EXPECT_THROW(reader.objects("os", decodeNothing), DecodingError);
  try {
    reader.string("s");
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(), "Test: \"s\" is not a string");
  }
  for (const char* notObject : {"[]", "1", "\"x\"", "null"}) {
    // The constructor itself rejects any top level that is not an object, null included.
    EXPECT_THROW(JsonObjectReader(nlohmann::json::parse(notObject), "Test"), DecodingError) << notObject;
  }
}

TEST(JsonObjectWriter, LeavesAbsentFieldsOutAndKeepsItsOrder) {
  JsonObjectWriter writer;
  writer.add("z", std::optional<std::string>("last"))
      .add("absent", std::optional<std::int64_t>())
      .add("a", std::optional<bool>(false));
  // The empty optional adds nothing, and keys come out in insertion order rather than sorted.
  EXPECT_EQ(writer.take().dump(), R"({"z":"last","a":false})");
}

}  // namespace
}  // namespace KorveliOS
