// The kit's video encoder factory: which video codecs every peer connection offers, in which
// order, with which H.264 parameters, and which encoder serves each codec.
#pragma once

#include <memory>
#include <vector>

#include <platform/webrtc/RTCVideoCodecInfo.h>

namespace KorveliOS {

class QORVideoEncoderFactory final : public platform::RTCVideoEncoderFactory {
 public:
  QORVideoEncoderFactory(bool supportAV1, bool supportH264HighProfile)
      : supportAV1_(supportAV1), supportH264HighProfile_(supportH264HighProfile) {}

  bool supportAV1() const noexcept { return supportAV1_; }
  bool supportH264HighProfile() const noexcept { return supportH264HighProfile_; }

  // H.264 constrained baseline, VP8, H.264 constrained high (when asked for), VP9 (when the
  // engine has it), AV1 (when asked for). Built anew on every call.
  std::vector<platform::RTCVideoCodecInfo> supportedCodecs() const override;
  // The encoder for the codec's name; none for a name the kit does not know.
  std::shared_ptr<platform::RTCVideoEncoder> createEncoder(const platform::RTCVideoCodecInfo& info) const override;

 private:
  const bool supportAV1_;
  const bool supportH264HighProfile_;
};

}  // namespace KorveliOS
