/*
 * Tests InboundMessage, which holds one inbound text and, for each record type, answers whether it
 * decodes, how many records it holds, each record's type and stage, and hands out decoded records.
 * The parameter table compares decodesAs with a whole-text decodeMessage for each record type. The
 * texts place brackets, commas and escaped quotes inside strings, or are malformed arrays.
 */
#include "protocol/InboundMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/DecodeMessage.h"
#include "protocol/JsonCoding.h"

namespace KorveliOS {
namespace {

// Unlike the helper in the stage tests, this one treats any exception as failure, so errors of
// other types also count.
template <class Record>
bool decodesWhole(const std::string& text) {
  try {
    (void)decodeMessage<Record>(text);
    return true;
  } catch (...) {
    return false;
  }
}

// One decoding must read a text exactly as each stage's own decoding of the whole text did:
// texts whose elements are cut at brackets, commas and quotes inside strings, and broken arrays.
class InboundMessageAgrees : public ::testing::TestWithParam<const char*> {};

TEST_P(InboundMessageAgrees, WithTheWholeTextDecodingOfEachRecordType) {
  const std::string text = GetParam();
  const InboundMessage message(text);
  EXPECT_EQ(message.decodesAs<Gateway>(), decodesWhole<Gateway>(text)) << text;
  EXPECT_EQ(message.decodesAs<Communication>(), decodesWhole<Communication>(text)) << text;
  EXPECT_EQ(message.decodesAs<Aed>(), decodesWhole<Aed>(text)) << text;
  // The record count is checked only when the text decodes, with Gateway's count as the reference.
  if (message.decodesAs<Gateway>()) {
    EXPECT_EQ(message.size(), decodeMessage<Gateway>(text).size()) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InboundMessageAgrees,
    ::testing::Values("[]", " [ ] ", "[ {} , {\"type\":\"PING\"} ]\n", R"([{"type":"PING","content":"a],[b\"}{,"}])",
                      R"([{"type":"END","callId":"x","n":{"a":[1,{"b":"]"}]}}])", R"([{"type":"PING"},])",
                      R"([,{"type":"PING"}])", R"([{"type":"PING"}{}])", R"([{"type":"PING"}])]", R"([{]}])",
                      R"([{"type":"PING","x":[}])", R"([{"type":"PING"}] x)", R"({"type":"PING"})", "[", "",
                      R"([{"type":"PING","pingInterval":1.5}])", R"([{"type":"PING"},7])", R"([{"a":"\"]"}])",
                      R"([{"multipartID":1e400}])", "[{\"type\":\"PING\",\"content\":\"\xff\"}]",
                      R"([{"type":"TOPIC_UPDATE","version":"3"},{"type":"RINGING","callId":"c"}])"));

// PING, RINGING and TOPIC_MESSAGE fall in the session, call and topic stages. The unknown type NEW
// and the record with no type both give no type. take decodes the record at an index as the
// requested type.
TEST(InboundMessage, RoutesEachRecordByTypeAndHandsItOverOnce) {
  InboundMessage message(
      R"([{"type":"PING"},{"type":"RINGING","callId":"c"},{"type":"TOPIC_MESSAGE","topic":"t","message":"m"},{"type":"NEW"},{}])");
  ASSERT_EQ(message.size(), 5U);
  EXPECT_EQ(stageOf(*message.type(0)), InboundStage::session);
  EXPECT_EQ(stageOf(*message.type(1)), InboundStage::call);
  EXPECT_EQ(stageOf(*message.type(2)), InboundStage::topic);
  EXPECT_FALSE(message.type(3));
  EXPECT_FALSE(message.type(4));
  EXPECT_EQ(message.take<Communication>(1).callId, "c");
  // Taken again, the record is decoded afresh from its text.
  EXPECT_EQ(message.take<Communication>(1).callId, "c");
  EXPECT_EQ(message.take<Aed>(2).message, "m");
}

}  // namespace
}  // namespace KorveliOS
