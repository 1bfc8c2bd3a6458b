/*
 * Checks that iceCandidateMessage builds an ICE_CANDIDATE record for a given call id. The
 * candidate's sdpMLineIndex is written as decimal text, and an absent sdpMid is written as an
 * empty string.
 */
#include "protocol/CommunicationMessageBuilder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace KorveliOS {
namespace {

TEST(CommunicationMessageBuilder, IceCandidateMessageCarriesTheCandidateAsText) {
  struct Case {
    RTCIceCandidate candidate;
    const char* json;
  };
  // The INT_MIN case shows the index is converted with no clipping, giving "-2147483648".
  const Case cases[] = {
      {{"candidate:1", 0, "0"},
       R"({"type":"ICE_CANDIDATE","callId":"CL-1","candidate":"candidate:1","sdpMLineIndex":"0","sdpMid":"0"})"},
      {{"candidate:2", 1, "video"},
       R"({"type":"ICE_CANDIDATE","callId":"CL-1","candidate":"candidate:2","sdpMLineIndex":"1","sdpMid":"video"})"},
      {{"candidate:3", -1, std::nullopt},
       R"({"type":"ICE_CANDIDATE","callId":"CL-1","candidate":"candidate:3","sdpMLineIndex":"-1","sdpMid":""})"},
      {{"c", INT_MIN, std::nullopt},
       R"({"type":"ICE_CANDIDATE","callId":"CL-1","candidate":"c","sdpMLineIndex":"-2147483648","sdpMid":""})"},
  };
  for (const auto& [candidate, json] : cases) {
    const auto record = CommunicationMessageBuilder::iceCandidateMessage("CL-1", candidate);
    EXPECT_EQ(nlohmann::json::parse(record.encode()), nlohmann::json::parse(json)) << json;
  }
}

}  // namespace
}  // namespace KorveliOS
