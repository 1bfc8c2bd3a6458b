// The builder of the "CAPABILITIES" session record and the texts it carries: the eight-digit
// client version and the kit's user agent.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "protocol/Gateway.h"

namespace KorveliOS {

// The kit's platform name: the first word of the user agent and the capabilities' client name.
inline constexpr std::string_view clientPlatformName = "iOS";

// The kit's version number (Constants::SDK_VERSION_NUMBER) as the client-version text.
std::string clientVersionString();
// `version` split at every "." (empty parts kept); each part of one character gets a leading
// "0", the others stay as they are; joined, then padded with "0" to at least 8 characters and
// never shortened: "4.2.1" gives "04020100", "4.2.1.3.5" gives "0402010305".
std::string clientVersionString(std::string_view version);

// "iOS <system version> <machine identifier>", e.g. "iOS 16.2 iPhone14,2". Read on the main
// actor (platform::MainActor), to which it moves and from which it comes back.
asio::awaitable<std::string> userAgent();

struct GatewayMessageBuilder {
  // The "CAPABILITIES" record: "type", "user-agent" and the capabilities (trickle ICE not
  // required, media transports ["WEBRTC_UDP"], the client version, the user agent, renegotiation
  // and bundle supported, client name "iOS"); every other field absent. Awaits userAgent() twice,
  // once for the capabilities and once for the record.
  static asio::awaitable<Gateway> capabilitiesMessage();
};

}  // namespace KorveliOS
