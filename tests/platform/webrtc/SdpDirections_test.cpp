#include "SdpDirections.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::gst;

const std::string kTwoLines =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=inactive\r\n";

TEST(SdpDirections, ReadsEachLineAndWritesTheAskedDirectionsBack) {
  auto lines = sdpMediaLines(kTwoLines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].media);
  EXPECT_EQ(lines[0].mid, "0");
  EXPECT_EQ(lines[0].direction, Direction::sendRecv);
  // No attribute: send and receive.
  EXPECT_EQ(lines[1].direction, Direction::sendRecv);
  EXPECT_FALSE(lines[2].media);

  // Replaced in place, added where missing, kept where none is asked; the line ends stay.
  auto rewritten = withSdpDirections(kTwoLines, {Direction::inactive, Direction::recvOnly, std::nullopt});
  auto again = sdpMediaLines(rewritten);
  EXPECT_EQ(again[0].direction, Direction::inactive);
  EXPECT_EQ(again[1].direction, Direction::recvOnly);
  EXPECT_EQ(again[2].direction, Direction::inactive);
  EXPECT_EQ(rewritten.find("a=sendrecv"), std::string::npos);
  EXPECT_EQ(rewritten.find("\n", 0), rewritten.find("\r\n") + 1);
  EXPECT_EQ(withSdpDirections(kTwoLines, {}), kTwoLines);
}

TEST(SdpDirections, AnswersNoMoreThanBothSidesAllow) {
  struct Case {
    Direction asked;
    Direction offered;
    Direction answered;
  };
  for (const auto& c : {Case{Direction::sendRecv, Direction::sendRecv, Direction::sendRecv},
                        Case{Direction::sendRecv, Direction::sendOnly, Direction::recvOnly},
                        Case{Direction::sendRecv, Direction::recvOnly, Direction::sendOnly},
                        Case{Direction::sendRecv, Direction::inactive, Direction::inactive},
                        Case{Direction::sendOnly, Direction::sendRecv, Direction::sendOnly},
                        Case{Direction::recvOnly, Direction::recvOnly, Direction::inactive}}) {
    EXPECT_EQ(intersected(c.asked, reversed(c.offered)), c.answered)
        << sdpName(c.asked) << " to " << sdpName(c.offered);
  }
}

// The local description peers read: each sending line names its own stream and track once (in
// place of generated names), a line that does not send names none, and no format parameter is
// written twice.
TEST(SdpDirections, LocalStreamsAndFormatParametersAsPeersReadThem) {
  const std::string generated =
      "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
      "a=ssrc:11 msid:user1@host webrtctransceiver0\r\na=ssrc:11 cname:user1@host\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1; level-asymmetry-allowed=1;profile-level-id=42e01f\r\n"
      "a=ssrc:22 msid:user1@host webrtctransceiver1\r\na=mid:1\r\na=msid:user1@host webrtctransceiver1\r\n";
  const auto written = withLocalStreams(generated, {SdpStream{"Local", "LocalAudio"}, std::nullopt});
  const std::string expected =
      "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
      "a=ssrc:11 msid:Local LocalAudio\r\na=ssrc:11 cname:user1@host\r\na=mid:0\r\na=msid:Local LocalAudio\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f\r\n"
      "a=mid:1\r\n";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(withLocalStreams(expected, {SdpStream{"Local", "LocalAudio"}, std::nullopt}), expected);
}

// The lines of a bundle take the credentials of its first line, in place of their own or at
// their end; a line outside the bundle keeps its own; candidates of bundled lines go to the
// first line's transport.
TEST(SdpDirections, ABundleSharesTheCredentialsOfItsFirstLine) {
  const std::string offered =
      "v=0\r\ns=-\r\na=group:BUNDLE 1 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pa\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:vvvv\r\na=ice-pwd:pv\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:dddd\r\na=ice-pwd:pd\r\na=mid:3\r\n";
  const std::string expected =
      "v=0\r\ns=-\r\na=group:BUNDLE 1 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:vvvv\r\na=ice-pwd:pv\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:vvvv\r\na=ice-pwd:pv\r\na=mid:1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:dddd\r\na=ice-pwd:pd\r\na=mid:3\r\n";
  EXPECT_EQ(withBundleCredentials(offered), expected);
  EXPECT_EQ(transportLines(offered), (std::vector<int>{1, 1, 2, 3}));
  // Without a bundle nothing changes.
  const std::string unbundled = offered.substr(0, offered.find("a=group")) + offered.substr(offered.find("m=audio"));
  EXPECT_EQ(withBundleCredentials(unbundled), unbundled);
  EXPECT_EQ(transportLines(unbundled), (std::vector<int>{0, 1, 2, 3}));
}

// A received stream's line, as a bundle tells streams apart without a MID: by the remote
// description's "a=ssrc", else by a payload type that one line of the stream's kind in the local
// description lists; never by a guess.
TEST(SdpDirections, AReceivedStreamIsPlacedOnlyWhereTheDescriptionsTell) {
  // Our offer that adds a video line to an audio call, and two that each list one payload type
  // on two lines.
  const std::string offer =
      "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ssrc:11 cname:us\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=mid:1\r\na=ssrc:12 cname:us\r\n";
  const std::string twoVideoLines = offer + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n";
  const std::string secondSwitchedOff = offer + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n";
  // The answer to the audio call before, which names its audio stream; and one that names the
  // new video stream on its line.
  const std::string audioAnswer = "v=0\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ssrc:21 cname:them\r\n";
  const std::string answer = audioAnswer + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=ssrc:22 cname:them\r\n";
  struct Case {
    const char* what;
    const std::string& local;
    const std::string& remote;
    bool video;
    std::uint32_t ssrc;
    int payload;
    std::optional<std::size_t> line;
  };
  const std::string none;
  const Case cases[] = {
      {"the new line's video before the answer, by its payload type", offer, audioAnswer, true, 22, 96, 1},
      {"the audio named by the earlier answer", offer, audioAnswer, false, 21, 111, 0},
      {"the new line's video named by the answer", twoVideoLines, answer, true, 22, 96, 1},
      {"a payload type two lines of its kind list", twoVideoLines, audioAnswer, true, 22, 96, std::nullopt},
      {"a payload type only one of them lists", twoVideoLines, audioAnswer, true, 22, 102, 1},
      {"a line switched off does not count", secondSwitchedOff, audioAnswer, true, 22, 96, 1},
      {"a payload type no line of its kind lists", offer, audioAnswer, true, 22, 111, std::nullopt},
      {"an SSRC the answer names on a line of the other kind", offer, answer, false, 22, 111, std::nullopt},
      {"no description yet", none, none, true, 22, 96, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sdpLineOfStream(c.local, c.remote, c.video, c.ssrc, c.payload), c.line);
  }
}

}  // namespace
