// The framework's plain objects: descriptions, candidates, constraints, frames, tracks,
// transceivers and the audio session.
#include <platform/webrtc/RTCAudioSession.h>
#include <platform/webrtc/RTCIceCandidate.h>
#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCMediaStreamTrack.h>
#include <platform/webrtc/RTCRtpTransceiver.h>
#include <platform/webrtc/RTCSessionDescription.h>
#include <platform/webrtc/RTCVideoFrame.h>

#include <algorithm>
#include <cstring>

namespace platform {

std::string_view RTCSessionDescription::stringForType(RTCSdpType type) noexcept {
  switch (type) {
    case RTCSdpType::offer: return "offer";
    case RTCSdpType::prAnswer: return "pranswer";
    case RTCSdpType::answer: return "answer";
    case RTCSdpType::rollback: return "rollback";
  }
  return "unknown";
}

std::string RTCIceCandidate::description() const {
  return "RTCIceCandidate:\n" + sdpMid_.value_or("") + "\n" + std::to_string(sdpMLineIndex_) + "\n" + sdp_;
}

std::optional<std::string> RTCMediaConstraints::value(const std::string& key) const {
  if (auto found = mandatory_.find(key); found != mandatory_.end()) return found->second;
  if (auto found = optional_.find(key); found != optional_.end()) return found->second;
  return std::nullopt;
}

RTCI420Buffer::RTCI420Buffer(int width, int height) : width_(std::max(width, 1)), height_(std::max(height, 1)) {
  const auto luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  const auto chroma = static_cast<std::size_t>(chromaWidth()) * static_cast<std::size_t>(chromaHeight());
  data_.assign(luma + 2 * chroma, 0);
  std::memset(data_.data() + luma, 128, 2 * chroma);
}

std::string RTCMediaStreamTrack::description() const {
  return "RTCMediaStreamTrack:\n" + kind_ + "\n" + trackId_ + "\n" + (isEnabled() ? "enabled" : "disabled");
}

void RTCVideoSource::capturerDidCaptureVideoFrame(RTCVideoCapturer& /*capturer*/, const RTCVideoFrame& frame) {
  deliverFrame(frame);
}

void RTCVideoSource::deliverFrame(const RTCVideoFrame& frame) {
  std::vector<std::shared_ptr<const Sink>> sinks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
  }
  for (const auto& sink : sinks) (*sink)(frame);
}

std::uint64_t RTCVideoSource::addSink(Sink sink) {
  std::lock_guard lock(mutex_);
  const auto id = nextId_++;
  sinks_.emplace_back(id, std::make_shared<const Sink>(std::move(sink)));
  return id;
}

void RTCVideoSource::removeSink(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [id](const auto& entry) { return entry.first == id; });
}

void RTCVideoTrack::addRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) {
  if (!renderer) return;
  std::lock_guard lock(mutex_);
  if (std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end()) renderers_.push_back(renderer);
}

void RTCVideoTrack::removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) {
  std::lock_guard lock(mutex_);
  std::erase(renderers_, renderer);
}

std::vector<std::shared_ptr<RTCVideoRenderer>> RTCVideoTrack::renderers() const {
  std::lock_guard lock(mutex_);
  return renderers_;
}

void RTCVideoTrack::deliverFrame(const RTCVideoFrame& frame) {
  std::vector<std::shared_ptr<RTCVideoRenderer>> renderers;
  {
    std::lock_guard lock(mutex_);
    renderers = renderers_;
  }
  for (const auto& renderer : renderers) renderer->renderFrame(frame);
}

std::vector<std::shared_ptr<RTCAudioTrack>> RTCMediaStream::audioTracks() const {
  std::lock_guard lock(mutex_);
  return audioTracks_;
}

std::vector<std::shared_ptr<RTCVideoTrack>> RTCMediaStream::videoTracks() const {
  std::lock_guard lock(mutex_);
  return videoTracks_;
}

bool RTCMediaStream::addAudioTrack(std::shared_ptr<RTCAudioTrack> track) {
  std::lock_guard lock(mutex_);
  if (std::find(audioTracks_.begin(), audioTracks_.end(), track) != audioTracks_.end()) return false;
  audioTracks_.push_back(std::move(track));
  return true;
}

bool RTCMediaStream::addVideoTrack(std::shared_ptr<RTCVideoTrack> track) {
  std::lock_guard lock(mutex_);
  if (std::find(videoTracks_.begin(), videoTracks_.end(), track) != videoTracks_.end()) return false;
  videoTracks_.push_back(std::move(track));
  return true;
}

std::shared_ptr<RTCMediaStreamTrack> RTCRtpSender::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}

void RTCRtpSender::setTrack(std::shared_ptr<RTCMediaStreamTrack> track) {
  std::lock_guard lock(mutex_);
  track_ = std::move(track);
}

std::optional<std::string> RTCRtpTransceiver::mid() const {
  std::lock_guard lock(mutex_);
  return mid_;
}

RTCRtpTransceiverDirection RTCRtpTransceiver::direction() const {
  std::lock_guard lock(mutex_);
  return direction_;
}

void RTCRtpTransceiver::setMid(std::string mid) {
  std::lock_guard lock(mutex_);
  mid_ = std::move(mid);
}

void RTCRtpTransceiver::setDirection(RTCRtpTransceiverDirection direction) {
  std::lock_guard lock(mutex_);
  direction_ = direction;
}

RTCAudioSession& RTCAudioSession::sharedInstance() {
  static RTCAudioSession session;
  return session;
}

}  // namespace platform
