// A scripted stand-in for the media engine, with the framework's interface: each operation
// takes the next scripted result for its kind (success by default), records what it was given
// and completes on the executor the connection was made with, as the engine does. Tests make
// the connection's events happen with `emit...`.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <platform/webrtc/RTCPeerConnectionFactory.h>

namespace testsupport {

class FakePeerConnection : public platform::RTCPeerConnection,
                           public std::enable_shared_from_this<FakePeerConnection> {
 public:
  // The result of one operation: a description, an error, or (both empty) neither.
  struct Result {
    std::optional<platform::RTCSessionDescription> description;
    std::optional<std::string> error;
  };
  enum class Operation { offer, answer, setLocal, setRemote, addCandidate };

  FakePeerConnection(platform::RTCConfiguration configuration, asio::any_io_executor executor,
                     std::weak_ptr<platform::RTCPeerConnectionDelegate> delegate);

  // The next `operation` completes with `result`.
  void script(Operation operation, Result result);
  // "v=0 ... m=audio ... m=video ..." with an "a=ssrc:... cname:..." line each, of `type`.
  static platform::RTCSessionDescription description(platform::RTCSdpType type);

  void emitSignalingState(platform::RTCSignalingState state);
  void emitIceGatheringState(platform::RTCIceGatheringState state);
  void emitIceConnectionState(platform::RTCIceConnectionState state);
  void emitIceCandidate(const platform::RTCIceCandidate& candidate);
  void emitAddStream(std::shared_ptr<platform::RTCMediaStream> stream);
  void emitRemoveStream(std::shared_ptr<platform::RTCMediaStream> stream);

  // What the connection was given, in order: "offer", "answer", "setLocal offer",
  // "setRemote answer", "addCandidate <line>", "addTrack <trackId>", "removeTrack", "stats", "close".
  std::vector<std::string> calls() const;
  const platform::RTCConfiguration& configuration() const { return configuration_; }
  std::optional<platform::RTCMediaConstraints> lastConstraints() const;
  std::optional<platform::RTCSessionDescription> remoteDescription() const;
  bool closed() const;
  // What the next statistics requests deliver (none by default; none once closed).
  void setStatsReports(std::vector<platform::RTCLegacyStatsReport> reports);

  void setDelegate(std::weak_ptr<platform::RTCPeerConnectionDelegate> delegate) override;
  std::shared_ptr<platform::RTCPeerConnectionDelegate> delegate() const override;
  bool setConfiguration(const platform::RTCConfiguration& configuration) override;
  void offerAsync(const platform::RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) override;
  void answerAsync(const platform::RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) override;
  void setLocalDescriptionAsync(const platform::RTCSessionDescription& description, ErrorCompletion completion) override;
  void setRemoteDescriptionAsync(const platform::RTCSessionDescription& description,
                                 ErrorCompletion completion) override;
  void addIceCandidateAsync(const platform::RTCIceCandidate& candidate, ErrorCompletion completion) override;
  std::optional<platform::RTCSessionDescription> localDescription() const override;
  std::shared_ptr<platform::RTCRtpSender> addTrack(const std::shared_ptr<platform::RTCMediaStreamTrack>& track,
                                                   const std::vector<std::string>& streamIds) override;
  bool removeTrack(const std::shared_ptr<platform::RTCRtpSender>& sender) override;
  std::vector<std::shared_ptr<platform::RTCRtpTransceiver>> transceivers() const override;
  void statsForTrack(const std::shared_ptr<platform::RTCMediaStreamTrack>& track, platform::RTCStatsOutputLevel level,
                     StatsCompletion completion) override;
  void close() override;

 private:
  Result next(Operation operation, Result fallback);
  void record(std::string call);
  void event(std::function<void(platform::RTCPeerConnectionDelegate&, platform::RTCPeerConnection&)> call);

  platform::RTCConfiguration configuration_;
  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::weak_ptr<platform::RTCPeerConnectionDelegate> delegate_;
  std::map<Operation, std::deque<Result>> scripts_;
  std::vector<std::string> calls_;
  std::optional<platform::RTCMediaConstraints> lastConstraints_;
  std::optional<platform::RTCSessionDescription> local_;
  std::optional<platform::RTCSessionDescription> remote_;
  std::vector<std::shared_ptr<platform::RTCRtpTransceiver>> transceivers_;
  std::vector<platform::RTCLegacyStatsReport> statsReports_;
  bool closed_ = false;
};

class FakePeerConnectionFactory : public platform::RTCPeerConnectionFactory {
 public:
  // No connection is made while this is false.
  bool makesConnections = true;

  std::shared_ptr<platform::RTCPeerConnection> peerConnection(
      const platform::RTCConfiguration& configuration, const platform::RTCMediaConstraints& constraints,
      std::weak_ptr<platform::RTCPeerConnectionDelegate> delegate, asio::any_io_executor executor) override;

  std::vector<std::shared_ptr<FakePeerConnection>> connections() const;
  std::optional<platform::RTCMediaConstraints> lastConstraints() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeerConnection>> connections_;
  std::optional<platform::RTCMediaConstraints> lastConstraints_;
};

}  // namespace testsupport
