// Stands for the WebRTC framework's peer-connection factory, which makes peer connections and
// local media sources and tracks. `make()` gives the media engine over GStreamer's webrtcbin.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include <platform/webrtc/RTCConfiguration.h>
#include <platform/webrtc/RTCMediaConstraints.h>
#include <platform/webrtc/RTCMediaStreamTrack.h>
#include <platform/webrtc/RTCPeerConnection.h>
#include <platform/webrtc/RTCVideoCodecInfo.h>

namespace platform {

// Starts the media engine's one-time set-up (the first takes about half a second) on a thread of
// its own, then its preparation for calls: the plugins a call loads, there, in small steps that a
// call starting meanwhile goes between, and the DTLS certificate beside them; so that the first
// call need not wait for it. Returns at once; safe to call more than once.
void RTCInitializeSSL();
// Runs `work` on the media engine's thread once its set-up has finished (starting the set-up when
// it has not): what asks the engine what it has, such as a codec list, waits there rather than on
// a caller's executor.
void RTCWhenInitialized(std::function<void()> work);

class RTCPeerConnectionFactory {
 public:
  virtual ~RTCPeerConnectionFactory() = default;

  // The media engine over GStreamer's webrtcbin: Opus audio and VP8 video.
  static std::shared_ptr<RTCPeerConnectionFactory> make();
  // Opus audio and the video codecs of the encoder factory, in its order, that the engine can
  // encode (H264 through OpenH264, VP8, VP9).
  static std::shared_ptr<RTCPeerConnectionFactory> make(std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory);

  // A new connection, or none when it cannot be made. Its delegate calls and completions run on
  // `executor`.
  virtual std::shared_ptr<RTCPeerConnection> peerConnection(const RTCConfiguration& configuration,
                                                            const RTCMediaConstraints& constraints,
                                                            std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                            asio::any_io_executor executor) = 0;

  std::shared_ptr<RTCAudioSource> audioSource(const RTCMediaConstraints& constraints) const;
  std::shared_ptr<RTCAudioTrack> audioTrack(std::shared_ptr<RTCAudioSource> source, std::string trackId) const;
  std::shared_ptr<RTCVideoSource> videoSource() const;
  std::shared_ptr<RTCVideoTrack> videoTrack(std::shared_ptr<RTCVideoSource> source, std::string trackId) const;
};

// What the media engine holds at this moment, for checks that nothing is left after the last
// connection has closed.
struct RTCMediaEngineCounts {
  bool initialised = false;  // GStreamer's one-time set-up has run
  int peerConnections = 0;  // connections whose media is not yet released
  int pipelines = 0;        // GStreamer pipelines alive
  int elements = 0;         // GStreamer elements of those pipelines alive
};
RTCMediaEngineCounts rtcMediaEngineCounts();

}  // namespace platform
