/*
 * Tests AedData, a topic snapshot record that is decoded from and encoded to JSON text. Decoding
 * keeps the data list in text order, leaves absent or null members empty, and throws
 * std::runtime_error on any wrong member type. Encoding writes only present fields. The
 * constructor and setTopicData reject null list entries, and CodingKeys map to the exact JSON
 * keys, with topicData read from and written to "data".
 */
#include <KorveliOS/AedData.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace KorveliOS {
namespace {

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// The list keeps the text's order, so b comes before a. The second entry has no value member, so
// its value is absent rather than an empty string. The unknown "other" member is ignored.
TEST(AedData, DecodesTheSnapshotWithItsListInOrder) {
  const auto data = AedData::decode(
      R"({"type":"TOPIC_DATA","name":"room","data":[{"key":"b","value":"2"},{"key":"a"}],"message":"m",
          "timeout":30,"other":null})");
  EXPECT_EQ(data->type(), "TOPIC_DATA");
  EXPECT_EQ(data->name(), "room");
  EXPECT_EQ(data->message(), "m");
  EXPECT_EQ(data->timeout(), 30);
  const auto list = data->topicData();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0]->key(), "b");
  EXPECT_EQ((*list)[0]->value(), "2");
  EXPECT_EQ((*list)[1]->key(), "a");
  EXPECT_EQ((*list)[1]->value(), std::nullopt);
}

TEST(AedData, AbsentMembersStayAbsentAndWrongTypesFail) {
  // A null timeout reads as absent, and with nothing present, encode produces an empty object.
  const auto empty = AedData::decode(R"({"timeout":null})");
  EXPECT_EQ(empty->timeout(), std::nullopt);
  EXPECT_EQ(empty->topicData(), std::nullopt);
  EXPECT_EQ(empty->encode(), "{}");
  // Each text breaks one rule: timeout as text or as a fraction, data as an object, a list value
  // that is a number, a list item that is not an object, name as a boolean, or a top-level array
  // instead of an object.
  for (const char* text : {R"({"timeout":"30"})", R"({"timeout":1.5})", R"({"data":{}})",
                           R"({"data":[{"key":"k","value":3}]})", R"({"data":["k"]})", R"({"name":false})", "[]"}) {
    EXPECT_THROW(AedData::decode(text), std::runtime_error) << text;
  }
}

TEST(AedData, EncodesPresentFieldsUnderTheirKeys) {
  AedData data("TOPIC_DATA", std::nullopt,
               AedData::TopicDataList{std::make_shared<TopicData>("k", "v")}, std::nullopt, 45);
  EXPECT_EQ(parsed(data.encode()),
            parsed(R"({"type":"TOPIC_DATA","data":[{"key":"k","value":"v"}],"timeout":45})"));
  // Clearing timeout drops its key, but an empty list still counts as present and encodes as an
  // empty array.
  data.setTimeout(std::nullopt);
  data.setTopicData(AedData::TopicDataList{});
  EXPECT_EQ(parsed(data.encode()), parsed(R"({"type":"TOPIC_DATA","data":[]})"));
}

TEST(AedData, RefusesNullEntriesInItsList) {
  EXPECT_THROW(AedData(std::nullopt, std::nullopt, AedData::TopicDataList{nullptr}, std::nullopt, std::nullopt),
               std::invalid_argument);
  AedData data(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // A null anywhere in the list fails the whole call, and the list that was absent before stays
  // absent.
  EXPECT_THROW(data.setTopicData(AedData::TopicDataList{std::make_shared<TopicData>("k", "v"), nullptr}),
               std::invalid_argument);
  EXPECT_EQ(data.topicData(), std::nullopt);
}

TEST(AedData, CodingKeysAreTheExactJsonKeys) {
  EXPECT_EQ(rawValue(AedData::CodingKeys::topicData), "data");
  // Lookup goes by JSON key only, so the member name and a key with different case both miss.
  EXPECT_EQ(fromRawValue<AedData::CodingKeys>("data"), AedData::CodingKeys::topicData);
  EXPECT_EQ(fromRawValue<AedData::CodingKeys>("topicData"), std::nullopt);
  EXPECT_EQ(fromRawValue<AedData::CodingKeys>("Timeout"), std::nullopt);
}

}  // namespace
}  // namespace KorveliOS
