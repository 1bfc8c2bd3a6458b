/*
 * Tests decodeMessage, which turns a text holding one JSON array into a vector of one record type
 * and throws on failure. A parameter table records, for each text, whether the Gateway,
 * Communication and Aed decodings each succeed. One bad element fails the whole text. Texts that
 * are not a single array, or that hold invalid UTF-8, fail for every type.
 */
#include "protocol/DecodeMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/Aed.h"
#include "protocol/Communication.h"
#include "protocol/Gateway.h"
#include "protocol/JsonCoding.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {
namespace {

// Which of the three record types a text decodes as, stage by stage.
struct StageCase {
  const char* text;
  bool asGateway;
  bool asCommunication;
  bool asAed;
};

class DecodeMessageStages : public ::testing::TestWithParam<StageCase> {};

// Only a clean decode counts as success, and a DecodingError counts as failure. Any other
// exception escapes and fails the test.
template <class Record>
bool decodes(const std::string& text) {
  try {
    (void)decodeMessage<Record>(text);
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

TEST_P(DecodeMessageStages, EachStageDecodesTheWholeTextOrNothing) {
  const auto& param = GetParam();
  EXPECT_EQ(decodes<Gateway>(param.text), param.asGateway) << param.text;
  EXPECT_EQ(decodes<Communication>(param.text), param.asCommunication) << param.text;
  EXPECT_EQ(decodes<Aed>(param.text), param.asAed) << param.text;
}

// An empty array decodes for all three types. The two INITIALISATION_SUCCESS texts differ only in
// swift-version's type: text suits Communication, a number suits Gateway, and Aed accepts both.
// 1e400 is beyond double range, so that text fails even for Aed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeMessageStages,
    ::testing::Values(StageCase{"[]", true, true, true},
                      StageCase{R"([{"type":"PING","pingInterval":1.5}])", false, true, true},
                      StageCase{R"([{"type":"INITIALISATION_SUCCESS","swift-version":"3"}])", false, true, true},
                      StageCase{R"([{"type":"INITIALISATION_SUCCESS","swift-version":3}])", true, false, true},
                      StageCase{R"([{"type":"PING"},{"type":"END","callId":1}])", true, false, true},
                      StageCase{R"([{"type":"TOPIC_UPDATE","version":"3"}])", true, true, false},
                      StageCase{R"([{"type":"PING"},7])", false, false, false},
                      StageCase{R"({"type":"PING"})", false, false, false},
                      StageCase{R"([{"type":"PING"}] x)", false, false, false},
                      StageCase{"", false, false, false},
                      StageCase{"[", false, false, false},
                      StageCase{R"([{"multipartID":1e400}])", false, false, false}));

// Records come back in array order. An empty object gives a record with no type, and unknown
// members are skipped.
TEST(DecodeMessage, KeepsArrayOrder) {
  const auto records = decodeMessage<Communication>(
      R"([{"type":"RINGING","callId":"a"},{},{"type":"END","callId":"b","unknown":{"x":[1]}}])");
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].type, "RINGING");
  EXPECT_EQ(records[1].type, std::nullopt);
  EXPECT_EQ(records[2].callId, "b");
}

// Each text holds bytes that are not valid UTF-8, each in a different way. The failure must be a
// ZIVClientError with code jsonDecoderError. The last check shows that valid multi-byte UTF-8 in a
// string is kept byte for byte.
TEST(DecodeMessage, TextThatIsNotUTF8FailsAsJsonDecoderError) {
  for (const std::string& text : {std::string("[{\"type\":\"\xC3\"}]"), std::string("[\"\xED\xA0\x80\"]"),
                                 std::string("[\"\xC0\xAF\"]"), std::string("\xFF[]")}) {
    try {
      (void)decodeMessage<Gateway>(text);
      ADD_FAILURE() << "decoded";
    } catch (const ZIVClientError& error) {
      EXPECT_EQ(error.code(), ZIVClientErrors::jsonDecoderError);
    }
  }
  EXPECT_EQ(decodeMessage<Gateway>("[{\"content\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\"}]").at(0).content,
            "Zo\xC3\xAB \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace KorveliOS
