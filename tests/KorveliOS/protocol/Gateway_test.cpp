/*
 * Tests Gateway, the session-level record. A parameter table checks which member types decoding
 * accepts. Further tests check that null reads as absent and that only present fields are encoded.
 * They also check that every field, including the nested Capability, survives a round trip.
 * Finally, each record must get a fresh 36-character id that is never read from or written to
 * JSON.
 */
#include "protocol/Gateway.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "RecordDecoding.h"
#include "protocol/JsonCoding.h"

namespace KorveliOS {
namespace {

class GatewayDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GatewayDecoding, FollowsTheCodingRules) { expectDecodingFollowsTheCase<Gateway>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayDecoding,
    ::testing::Values(
        DecodeCase{"empty", "{}", true},
        DecodeCase{"swiftVersionNumber", R"({"type":"INITIALISATION_SUCCESS","swift-version":3})", true},
        DecodeCase{"swiftVersionString", R"({"type":"INITIALISATION_SUCCESS","swift-version":"3"})", false},
        DecodeCase{"pingIntervalFraction", R"({"type":"PING","pingInterval":1.5})", false},
        DecodeCase{"multipartWhole", R"({"multipartID":2,"finalMultipartID":2.0})", true},
        DecodeCase{"multipartFraction", R"({"multipartID":1.5})", false},
        DecodeCase{"multipartBoolean", R"({"multipartID":true})", false},
        DecodeCase{"typeNumber", R"({"type":4})", false},
        DecodeCase{"transportsHoldNumber", R"({"available-media-transports":["a",1]})", false},
        DecodeCase{"capabilitiesNotObject", R"({"capabilities":"x"})", false},
        DecodeCase{"capabilityBundleString", R"({"capabilities":{"supports-bundle":"true"}})", false},
        DecodeCase{"capabilityEmpty", R"({"capabilities":{}})", true},
        DecodeCase{"unknownAndCaseVariantKeys", R"({"id":5,"Type":7,"swift-Version":"x","other":[1]})", true}),
    decodeCaseName);

TEST(Gateway, DecodesPresentFieldsAndReadsNullAsAbsent) {
  // A null pingInterval or supports-bundle reads as absent, and the differently cased Type is not
  // read into type.
  const auto record = Gateway::fromJson(parsed(
      R"({"type":"INITIALISATION_SUCCESS","swift-version":3,"pingInterval":null,"Type":"x","content":"c",
          "capabilities":{"requires-trickle-ice":true,"client-name":"n","supports-bundle":null}})"));
  EXPECT_EQ(record.type, "INITIALISATION_SUCCESS");
  EXPECT_EQ(record.swiftVersion, 3);
  EXPECT_EQ(record.pingInterval, std::nullopt);
  EXPECT_EQ(record.content, "c");
  EXPECT_EQ(record.multipartID, std::nullopt);
  ASSERT_TRUE(record.capabilities.has_value());
  EXPECT_EQ(record.capabilities->requiresTrickleIce, true);
  EXPECT_EQ(record.capabilities->clientName, "n");
  EXPECT_EQ(record.capabilities->supportsBundle, std::nullopt);
}

TEST(Gateway, EncodesOnlyPresentFields) {
  // Encoding writes present fields only, and an empty Capability still appears as an empty object.
  EXPECT_EQ(Gateway{.type = "PONG"}.encode(), R"({"type":"PONG"})");
  EXPECT_EQ(Gateway{}.encode(), "{}");
  const Gateway multipart{.type = "MULTIPART", .multipartID = 1, .finalMultipartID = 3, .content = "abc"};
  EXPECT_EQ(parsed(multipart.encode()),
            parsed(R"({"type":"MULTIPART","multipartID":1,"finalMultipartID":3,"content":"abc"})"));
  EXPECT_EQ(Gateway{.capabilities = Capability{}}.encode(), R"({"capabilities":{}})");
}

TEST(Gateway, AllFieldsSurviveEncodeAndDecode) {
  // The extreme 64-bit values and an empty transports list check that integers keep their full
  // range and that empty arrays stay present.
  const Gateway original{.type = "T",
                         .swiftVersion = INT64_MIN,
                         .pingInterval = INT64_MAX,
                         .availableMediaTransports = std::vector<std::string>{"A", "B"},
                         .userAgent = "ua",
                         .multipartID = 1,
                         .finalMultipartID = 2,
                         .content = "c",
                         .capabilities = Capability{.requiresTrickleIce = false,
                                                    .availableMediaTransports = std::vector<std::string>{},
                                                    .clientVersion = "v",
                                                    .userAgent = "u",
                                                    .supportsRenegotiation = true,
                                                    .supportsBundle = false,
                                                    .clientName = "n"}};
  const auto text = original.encode();
  const auto decoded = Gateway::fromJson(parsed(text));
  // An exact match of the raw text shows that key order and number formatting are stable.
  EXPECT_EQ(decoded.encode(), text);
  EXPECT_EQ(decoded.swiftVersion, INT64_MIN);
  EXPECT_EQ(decoded.capabilities->availableMediaTransports, std::vector<std::string>{});
}

TEST(Gateway, EveryRecordGetsItsOwnIdThatIsNeverCoded) {
  const Gateway made{.type = "PONG"};
  const auto text = R"({"type":"PONG","id":"fixed"})";
  const auto first = Gateway::fromJson(parsed(text));
  const auto second = Gateway::fromJson(parsed(text));
  // Two decodes of the same text get different ids, and the id member in the JSON is ignored.
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.id, "fixed");
  EXPECT_NE(made.id, first.id);
  EXPECT_EQ(made.id.size(), 36U);
  // The id is left out of the encoding.
  EXPECT_FALSE(parsed(made.encode()).contains("id"));
}

}  // namespace
}  // namespace KorveliOS
