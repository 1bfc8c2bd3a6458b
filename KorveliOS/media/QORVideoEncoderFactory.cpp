/*
 * Lists the video codecs to offer and builds the encoder for a codec by its name. supportedCodecs
 * assembles the list from the two flags and whether the engine has VP9, giving H.264 entries their
 * parameters through h264. createEncoder dispatches on the name alone and passes the whole codec
 * info only to the H.264 encoder.
 */
#include "QORVideoEncoderFactory.h"

#include <string>

namespace KorveliOS {
namespace {

platform::RTCVideoCodecInfo h264(const char* profileLevelId) {
  // packetization-mode 1 and level-asymmetry-allowed 1 are the same for both H.264 entries; only
  // profile-level-id tells them apart.
  return platform::RTCVideoCodecInfo(platform::kRTCVideoCodecH264Name, {{"profile-level-id", profileLevelId},
                                                                        {"level-asymmetry-allowed", "1"},
                                                                        {"packetization-mode", "1"}});
}

}  // namespace

std::vector<platform::RTCVideoCodecInfo> QORVideoEncoderFactory::supportedCodecs() const {
  std::vector<platform::RTCVideoCodecInfo> codecs;
  codecs.push_back(h264(platform::kRTCMaxSupportedH264ProfileLevelConstrainedBaseline));
  codecs.emplace_back(platform::kRTCVideoCodecVp8Name);
  if (supportH264HighProfile_) codecs.push_back(h264(platform::kRTCMaxSupportedH264ProfileLevelConstrainedHigh));
  if (platform::RTCVideoEncoderVP9::isSupported()) codecs.emplace_back(platform::kRTCVideoCodecVp9Name);
  if (supportAV1_) codecs.emplace_back(platform::kRTCVideoCodecAv1Name);
  return codecs;
}

std::shared_ptr<platform::RTCVideoEncoder> QORVideoEncoderFactory::createEncoder(
    const platform::RTCVideoCodecInfo& info) const {
  const auto& name = info.name();
  if (name == platform::kRTCVideoCodecH264Name) return std::make_shared<platform::RTCVideoEncoderH264>(info);
  if (name == platform::kRTCVideoCodecVp8Name) return platform::RTCVideoEncoderVP8::vp8Encoder();
  if (name == platform::kRTCVideoCodecVp9Name) return platform::RTCVideoEncoderVP9::vp9Encoder();
  if (name == platform::kRTCVideoCodecAv1Name) return platform::RTCVideoEncoderAV1::av1Encoder();
  // Any other name, including an empty one, yields no encoder.
  return nullptr;
}

}  // namespace KorveliOS
