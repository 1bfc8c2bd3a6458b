/*
 * Covers three parts of the SDP helper. The first is whether a call may go ahead, given the media
 * directions and the microphone and camera permissions, together with the lines that decision
 * logs. The second is the permission request and its logging. The third is pulling one SSRC per
 * audio or video section out of SDP text. Permissions are global capture-device settings, so the
 * fixture puts both back after each test.
 */
#include "media/SDPHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/CaptureDevice.h>
#include <platform/LogCapture.h>

namespace KorveliOS {
namespace {

using platform::AuthorizationStatus;
using platform::CaptureDevice;
using platform::MediaType;
using D = ZIVMediaDirection;

// Sets the two permissions for a test and restores them (granted) afterwards.
class Permissions : public ::testing::Test {
 protected:
  void set(AuthorizationStatus microphone, AuthorizationStatus camera) {
    CaptureDevice::setAuthorizationStatus(MediaType::audio, microphone);
    CaptureDevice::setAuthorizationStatus(MediaType::video, camera);
  }
  // Restoring both permissions to authorized keeps one test's denied status from reaching later
  // tests that read the same global setting.
  void TearDown() override { set(AuthorizationStatus::authorized, AuthorizationStatus::authorized); }
  platform::LogCapture capture;
};

TEST_F(Permissions, VerdictAndLinesForEachCase) {
  struct Case {
    D audio, video;
    AuthorizationStatus microphone, camera;
    bool verdict;
    std::vector<std::string> lines;
  };
  // As these cases show, a permission that is not authorized logs "not available" even for a
  // medium that does not send. The call is refused, with a second line, only when that medium
  // sends. After a microphone refusal the camera is not reported.
  const Case cases[] = {
      {D::sendAndReceive,
       D::none,
       AuthorizationStatus::authorized,
       AuthorizationStatus::denied,
       true,
       {"Camera not available"}},
      {D::receiveOnly,
       D::sendOnly,
       AuthorizationStatus::denied,
       AuthorizationStatus::authorized,
       true,
       {"Microphone not available"}},
      {D::sendOnly,
       D::sendOnly,
       AuthorizationStatus::notDetermined,
       AuthorizationStatus::denied,
       false,
       {"Microphone not available", "Microphone not available for audio call"}},
      {D::none,
       D::sendAndReceive,
       AuthorizationStatus::authorized,
       AuthorizationStatus::restricted,
       false,
       {"Camera not available", "Camera not available for video call"}},
      {D::sendAndReceive,
       D::sendAndReceive,
       AuthorizationStatus::authorized,
       AuthorizationStatus::authorized,
       true,
       {}},
  };
  for (const Case& c : cases) {
    set(c.microphone, c.camera);
    // The capture is cleared every round, so only the current case's lines are compared.
    capture.clear();
    EXPECT_EQ(SDPHelper::canCallProceed(c.audio, c.video), c.verdict) << rawValue(c.audio) << rawValue(c.video);
    EXPECT_EQ(capture.messages(" - SDPHelper"), c.lines) << rawValue(c.audio) << rawValue(c.video);
  }
}

TEST_F(Permissions, RequestLogsEachAnswerAudioFirst) {
  set(AuthorizationStatus::notDetermined, AuthorizationStatus::denied);
  // With the microphone undetermined and the camera denied, the expected answers are granted for
  // audio and not granted for video, in that order.
  SDPHelper::requestMicrophoneAndCameraPermission(true, true);
  EXPECT_EQ(capture.messages(" - SDPHelper"), (std::vector<std::string>{"request access for audio granted = true",
                                                                        "request access for video granted = false"}));
  capture.clear();
  // With neither medium asked for, nothing is requested and nothing is logged.
  SDPHelper::requestMicrophoneAndCameraPermission(false, false);
  EXPECT_TRUE(capture.messages(" - SDPHelper").empty());
}

TEST(SDPHelperSSRCs, OneSSRCWithACnamePerSection) {
  struct Case {
    std::string sdp;
    std::vector<std::string> audio, video;
  };
  const Case cases[] = {
      {"v=0\nm=audio 9 X\na=ssrc:1111 cname:abc\nm=video 9 X\na=ssrc:2222 msid:x\na=ssrc:2222 cname:abc\n",
       {"1111"},
       {"2222"}},
      // Sections named by index: 0 is audio, 1 is video; CRLF lines keep their text before " cname:".
      {"v=0\r\nm=0 9 X\r\na=ssrc:5 cname:c\r\nm=1 9 X\r\na=ssrc:6 cname:c\r\n", {"5"}, {"6"}},
      // A retransmission SSRC after the first is not reported; a section without cname gives nothing.
      {"v=0\nm=video 9 X\na=ssrc:7 cname:c\na=ssrc:8 cname:c\nm=audio 9 X\na=ssrc:9 msid:y\n", {}, {"7"}},
      {"v=0\nm=application 9 X\na=ssrc:3 cname:c\n", {}, {}},
      {"v=0\na=ssrc:3 cname:c\n", {}, {}},
  };
  for (const Case& c : cases) {
    // Audio starts with an entry, which shows that parseSSRCs appends to the vectors rather than
    // replacing what they hold.
    std::vector<std::string> audio{"kept"};
    std::vector<std::string> video;
    SDPHelper::parseSSRCs(c.sdp, audio, video);
    std::vector<std::string> expectedAudio{"kept"};
    expectedAudio.insert(expectedAudio.end(), c.audio.begin(), c.audio.end());
    EXPECT_EQ(audio, expectedAudio) << c.sdp;
    EXPECT_EQ(video, c.video) << c.sdp;
  }
}

}  // namespace
}  // namespace KorveliOS
