#include "calls/SessionDescriptionRewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace KorveliOS {
namespace {

TEST(SessionDescriptionRewrite, HoldMakesEveryDirectionInactive) {
  EXPECT_EQ(sdp::holdRewrite("m=audio 9 X\r\na=sendrecv\r\nm=video 9 X\r\na=recvonly\r\na=sendonly\r\n"),
            "m=audio 9 X\r\na=inactive\r\nm=video 9 X\r\na=inactive\r\na=inactive\r\n");
  // Without a media line nothing changes.
  EXPECT_EQ(sdp::holdRewrite("v=0\r\na=sendrecv\r\n"), "v=0\r\na=sendrecv\r\n");
}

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
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=audio 9 A\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\n"),
            "m=audio 9 A\r\nm=video 0 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\n");
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("M=VIDEO 51234 X\nm=video X\n"), "M=VIDEO 0 X\nm=video 0X\n");
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=audio 9 A\r\n"), "m=audio 9 A\r\n");
  EXPECT_EQ(sdp::ensureZeroPortVideoLine("m=video "), "m=video 0");
}

TEST(SessionDescriptionRewrite, MediaTests) {
  EXPECT_TRUE(sdp::hasAudio("m=0 x"));
  EXPECT_TRUE(sdp::hasVideo("m=1 x"));
  EXPECT_FALSE(sdp::hasVideo("m=audio 9\r\n"));
}

}  // namespace
}  // namespace KorveliOS
