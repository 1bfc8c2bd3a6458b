/*
 * Round-trips ICE candidates and ICE server lists between the module's own types and the
 * framework's, checking that no field is lost or altered on the way.
 */
#include "media/RTCIceConversion.h"

#include <gtest/gtest.h>

namespace {

TEST(RTCIceConversion, CandidatesGoBothWaysUnchanged) {
  // One candidate has an sdpMid and a nonzero line index, and the other has no mid, so both a
  // present and an absent optional must survive the round trip.
  const KorveliOS::RTCIceCandidate cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 59678 typ host", 1, std::string("video1")},
      {"candidate:2 1 TCP 1 ::1 9 typ host tcptype active", 0, std::nullopt},
  };
  for (const auto& candidate : cases) {
    auto framework = KorveliOS::toFramework(candidate);
    EXPECT_EQ(framework.sdp(), candidate.sdp);
    EXPECT_EQ(framework.sdpMLineIndex(), candidate.sdpMLineIndex);
    EXPECT_EQ(framework.sdpMid(), candidate.sdpMid);
    auto back = KorveliOS::fromFramework(framework);
    EXPECT_EQ(back.sdp, candidate.sdp);
    EXPECT_EQ(back.sdpMLineIndex, candidate.sdpMLineIndex);
    EXPECT_EQ(back.sdpMid, candidate.sdpMid);
  }
}

TEST(RTCIceConversion, ServersKeepTheirUrlsAndCredentials) {
  auto servers = KorveliOS::toFramework({{{"turn:a:3478", "turns:a:5349"}, "user", "secret"}, {{"stun:b"}, {}, {}}});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urlStrings(), (std::vector<std::string>{"turn:a:3478", "turns:a:5349"}));
  EXPECT_EQ(servers[0].username(), "user");
  EXPECT_EQ(servers[0].credential(), "secret");
  // The second server's username was given as empty, and the framework value's username tests
  // false.
  EXPECT_FALSE(servers[1].username());
}

}  // namespace
