// Stands for the WebRTC framework's video codec descriptions, its encoders and the encoder
// factory protocol it asks which codecs to offer and which encoder serves each.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kRTCVideoCodecH264Name = "H264";
inline constexpr const char* kRTCVideoCodecVp8Name = "VP8";
inline constexpr const char* kRTCVideoCodecVp9Name = "VP9";
inline constexpr const char* kRTCVideoCodecAv1Name = "AV1";
// Profile 0x42 with constraint flags 0xe0 (constrained baseline), level 3.1.
inline constexpr const char* kRTCMaxSupportedH264ProfileLevelConstrainedBaseline = "42e01f";
// Profile 0x64 with constraint flags 0x0c (constrained high), level 3.1.
inline constexpr const char* kRTCMaxSupportedH264ProfileLevelConstrainedHigh = "640c1f";

class RTCVideoCodecInfo {
 public:
  explicit RTCVideoCodecInfo(std::string name, std::map<std::string, std::string> parameters = {})
      : name_(std::move(name)), parameters_(std::move(parameters)) {}
  const std::string& name() const noexcept { return name_; }
  const std::map<std::string, std::string>& parameters() const noexcept { return parameters_; }
  bool operator==(const RTCVideoCodecInfo&) const = default;

 private:
  std::string name_;
  std::map<std::string, std::string> parameters_;
};

// An encoder the media engine runs for one codec.
class RTCVideoEncoder {
 public:
  virtual ~RTCVideoEncoder() = default;
  virtual std::string codecName() const = 0;
};

class RTCVideoEncoderH264 final : public RTCVideoEncoder {
 public:
  explicit RTCVideoEncoderH264(RTCVideoCodecInfo codecInfo) : codecInfo_(std::move(codecInfo)) {}
  std::string codecName() const override { return kRTCVideoCodecH264Name; }
  const RTCVideoCodecInfo& codecInfo() const noexcept { return codecInfo_; }

 private:
  RTCVideoCodecInfo codecInfo_;
};

class RTCVideoEncoderVP8 final : public RTCVideoEncoder {
 public:
  static std::shared_ptr<RTCVideoEncoder> vp8Encoder() { return std::make_shared<RTCVideoEncoderVP8>(); }
  std::string codecName() const override { return kRTCVideoCodecVp8Name; }
};

class RTCVideoEncoderVP9 final : public RTCVideoEncoder {
 public:
  static std::shared_ptr<RTCVideoEncoder> vp9Encoder() { return std::make_shared<RTCVideoEncoderVP9>(); }
  // Whether the media engine has a VP9 encoder. Waits for the engine's set-up, which runs on the
  // engine's own thread: a kit executor asks through RTCWhenInitialized instead.
  static bool isSupported();
  std::string codecName() const override { return kRTCVideoCodecVp9Name; }
};

class RTCVideoEncoderAV1 final : public RTCVideoEncoder {
 public:
  static std::shared_ptr<RTCVideoEncoder> av1Encoder() { return std::make_shared<RTCVideoEncoderAV1>(); }
  std::string codecName() const override { return kRTCVideoCodecAv1Name; }
};

// Asked by the media engine, from any thread, for the codecs to offer (in order of preference)
// and for the encoder of a codec.
class RTCVideoEncoderFactory {
 public:
  virtual ~RTCVideoEncoderFactory() = default;
  virtual std::vector<RTCVideoCodecInfo> supportedCodecs() const = 0;
  virtual std::shared_ptr<RTCVideoEncoder> createEncoder(const RTCVideoCodecInfo& info) const = 0;
};

}  // namespace platform
