/*
 * Tests Communication, the call record. A parameter table feeds each JSON object to
 * expectDecodingFollowsTheCase, and its boolean says whether decoding must succeed. Further tests
 * check that encoding writes only present fields, and that a fully filled record with two ICE
 * servers survives encode and decode unchanged. The table pins the member types this record
 * expects, and these differ from Gateway's for the same keys.
 */
#include "protocol/Communication.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RecordDecoding.h"
#include "protocol/JsonCoding.h"

namespace KorveliOS {
namespace {

// Each DecodeCase holds a name, one JSON object, and whether it must decode.
class CommunicationDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CommunicationDecoding, FollowsTheCodingRules) { expectDecodingFollowsTheCase<Communication>(GetParam()); }

// Here sdpMLineIndex and swift-version must be text, while provisionalStatus must be a whole
// number, so 180.5 fails. iceServers must be an array of objects whose members have the right
// types; an empty array or an empty server object is accepted. A null callId counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommunicationDecoding,
    ::testing::Values(
        DecodeCase{"sdpMLineIndexNumber", R"({"type":"ICE_CANDIDATE","callId":"c","sdpMLineIndex":0})", false},
        DecodeCase{"sdpMLineIndexText", R"({"type":"ICE_CANDIDATE","callId":"c","sdpMLineIndex":"0"})", true},
        DecodeCase{"swiftVersionText", R"({"type":"INITIALISATION_SUCCESS","swift-version":"3"})", true},
        DecodeCase{"swiftVersionNumber", R"({"type":"INITIALISATION_SUCCESS","swift-version":3})", false},
        DecodeCase{"provisionalStatusWhole", R"({"provisionalStatus":180})", true},
        DecodeCase{"provisionalStatusText", R"({"provisionalStatus":"180"})", false},
        DecodeCase{"provisionalStatusFraction", R"({"provisionalStatus":180.5})", false},
        DecodeCase{"iceServersEmpty", R"({"iceServers":[]})", true},
        DecodeCase{"iceServersObject", R"({"iceServers":{}})", false},
        DecodeCase{"iceServerString", R"({"iceServers":[{},"turn:x"]})", false},
        DecodeCase{"iceServerEmptyObject", R"({"iceServers":[{}]})", true},
        DecodeCase{"iceServerUrlsString", R"({"iceServers":[{"urls":"turn:x"}]})", false},
        DecodeCase{"iceServerCredentialNumber", R"({"iceServers":[{"credential":5}]})", false},
        DecodeCase{"callIdNull", R"({"type":"END","callId":null})", true}),
    decodeCaseName);

TEST(Communication, EncodesOnlyPresentFields) {
  // An empty record encodes as an empty object, with no key for any absent field.
  EXPECT_EQ(parsed(Communication{.type = "END", .callId = "CL-1"}.encode()), parsed(R"({"type":"END","callId":"CL-1"})"));
  EXPECT_EQ(Communication{}.encode(), "{}");
  const Communication provisional{.type = "PROVISIONAL_RESPONSE",
                                  .provisionalCallId = "p",
                                  .provisionalStatus = 181,
                                  .provisionalReason = "Ringing"};
  EXPECT_EQ(parsed(provisional.encode()),
            parsed(R"({"type":"PROVISIONAL_RESPONSE","provisionalCallId":"p","provisionalStatus":181,
                       "provisionalReason":"Ringing"})"));
  // Each server in iceServers encodes only its own present members, so the two servers produce
  // different keys.
  const Communication config{.type = "CALL_CONFIG",
                             .iceServers = std::vector<CallConfig>{CallConfig{.urls = std::vector<std::string>{"u"}},
                                                                   CallConfig{.username = "n"}}};
  EXPECT_EQ(parsed(config.encode()),
            parsed(R"({"type":"CALL_CONFIG","iceServers":[{"urls":["u"]},{"username":"n"}]})"));
}

TEST(Communication, AllFieldsWithTwoServersSurviveEncodeAndDecode) {
  // The values include CRLF, a non-ASCII name with quotes, an empty sdpMid, and a server whose
  // urls list is present but empty, to check that each survives exactly as written.
  const Communication original{
      .type = "CALL_CONFIG",
      .callId = "CL-1",
      .sdp = "v=0\r\n",
      .remoteParty = "party",
      .remoteAddress = "address",
      .displayName = "Zoë \"Z\"",
      .code = "12#",
      .errorType = "BUSY",
      .reasonPhrase = "reason",
      .swiftVersion = "3",
      .candidate = "candidate:1 1 udp 1 10.0.0.1 5000 typ host",
      .sdpMLineIndex = "-1",
      .sdpMid = "",
      .iceServers = std::vector<CallConfig>{CallConfig{.username = "user",
                                                       .credential = "secret",
                                                       .urls = std::vector<std::string>{"turn:a", "turns:b"}},
                                            CallConfig{.urls = std::vector<std::string>{}}},
      .provisionalCallId = "pc",
      .provisionalStatus = 183,
      .provisionalReason = "Session Progress"};
  const auto text = original.encode();
  const auto json = parsed(text);
  // There are seventeen top-level keys, one for each set field.
  EXPECT_EQ(json.size(), 17U);
  const auto decoded = Communication::fromJson(json);
  EXPECT_EQ(decoded.encode(), text);
  ASSERT_TRUE(decoded.iceServers.has_value());
  ASSERT_EQ(decoded.iceServers->size(), 2U);
  EXPECT_EQ((*decoded.iceServers)[0].credential, "secret");
  EXPECT_EQ((*decoded.iceServers)[0].urls, (std::vector<std::string>{"turn:a", "turns:b"}));
  // The second server had no username, and decoding keeps it absent. Its empty urls list stays
  // present.
  EXPECT_EQ((*decoded.iceServers)[1].username, std::nullopt);
  EXPECT_EQ(decoded.displayName, "Zoë \"Z\"");
  // An empty sdpMid stays an empty string instead of becoming absent.
  EXPECT_EQ(decoded.sdpMid, "");
  EXPECT_EQ(decoded.provisionalStatus, 183);
}

}  // namespace
}  // namespace KorveliOS
