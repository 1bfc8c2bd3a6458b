// Stands for the WebRTC framework's peer-connection configuration.
#pragma once

#include <string>
#include <vector>

#include <platform/webrtc/RTCIceServer.h>

namespace platform {

enum class RTCSdpSemantics { planB = 0, unifiedPlan = 1 };
enum class RTCContinualGatheringPolicy { gatherOnce = 0, gatherContinually = 1 };
enum class RTCBundlePolicy { balanced = 0, maxCompat = 1, maxBundle = 2 };
enum class RTCRtcpMuxPolicy { negotiate = 0, require = 1 };
enum class RTCTcpCandidatePolicy { enabled = 0, disabled = 1 };

// What the media engine (GStreamer's webrtcbin and its ICE agent) makes of each setting is
// said at the setting; the constraints of a connection's creation are read for "googIPv6" only
// ("false" leaves IPv6 candidates out; "DtlsSrtpKeyAgreement" is not read: media is always
// keyed by DTLS).
class RTCConfiguration {
 public:
  // One STUN server is used, the first STUN URL's; every TURN server is used. The URLs not used
  // are logged.
  const std::vector<RTCIceServer>& iceServers() const noexcept { return iceServers_; }
  void setIceServers(std::vector<RTCIceServer> servers) { iceServers_ = std::move(servers); }
  // Not read: the engine knows unified plan only (one media line per transceiver).
  RTCSdpSemantics sdpSemantics() const noexcept { return sdpSemantics_; }
  void setSdpSemantics(RTCSdpSemantics value) noexcept { sdpSemantics_ = value; }
  // Not read: the engine gathers once, when the local description is set, also when gathering
  // continually is asked.
  RTCContinualGatheringPolicy continualGatheringPolicy() const noexcept { return continualGatheringPolicy_; }
  void setContinualGatheringPolicy(RTCContinualGatheringPolicy value) noexcept { continualGatheringPolicy_ = value; }
  // True: no IPv6 candidates on the addresses of Wi-Fi interfaces.
  bool disableIPV6OnWiFi() const noexcept { return disableIPV6OnWiFi_; }
  void setDisableIPV6OnWiFi(bool value) noexcept { disableIPV6OnWiFi_ = value; }
  // Bundling of the media lines on one transport. The media engine bundles the way that keeps a
  // real port on every media line ("max-compat"), whatever is asked: it has no "balanced".
  RTCBundlePolicy bundlePolicy() const noexcept { return bundlePolicy_; }
  void setBundlePolicy(RTCBundlePolicy value) noexcept { bundlePolicy_ = value; }
  // The engine always requires RTCP multiplexing ("a=rtcp-mux" and "a=rtcp-mux-only" on every
  // media line), whatever is asked: it cannot negotiate it.
  RTCRtcpMuxPolicy rtcpMuxPolicy() const noexcept { return rtcpMuxPolicy_; }
  void setRtcpMuxPolicy(RTCRtcpMuxPolicy value) noexcept { rtcpMuxPolicy_ = value; }
  // Enabled: TCP candidates (active and passive) beside the UDP ones.
  RTCTcpCandidatePolicy tcpCandidatePolicy() const noexcept { return tcpCandidatePolicy_; }
  void setTcpCandidatePolicy(RTCTcpCandidatePolicy value) noexcept { tcpCandidatePolicy_ = value; }

  // The local addresses ICE gathers on (texts such as "127.0.0.1"). Empty: every address of the
  // host except loopback ones. A host that has only loopback needs them named here.
  const std::vector<std::string>& localAddresses() const noexcept { return localAddresses_; }
  void setLocalAddresses(std::vector<std::string> addresses) { localAddresses_ = std::move(addresses); }

 private:
  std::vector<RTCIceServer> iceServers_;
  RTCSdpSemantics sdpSemantics_ = RTCSdpSemantics::unifiedPlan;
  RTCContinualGatheringPolicy continualGatheringPolicy_ = RTCContinualGatheringPolicy::gatherOnce;
  bool disableIPV6OnWiFi_ = false;
  RTCBundlePolicy bundlePolicy_ = RTCBundlePolicy::balanced;
  RTCRtcpMuxPolicy rtcpMuxPolicy_ = RTCRtcpMuxPolicy::require;
  RTCTcpCandidatePolicy tcpCandidatePolicy_ = RTCTcpCandidatePolicy::enabled;
  std::vector<std::string> localAddresses_;
};

}  // namespace platform
