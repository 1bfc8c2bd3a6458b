/*
 * Checks which video codecs the encoder factory advertises for each setting of its two flags, and
 * which encoder it builds for a given codec info.
 */
#include "media/QORVideoEncoderFactory.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;
using KorveliOS::QORVideoEncoderFactory;

std::vector<std::string> names(const std::vector<RTCVideoCodecInfo>& codecs) {
  std::vector<std::string> result;
  // Each codec becomes its name, plus a colon and its profile-level-id when it has any parameters,
  // so the two H264 profiles differ: "H264:42e01f" against "H264:640c1f".
  for (const auto& codec : codecs) result.push_back(codec.name() + (codec.parameters().empty() ? "" : ":" + codec.parameters().at("profile-level-id")));
  return result;
}

TEST(QORVideoEncoderFactory, OffersBaselineH264ThenVp8ThenTheFlaggedAndSupportedCodecs) {
  // VP9 is expected only where the platform encoder supports it. The empty placeholder is erased
  // from each expectation before the comparison.
  const std::string vp9 = RTCVideoEncoderVP9::isSupported() ? "VP9" : "";
  struct Case {
    bool av1;
    bool high;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, false, {"H264:42e01f", "VP8", vp9}},
      {false, true, {"H264:42e01f", "VP8", "H264:640c1f", vp9}},
      {true, false, {"H264:42e01f", "VP8", vp9, "AV1"}},
  };
  for (const auto& c : cases) {
    auto expected = c.expected;
    std::erase(expected, "");
    EXPECT_EQ(names(QORVideoEncoderFactory(c.av1, c.high).supportedCodecs()), expected) << c.av1 << c.high;
  }
  const std::map<std::string, std::string> baseline{
      {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}};
  EXPECT_EQ(QORVideoEncoderFactory(false, false).supportedCodecs().front().parameters(), baseline);
}

TEST(QORVideoEncoderFactory, ChoosesTheEncoderByNameOnlyAndNoneForAnUnknownName) {
  const QORVideoEncoderFactory factory(false, false);
  const RTCVideoCodecInfo high(kRTCVideoCodecH264Name, {{"profile-level-id", "640c1f"}});
  // Info for the high profile still yields the H264 encoder, which carries that info unchanged.
  // The encoder is chosen by the codec name, not by its profile.
  auto h264 = std::dynamic_pointer_cast<RTCVideoEncoderH264>(factory.createEncoder(high));
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->codecInfo(), high);
  for (const char* name : {kRTCVideoCodecVp8Name, kRTCVideoCodecVp9Name, kRTCVideoCodecAv1Name}) {
    auto encoder = factory.createEncoder(RTCVideoCodecInfo(name));
    ASSERT_TRUE(encoder) << name;
    EXPECT_EQ(encoder->codecName(), name);
  }
  // Names must match exactly, so a lowercase "h264" and a codec that is not offered both give no
  // encoder.
  EXPECT_FALSE(factory.createEncoder(RTCVideoCodecInfo("h264")));
  EXPECT_FALSE(factory.createEncoder(RTCVideoCodecInfo("H265")));
}

}  // namespace
