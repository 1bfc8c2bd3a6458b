// Stands for the WebRTC framework's media tracks, their sources and media streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace platform {

inline constexpr const char* kRTCMediaStreamTrackKindAudio = "audio";
inline constexpr const char* kRTCMediaStreamTrackKindVideo = "video";

class RTCMediaStreamTrack {
 public:
  virtual ~RTCMediaStreamTrack() = default;
  RTCMediaStreamTrack(const RTCMediaStreamTrack&) = delete;
  RTCMediaStreamTrack& operator=(const RTCMediaStreamTrack&) = delete;

  // "audio" or "video".
  const std::string& kind() const noexcept { return kind_; }
  const std::string& trackId() const noexcept { return trackId_; }
  // A disabled local track sends silence (audio) or no pictures (video).
  bool isEnabled() const noexcept { return enabled_.load(); }
  void setIsEnabled(bool enabled) noexcept { enabled_.store(enabled); }
  std::string description() const;

 protected:
  RTCMediaStreamTrack(std::string kind, std::string trackId) : kind_(std::move(kind)), trackId_(std::move(trackId)) {}

 private:
  std::string kind_;
  std::string trackId_;
  std::atomic<bool> enabled_{true};
};

// The microphone. Linux machines that run the kit have none: the media engine sends a quiet
// tone in its place.
class RTCAudioSource {
 public:
  explicit RTCAudioSource(RTCMediaConstraints constraints) : constraints_(std::move(constraints)) {}
  const RTCMediaConstraints& constraints() const noexcept { return constraints_; }

 private:
  RTCMediaConstraints constraints_;
};

class RTCAudioTrack : public RTCMediaStreamTrack {
 public:
  // A local track has a source; a remote one (a receiver's) has none.
  RTCAudioTrack(std::shared_ptr<RTCAudioSource> source, std::string trackId)
      : RTCMediaStreamTrack(kRTCMediaStreamTrackKindAudio, std::move(trackId)), source_(std::move(source)) {}

  const std::shared_ptr<RTCAudioSource>& source() const noexcept { return source_; }

  // A remote track's audio goes to the loudspeaker. Linux machines that run the kit have none:
  // the media engine decodes it and counts the buffers that would have been played.
  std::uint64_t playedBufferCount() const noexcept { return played_.load(); }
  void didPlayBuffer() noexcept { played_.fetch_add(1); }

 private:
  std::shared_ptr<RTCAudioSource> source_;
  std::atomic<std::uint64_t> played_{0};
};

// Takes captured frames and hands them to the media engine's encoders (the sinks).
class RTCVideoSource : public RTCVideoCapturerDelegate {
 public:
  using Sink = std::function<void(const RTCVideoFrame&)>;

  void capturerDidCaptureVideoFrame(RTCVideoCapturer& capturer, const RTCVideoFrame& frame) override;
  // Hands `frame` to every sink, as a capturer does.
  void deliverFrame(const RTCVideoFrame& frame);

  // Used by the media engine: a sink gets every later frame until it is removed.
  std::uint64_t addSink(Sink sink);
  void removeSink(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Sink>>> sinks_;
};

class RTCVideoTrack : public RTCMediaStreamTrack {
 public:
  // A local track has a source; a remote one (a receiver's) has none.
  RTCVideoTrack(std::shared_ptr<RTCVideoSource> source, std::string trackId)
      : RTCMediaStreamTrack(kRTCMediaStreamTrackKindVideo, std::move(trackId)), source_(std::move(source)) {}

  const std::shared_ptr<RTCVideoSource>& source() const noexcept { return source_; }

  // The renderer gets every frame of the track until it is removed. Adding one twice has no
  // further effect.
  void addRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer);
  void removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer);
  // The renderers that get the track's frames, in the order they were added.
  std::vector<std::shared_ptr<RTCVideoRenderer>> renderers() const;
  // Used by the media engine: a frame of the track, to every renderer.
  void deliverFrame(const RTCVideoFrame& frame);

 private:
  std::shared_ptr<RTCVideoSource> source_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RTCVideoRenderer>> renderers_;
};

// The tracks the remote party sends under one stream identifier.
class RTCMediaStream {
 public:
  explicit RTCMediaStream(std::string streamId) : streamId_(std::move(streamId)) {}

  const std::string& streamId() const noexcept { return streamId_; }
  std::vector<std::shared_ptr<RTCAudioTrack>> audioTracks() const;
  std::vector<std::shared_ptr<RTCVideoTrack>> videoTracks() const;
  // Each adds a track the stream does not hold yet and says whether it did.
  bool addAudioTrack(std::shared_ptr<RTCAudioTrack> track);
  bool addVideoTrack(std::shared_ptr<RTCVideoTrack> track);

 private:
  std::string streamId_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RTCAudioTrack>> audioTracks_;
  std::vector<std::shared_ptr<RTCVideoTrack>> videoTracks_;
};

}  // namespace platform
