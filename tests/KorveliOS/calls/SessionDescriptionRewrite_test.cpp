/*
 * Tests the free functions in `sdp` that rewrite or inspect session description text: making every
 * direction inactive for hold, appending the image attribute, setting the video port to zero,
 * detecting media and open media lines, and tracking line states across offers and answers.
 * `answeredLines` turns an answer, read against its offer and the previous states, into one
 * LineState per media line, and `keepDeclinedLines` applies such states to a later offer so that
 * lines the far side left off stay off. Each case compares exact strings, so line endings and
 * positions matter.
 */
#include "calls/SessionDescriptionRewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace KorveliOS {
namespace {

TEST(SessionDescriptionRewrite, HoldMakesEveryDirectionInactive) {
  // Every direction attribute after a media line becomes "inactive", whatever it was, including
  // both attributes under the video line.
  EXPECT_EQ(sdp::holdRewrite("m=audio 9 X\r\na=sendrecv\r\nm=video 9 X\r\na=recvonly\r\na=sendonly\r\n"),
            "m=audio 9 X\r\na=inactive\r\nm=video 9 X\r\na=inactive\r\na=inactive\r\n");
  // Without a media line nothing changes.
  EXPECT_EQ(sdp::holdRewrite("v=0\r\na=sendrecv\r\n"), "v=0\r\na=sendrecv\r\n");
}

// The send size follows the chosen resolution (resolutionAuto gives 0×0), while the receive size
// is 640×480 in every case.
TEST(SessionDescriptionRewrite, ImageAttributeIsTheLastLineOfItsOwn) {
  struct Case {
    std::string sdp;
    ZIVVideoCapture resolution;
    std::string expected;
  };
  const Case cases[] = {
      {"m=video 9 X\r\n", ZIVVideoCapture::resolution640x480,
       "m=video 9 X\r\na=imageattr:* send [x=640,y=480] recv [x=640,y=480]\r\n"},
      {"m=video 9 X\r\n", ZIVVideoCapture::resolutionAuto,
       "m=video 9 X\r\na=imageattr:* send [x=0,y=0] recv [x=640,y=480]\r\n"},
      // A text that does not end with CRLF is made to end with it first.
      {"m=video 9 X", ZIVVideoCapture::resolution1280x720,
       "m=video 9 X\r\na=imageattr:* send [x=1280,y=720] recv [x=640,y=480]\r\n"},
      {"m=video 9 X\n", ZIVVideoCapture::resolution352x288,
       "m=video 9 X\r\na=imageattr:* send [x=352,y=288] recv [x=640,y=480]\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sdp::appendImageAttribute(c.sdp, c.resolution), c.expected) << c.sdp;
}

TEST(SessionDescriptionRewrite, ZeroPortKeepsTheRestOfTheVideoLine) {
  // Only the port of the video line changes; the protocol and payload types after it, and every
  // other line, are kept.
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=audio 9 A\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\n"),
            "m=audio 9 A\r\nm=video 0 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\n");
  // The media line is matched without regard to case, and a five-digit port is replaced as a
  // whole.
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("M=VIDEO 51234 X\nm=video X\n"), "M=VIDEO 0 X\nm=video 0X\n");
  // Text without a video line comes back unchanged.
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=audio 9 A\r\n"), "m=audio 9 A\r\n");
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=video "), "m=video 0");
}

TEST(SessionDescriptionRewrite, MediaTests) {
  EXPECT_TRUE(sdp::hasAudio("m=0 x"));
  EXPECT_TRUE(sdp::hasVideo("m=1 x"));
  EXPECT_FALSE(sdp::hasVideo("m=audio 9\r\n"));
}


// Two media lines with the given ports and directions.
std::string twoLines(const char* audioPort, const char* audio, const char* videoPort, const char* video) {
  // Audio is mid 0 and video is mid 1, both in one BUNDLE group; each line gets its own port and
  // direction attribute.
  return std::string("v=0\r\na=group:BUNDLE 0 1\r\nm=audio ") + audioPort + " UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=" +
         audio + "\r\nm=video " + videoPort + " UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=" + video + "\r\n";
}

TEST(SessionDescriptionRewrite, AMediaLineSwitchedOffBringsNoMedium) {
  // Port 0 switches a line off, and a switched-off line counts as no medium even though its
  // direction attribute is present.
  EXPECT_TRUE(sdp::hasOpenMediaLine(twoLines("9", "sendrecv", "0", "recvonly"), "audio"));
  EXPECT_FALSE(sdp::hasOpenMediaLine(twoLines("9", "sendrecv", "0", "recvonly"), "video"));
  // An inactive line with a non-zero port still counts as open; only port 0 closes it.
  EXPECT_TRUE(sdp::hasOpenMediaLine(twoLines("0", "inactive", "9", "inactive"), "video"));
  EXPECT_FALSE(sdp::hasOpenMediaLine("v=0\r\n", "audio"));
}

TEST(SessionDescriptionRewrite, AnswersLeaveLinesOpenSwitchedOffOrDeclined) {
  using L = sdp::LineState;
  struct Case {
    const char* name;
    std::string answer;
    std::string offer;
    sdp::LineStates before;
    sdp::LineStates expected;
  };
  const std::string offer = twoLines("9", "sendrecv", "9", "sendrecv");
  const std::string held = twoLines("9", "inactive", "0", "inactive");
  const Case cases[] = {
      {"both answered", twoLines("9", "sendrecv", "9", "recvonly"), offer, {}, {L::open, L::open}},
      {"video switched off", twoLines("9", "sendrecv", "0", "recvonly"), offer, {}, {L::open, L::rejected}},
      {"audio declined", twoLines("9", "inactive", "9", "sendrecv"), offer, {}, {L::inactive, L::open}},
      // The answer to a hold keeps what the lines were; a line switched off stays so.
      {"hold answered", twoLines("9", "inactive", "0", "inactive"), held, {L::inactive, L::rejected},
       {L::inactive, L::rejected}},
      {"hold answered, nothing declined", twoLines("9", "inactive", "9", "inactive"),
       twoLines("9", "inactive", "9", "inactive"), {}, {L::open, L::open}},
      // A later answer that takes a medium again opens its line.
      {"reopened", twoLines("9", "sendrecv", "9", "sendrecv"), offer, {L::inactive, L::rejected}, {L::open, L::open}},
      // Without an offer only the lines switched off count.
      {"no offer", twoLines("9", "inactive", "0", "sendrecv"), "", {}, {L::open, L::rejected}},
  };
  for (const Case& c : cases) {
    // The result has one state per media line in order: audio first, then video.
    EXPECT_EQ(sdp::answeredLines(c.answer, c.offer, c.before), c.expected) << c.name;
  }
}

TEST(SessionDescriptionRewrite, AnOfferKeepsOffTheLinesTheAnswersLeftOff) {
  using L = sdp::LineState;
  const std::string offer = twoLines("9", "sendrecv", "9", "recvonly");
  // A rejected line gets port 0 and keeps its direction attribute.
  EXPECT_EQ(sdp::keepDeclinedLines(offer, {L::open, L::rejected}), twoLines("9", "sendrecv", "0", "recvonly"));
  // An inactive state rewrites the line's direction to inactive and keeps its port.
  EXPECT_EQ(sdp::keepDeclinedLines(offer, {L::inactive, L::open}), twoLines("9", "inactive", "9", "recvonly"));
  // With no states the offer is returned unchanged.
  EXPECT_EQ(sdp::keepDeclinedLines(offer, {}), offer);
  // Lines without CR keep their ends.
  EXPECT_EQ(sdp::keepDeclinedLines("m=video 51234 X\na=sendonly\n", {L::rejected}), "m=video 0 X\na=sendonly\n");
}

}  // namespace
}  // namespace KorveliOS
