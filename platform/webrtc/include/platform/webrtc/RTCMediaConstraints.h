// Stands for the WebRTC framework's media constraints: mandatory and optional key-value pairs.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kRTCMediaConstraintsValueTrue = "true";
inline constexpr const char* kRTCMediaConstraintsValueFalse = "false";
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveAudio = "OfferToReceiveAudio";
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveVideo = "OfferToReceiveVideo";

class RTCMediaConstraints {
 public:
  using Map = std::map<std::string, std::string>;

  RTCMediaConstraints(Map mandatoryConstraints = {}, Map optionalConstraints = {})
      : mandatory_(std::move(mandatoryConstraints)), optional_(std::move(optionalConstraints)) {}

  const Map& mandatory() const noexcept { return mandatory_; }
  const Map& optional() const noexcept { return optional_; }
  // The value of `key`, mandatory first, then optional.
  std::optional<std::string> value(const std::string& key) const;

 private:
  Map mandatory_;
  Map optional_;
};

}  // namespace platform
