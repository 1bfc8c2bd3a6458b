#include "IceServerUrls.h"

#include <gtest/gtest.h>

namespace {

using platform::RTCIceServer;
using platform::gst::iceServerUrls;
using platform::gst::isCandidateLine;

TEST(IceServerUrls, StunServersBecomeOneWebrtcbinUrl) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> stun;
    std::size_t unused;
  };
  const Case cases[] = {
      {{"stun:stun.example.org:19302"}, "stun://stun.example.org:19302", 0},
      {{"stun:stun.example.org"}, "stun://stun.example.org:3478", 0},
      {{"STUN://[::1]:3478"}, "stun://[::1]:3478", 0},
      // webrtcbin takes one STUN server: the others are reported, not silently dropped.
      {{"stun:a.example.org:1", "stun:b.example.org:2"}, "stun://a.example.org:1", 1},
      {{"stun:bad host:1"}, std::nullopt, 1},
      {{"stun:host:99999"}, std::nullopt, 1},
      {{"http://example.org"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto urls = iceServerUrls({RTCIceServer(c.urls)});
    EXPECT_EQ(urls.stunServer, c.stun) << c.urls.front();
    EXPECT_EQ(urls.unused.size(), c.unused) << c.urls.front();
    EXPECT_TRUE(urls.turnServers.empty());
  }
}

TEST(IceServerUrls, TurnServersCarryEscapedCredentialsThatTheLogNeverSees) {
  auto urls = iceServerUrls({RTCIceServer({"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org"},
                                          "user@corp", "p:ss/w@rd"),
                             RTCIceServer({"turn:no-credentials.example.org"})});
  ASSERT_EQ(urls.turnServers.size(), 2u);
  EXPECT_EQ(urls.turnServers[0], "turn://user%40corp:p%3Ass%2Fw%40rd@turn.example.org:3478");
  EXPECT_EQ(urls.turnServers[1], "turns://user%40corp:p%3Ass%2Fw%40rd@turn.example.org:5349");
  EXPECT_EQ(urls.turnHosts[0], "turn://turn.example.org:3478");
  ASSERT_EQ(urls.unused.size(), 1u);
  for (const auto& text : urls.turnHosts) EXPECT_EQ(text.find("ss"), std::string::npos);
  EXPECT_EQ(urls.unused[0].find("user"), std::string::npos);
}

TEST(IceServerUrls, CandidateLines) {
  const std::pair<const char*, bool> cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 59678 typ host", true},
      {"a=candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", true},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 59678 host", false},
      {"candidate:1 1 UDP priority 127.0.0.1 59678 typ host", false},
      {"candidate:1 1 UDP 1 127.0.0.1 port typ host", false},
      {"not a candidate", false},
      {"", false},
  };
  for (const auto& [line, valid] : cases) EXPECT_EQ(isCandidateLine(line), valid) << line;
}

}  // namespace
