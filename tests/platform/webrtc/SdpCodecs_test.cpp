/*
 * Tests the SDP rewriting that puts the factory's video codecs on an offer's video line, the
 * H264/VP8 format matching behind it, and the refusing of lines. Each test builds SDP text, passes
 * it through withVideoCodecs, sameVideoCodec or withRefusedLines, and checks the text that comes
 * back. In the flag vectors, each entry belongs to one m= line in order, so {true, false} leaves
 * the video line alone.
 */
#include "SdpCodecs.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::gst;

// The factory's codecs in the order they are listed. This order gives the expected m= line "102 96
// 98" when each codec keeps its own payload type.
const std::vector<SdpVideoCodec> kFactoryCodecs = {
    {"H264", 102, {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}},
    {"VP8", 96, {}},
    {"VP9", 98, {}},
};

// The m= line of the video section and the section's text.
std::string videoSection(const std::string& sdp) {
  const auto at = sdp.find("m=video");
  // Returns the text from "m=video" up to the next "m=", or to the end when no line follows,
  // because substr clamps the huge npos-based count. Returns an empty string when there is no
  // video line.
  return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find("m=", at + 1) - at);
}

TEST(SdpCodecs, AnOfferListsEveryCodecInOrderKeepingThoseItHas) {
  struct Case {
    const char* name;
    std::string video;     // the video section as webrtcbin wrote it
    std::string mline;     // the m= line written
    std::string expected;  // lines the section then holds
  };
  const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                           "a=rtpmap:111 OPUS/48000/2\r\n";
  // Second case: VP8 already holds 102, so H264 cannot reuse 102 and takes 96, which is free
  // because VP8 is not on it. The line becomes "96 102 98". Third case: the High profile format at
  // 100 does not match the baseline H264, so it stays on the line after the factory's three
  // codecs.
  const std::vector<Case> cases = {
      {"the first codec there: the others follow with its feedback",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\na=mid:1\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 102 96 98",
       "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:98 VP9/90000\r\n"},
      {"a codec there under another payload type keeps it, and a taken payload type is not reused",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 VP8/90000\r\na=mid:1\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 102 98",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"},
      {"a High profile format is not the baseline one; it follows the listed codecs",
       "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=rtpmap:100 H264/90000\r\n"
       "a=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 102 96 98 100", "a=rtpmap:102 H264/90000\r\n"},
      {"a refused line stays as it is", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n",
       "m=video 0 UDP/TLS/RTP/SAVPF 102", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = withVideoCodecs(head + c.video, {true, true}, kFactoryCodecs);
    // The session head and the audio section must come back byte for byte.
    EXPECT_EQ(written.substr(0, head.size()), head);
    const auto section = videoSection(written);
    // Only the section's first line, without its CRLF, is compared with the expected m= line.
    EXPECT_EQ(section.substr(0, section.find("\r\n")), c.mline);
    // The expected lines must appear as one consecutive run somewhere in the section.
    EXPECT_NE(section.find(c.expected), std::string::npos) << section;
    // Lines not asked for are left alone.
    EXPECT_EQ(withVideoCodecs(head + c.video, {true, false}, kFactoryCodecs), head + c.video);
  }
}

// Names match without regard to case. For H264, the profile part of profile-level-id is compared
// and the level is not: 42e01f and 42e034 match, but 640c1f does not. A missing packetization-mode
// also differs from "1". VP8 ignores its parameters.
TEST(SdpCodecs, H264FormatsAreTheSameCodecByProfileAndPacketization) {
  const SdpVideoCodec baseline{"H264", 102, {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}};
  EXPECT_TRUE(sameVideoCodec(baseline, "h264", {{"profile-level-id", "42E01F"}, {"packetization-mode", "1"}}));
  EXPECT_TRUE(sameVideoCodec(baseline, "H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}));
  EXPECT_FALSE(sameVideoCodec(baseline, "H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}));
  EXPECT_FALSE(sameVideoCodec(baseline, "H264", {{"profile-level-id", "42e01f"}}));
  EXPECT_TRUE(sameVideoCodec({"VP8", 96, {}}, "vp8", {{"max-fr", "30"}}));
  EXPECT_FALSE(sameVideoCodec({"VP8", 96, {}}, "VP9", {}));
}

TEST(SdpCodecs, ARefusedLineHasPortZeroAndLeavesTheBundle) {
  const std::string sdp =
      "v=0\r\na=group:BUNDLE a v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:v\r\na=recvonly\r\n";
  // Refusing the second line sets its port from 9 to 0 and drops its mid "v" from the BUNDLE
  // group. Its other lines stay as they were.
  EXPECT_EQ(withRefusedLines(sdp, {false, true}),
            "v=0\r\na=group:BUNDLE a\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
            "m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:v\r\na=recvonly\r\n");
  EXPECT_EQ(withRefusedLines(sdp, {false, false}), sdp);
}

}  // namespace
