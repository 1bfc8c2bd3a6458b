// Stands for the WebRTC framework's peer connection and its delegate.
//
// Every delegate call and every completion runs on the executor given when the connection was
// made, never on a thread of the media engine, and holds the connection weakly. After `close()`
// the delegate hears the closed signaling and ICE connection states and nothing else, and every
// completion still pending is called once, with an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/webrtc/RTCConfiguration.h>
#include <platform/webrtc/RTCIceCandidate.h>
#include <platform/webrtc/RTCLegacyStatsReport.h>
#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCMediaStreamTrack.h>
#include <platform/webrtc/RTCRtpTransceiver.h>
#include <platform/webrtc/RTCSessionDescription.h>

namespace platform {

enum class RTCSignalingState {
  stable = 0,
  haveLocalOffer = 1,
  haveLocalPrAnswer = 2,
  haveRemoteOffer = 3,
  haveRemotePrAnswer = 4,
  closed = 5
};
enum class RTCIceConnectionState {
  newState = 0,
  checking = 1,
  connected = 2,
  completed = 3,
  failed = 4,
  disconnected = 5,
  closed = 6
};
enum class RTCIceGatheringState { newState = 0, gathering = 1, complete = 2 };

class RTCDataChannel;
class RTCPeerConnection;

class RTCPeerConnectionDelegate {
 public:
  virtual ~RTCPeerConnectionDelegate() = default;
  virtual void peerConnectionDidChangeSignalingState(RTCPeerConnection& peerConnection, RTCSignalingState state) = 0;
  virtual void peerConnectionDidAddStream(RTCPeerConnection& peerConnection, std::shared_ptr<RTCMediaStream> stream) = 0;
  virtual void peerConnectionDidRemoveStream(RTCPeerConnection& peerConnection,
                                             std::shared_ptr<RTCMediaStream> stream) = 0;
  virtual void peerConnectionShouldNegotiate(RTCPeerConnection& peerConnection) = 0;
  virtual void peerConnectionDidChangeIceConnectionState(RTCPeerConnection& peerConnection,
                                                         RTCIceConnectionState state) = 0;
  virtual void peerConnectionDidChangeIceGatheringState(RTCPeerConnection& peerConnection,
                                                        RTCIceGatheringState state) = 0;
  virtual void peerConnectionDidGenerateIceCandidate(RTCPeerConnection& peerConnection,
                                                     const RTCIceCandidate& candidate) = 0;
  virtual void peerConnectionDidRemoveIceCandidates(RTCPeerConnection& peerConnection,
                                                    const std::vector<RTCIceCandidate>& candidates) = 0;
  virtual void peerConnectionDidOpenDataChannel(RTCPeerConnection& peerConnection,
                                                std::shared_ptr<RTCDataChannel> dataChannel) = 0;
  // Optional: false means not implemented.
  virtual bool peerConnectionDidStartReceivingOnTransceiver(RTCPeerConnection& /*peerConnection*/,
                                                            std::shared_ptr<RTCRtpTransceiver> /*transceiver*/) {
    return false;
  }
};

class RTCPeerConnection {
 public:
  using SessionDescriptionCompletion =
      std::function<void(std::optional<RTCSessionDescription> description, std::optional<RTCError> error)>;
  using ErrorCompletion = std::function<void(std::optional<RTCError> error)>;
  using StatsCompletion = std::function<void(std::vector<RTCLegacyStatsReport> reports)>;

  virtual ~RTCPeerConnection() = default;

  // Held weakly.
  virtual void setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) = 0;
  virtual std::shared_ptr<RTCPeerConnectionDelegate> delegate() const = 0;

  // Takes new ICE servers; possible until the first description is set (false after that).
  virtual bool setConfiguration(const RTCConfiguration& configuration) = 0;

  virtual void offerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) = 0;
  virtual void answerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) = 0;
  virtual void setLocalDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) = 0;
  virtual void setRemoteDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) = 0;
  // An empty candidate line (the end of the candidates) is accepted and not used; a line that
  // is no candidate fails.
  virtual void addIceCandidateAsync(const RTCIceCandidate& candidate, ErrorCompletion completion) = 0;
  virtual std::optional<RTCSessionDescription> localDescription() const = 0;

  // Makes a transceiver whose sender carries the track; none once closed.
  virtual std::shared_ptr<RTCRtpSender> addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                 const std::vector<std::string>& streamIds) = 0;
  // The sender stops sending: its track goes and its transceiver only receives.
  virtual bool removeTrack(const std::shared_ptr<RTCRtpSender>& sender) = 0;
  virtual std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers() const = 0;

  // One "ssrc" report per sent and received stream (of `track` only, when given), delivered
  // once, on the executor; an empty list once closed.
  virtual void statsForTrack(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel level,
                             StatsCompletion completion) = 0;

  // Ends the connection and releases its media. Closing again does nothing.
  virtual void close() = 0;
};

}  // namespace platform
