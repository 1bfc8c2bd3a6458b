/*
 * Tests Aed, the topic record. Each outbound message kind encodes just the fields set on it.
 * decodeMessage reads an array of records, and a nested data object becomes a shared AedData.
 * Wrong member types throw DecodingError. A fully set record encodes, decodes and encodes again to
 * the same text. Most comparisons go through parsed JSON so key order does not matter, but the
 * round trip compares raw text.
 */
#include "protocol/Aed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/DecodeMessage.h"
#include "protocol/JsonCoding.h"

namespace KorveliOS {
namespace {

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// Designated initializers must follow declaration order, which is why message is written before
// type even though the JSON lists it last.
TEST(Aed, OutboundTopicMessagesEncodeOnlyTheirFields) {
  struct Case {
    Aed record;
    const char* json;
  };
  // The last case is a default record, which encodes as an empty object.
  const Case cases[] = {
      {Aed{.type = "SUBSCRIBE", .topic = "t"}, R"({"type":"SUBSCRIBE","topic":"t"})"},
      {Aed{.type = "CREATE_TOPIC", .topic = "t"}, R"({"type":"CREATE_TOPIC","topic":"t"})"},
      {Aed{.type = "CREATE_TOPIC", .topic = "t", .timeout = 60}, R"({"type":"CREATE_TOPIC","topic":"t","timeout":60})"},
      {Aed{.type = "PUBLISH", .topic = "t", .key = "k", .value = "v"},
       R"({"type":"PUBLISH","topic":"t","key":"k","value":"v"})"},
      {Aed{.message = "hi", .type = "SEND_MESSAGE", .topic = "t"}, R"({"type":"SEND_MESSAGE","topic":"t","message":"hi"})"},
      {Aed{}, "{}"},
  };
  for (const auto& [record, json] : cases) {
    EXPECT_EQ(parsed(record.encode()), parsed(json)) << json;
  }
}

// The first record's data object becomes an AedData. The second record has no data, so its aedData
// pointer is null, while version, deleted and the hyphenated original-message key are read into
// their own fields.
TEST(Aed, DecodesATopicDataMessageWithItsSnapshot) {
  const auto records = decodeMessage<Aed>(
      R"([{"type":"TOPIC_DATA","topic":"room","data":{"type":"t","name":"room",
           "data":[{"key":"a","value":"1"},{"key":"b","value":"2"}],"timeout":30}},
          {"type":"TOPIC_UPDATE","topic":"room","key":"a","value":"3","version":7,"deleted":false,
           "original-message":"o","code":"c","body":"b"}])");
  ASSERT_EQ(records.size(), 2U);
  ASSERT_NE(records[0].aedData, nullptr);
  EXPECT_EQ(records[0].aedData->name(), "room");
  EXPECT_EQ(records[0].aedData->timeout(), 30);
  ASSERT_EQ(records[0].aedData->topicData()->size(), 2U);
  EXPECT_EQ(records[0].aedData->topicData()->at(1)->key(), "b");
  EXPECT_EQ(records[1].version, 7);
  EXPECT_EQ(records[1].deleted, false);
  EXPECT_EQ(records[1].originalMessage, "o");
  EXPECT_EQ(records[1].aedData, nullptr);
}

TEST(Aed, WrongTypesFailTheRecord) {
  // Each object has one member of the wrong type: data must be an object whose list values are
  // text, deleted must be a boolean (0 is refused), and version and timeout must be whole numbers.
  for (const char* object : {R"({"version":"3"})", R"({"topic":1})", R"({"data":[]})", R"({"data":"x"})",
                             R"({"data":{"data":[{"value":3}]}})", R"({"deleted":"true"})", R"({"deleted":0})",
                             R"({"timeout":1.5})"}) {
    EXPECT_THROW(Aed::fromJson(parsed(object)), DecodingError) << object;
  }
  // Null members count as absent, so a null data leaves aedData null instead of failing.
  EXPECT_EQ(Aed::fromJson(parsed(R"({"data":null,"version":null})")).aedData, nullptr);
}

TEST(Aed, AllFieldsSurviveEncodeAndDecode) {
  const Aed original{.code = "c",
                     .body = "b",
                     .aedData = std::make_shared<AedData>(
                         "t", "n", AedData::TopicDataList{std::make_shared<TopicData>("k", "v")}, "m", -4),
                     .message = "msg",
                     .version = 9,
                     .originalMessage = "o",
                     .deleted = true,
                     .type = "TOPIC_UPDATE",
                     .topic = "room",
                     .key = "k",
                     .value = "v",
                     .timeout = 12};
  const auto text = original.encode();
  // All twelve members are present, and the nested AedData is encoded as one of them.
  EXPECT_EQ(parsed(text).size(), 12U);
  // Matching the first encoding's raw text also checks that key order is reproduced.
  EXPECT_EQ(Aed::fromJson(parsed(text)).encode(), text);
}

}  // namespace
}  // namespace KorveliOS
