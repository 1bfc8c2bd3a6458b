/*
 * Checks TopicData, which holds an optional key and value. encode writes only the present fields,
 * decode turns text into a shared pointer or throws std::runtime_error, and CodingKeys give the
 * exact JSON member names.
 */
#include <KorveliOS/TopicData.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace KorveliOS {
namespace {

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

TEST(TopicData, StartsWithBothFieldsAndEncodesOnlyPresentOnes) {
  TopicData data("a", "b");
  EXPECT_EQ(data.key(), "a");
  EXPECT_EQ(data.value(), "b");
  // Compared as parsed JSON so member order does not matter; the one-field texts below are
  // compared exactly.
  EXPECT_EQ(parsed(data.encode()), parsed(R"({"key":"a","value":"b"})"));
  EXPECT_EQ(parsed(data.encode()), parsed(R"({"key":"a","value":"b"})"));  // the lock is free again
  data.setValue(std::nullopt);
  EXPECT_EQ(data.encode(), R"({"key":"a"})");
  data.setKey(std::nullopt);
  EXPECT_EQ(data.encode(), "{}");
}

TEST(TopicData, CopiesAreIndependent) {
  TopicData original("k", "v");
  TopicData copy(original);
  // Changing the copy must leave the original untouched.
  copy.setValue("changed");
  EXPECT_EQ(original.value(), "v");
  original = copy;
  EXPECT_EQ(original.value(), "changed");
}

TEST(TopicData, DecodesByTheCodingRules) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
    std::optional<std::string> value;
  };
  // "Key" does not count as "key", an unknown member is ignored, and a null value reads as absent.
  for (const auto& [text, key, value] : {Case{R"({"key":"k"})", "k", std::nullopt},
                                         Case{R"({"key":"k","value":null})", "k", std::nullopt},
                                         Case{R"({"Key":"k","value":"v","other":1})", std::nullopt, "v"},
                                         Case{"{}", std::nullopt, std::nullopt}}) {
    const auto data = TopicData::decode(text);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->key(), key) << text;
    EXPECT_EQ(data->value(), value) << text;
  }
  // Wrong member types, a non-object top level, truncated text and empty text all throw.
  for (const char* text : {R"({"key":1})", R"({"value":true})", "[]", "\"k\"", "{", ""}) {
    EXPECT_THROW(TopicData::decode(text), std::runtime_error) << text;
  }
}

TEST(TopicData, CodingKeysAreTheExactJsonKeys) {
  EXPECT_EQ(rawValue(TopicData::CodingKeys::key), "key");
  EXPECT_EQ(rawValue(TopicData::CodingKeys::value), "value");
  EXPECT_EQ(fromRawValue<TopicData::CodingKeys>("value"), TopicData::CodingKeys::value);
  // Raw-value lookup is case-sensitive.
  EXPECT_EQ(fromRawValue<TopicData::CodingKeys>("Key"), std::nullopt);
}

}  // namespace
}  // namespace KorveliOS
