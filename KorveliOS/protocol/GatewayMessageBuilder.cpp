/*
 * Builds the "CAPABILITIES" session record and the two texts it carries. clientVersionString
 * widens the SDK version into a digit text of at least eight characters. userAgent hops to the
 * main actor to read the device's system version and machine identifier there, then comes back.
 * capabilitiesMessage gathers both, awaiting userAgent once for the capability block and once for
 * the record itself.
 */
#include "protocol/GatewayMessageBuilder.h"

#include <utility>
#include <vector>

#include <KorveliOS/Constants.h>
#include <platform/Device.h>
#include <platform/MainActor.h>
#include <platform/Task.h>

namespace KorveliOS {
namespace {

// Meant to run on the main actor only: userAgent reaches it through a hop rather than by a direct
// call.
asio::awaitable<std::string> userAgentOnMainActor() {
  const auto& device = platform::Device::current();
  co_return std::string(clientPlatformName) + " " + device.systemVersion() + " " + device.machineIdentifier();
}

}  // namespace

std::string clientVersionString() { return clientVersionString(Constants::SDK_VERSION_NUMBER); }

std::string clientVersionString(std::string_view version) {
  std::string result;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Only single-character parts are widened: "10.3" gives "10" then "03", joined as "1003" and
    // padded to "10030000".
    if (part.size() == 1) result.push_back('0');
    result.append(part);
    // An empty version or a trailing dot gives an empty last part that adds nothing, so "" pads to
    // "00000000" and "4." to "04000000".
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (result.size() < 8) result.append(8 - result.size(), '0');
  return result;
}

asio::awaitable<std::string> userAgent() {
  co_return co_await platform::hop(platform::MainActor::shared().executor(), userAgentOnMainActor());
}

asio::awaitable<Gateway> GatewayMessageBuilder::capabilitiesMessage() {
  const std::vector<std::string> mediaTransports{"WEBRTC_UDP"};
  std::string version = clientVersionString();
  std::string capabilityUserAgent = co_await userAgent();
  std::string clientName(clientPlatformName);
  std::string recordUserAgent = co_await userAgent();
  co_return Gateway{
      .type = "CAPABILITIES",
      .userAgent = std::move(recordUserAgent),
      .capabilities =
          Capability{
              .requiresTrickleIce = false,
              .availableMediaTransports = mediaTransports,
              .clientVersion = std::move(version),
              .userAgent = std::move(capabilityUserAgent),
              .supportsRenegotiation = true,
              .supportsBundle = true,
              .clientName = std::move(clientName),
          },
  };
}

}  // namespace KorveliOS
