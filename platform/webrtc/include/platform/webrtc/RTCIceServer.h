// Stands for the WebRTC framework's ICE server: STUN or TURN URLs with the TURN user name and
// credential.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class RTCIceServer {
 public:
  explicit RTCIceServer(std::vector<std::string> urlStrings, std::optional<std::string> username = std::nullopt,
                        std::optional<std::string> credential = std::nullopt)
      : urlStrings_(std::move(urlStrings)), username_(std::move(username)), credential_(std::move(credential)) {}

  const std::vector<std::string>& urlStrings() const noexcept { return urlStrings_; }
  const std::optional<std::string>& username() const noexcept { return username_; }
  const std::optional<std::string>& credential() const noexcept { return credential_; }

 private:
  std::vector<std::string> urlStrings_;
  std::optional<std::string> username_;
  std::optional<std::string> credential_;
};

}  // namespace platform
