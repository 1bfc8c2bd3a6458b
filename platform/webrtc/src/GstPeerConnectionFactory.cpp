// The factory of the media engine over GStreamer, and the framework's factory operations for
// local sources and tracks.
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "GstPeerConnection.h"

namespace platform {
namespace {

class GstPeerConnectionFactory final : public RTCPeerConnectionFactory {
 public:
  std::shared_ptr<RTCPeerConnection> peerConnection(const RTCConfiguration& configuration,
                                                    const RTCMediaConstraints& /*constraints*/,
                                                    std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                    asio::any_io_executor executor) override {
    return gst::GstPeerConnection::make(configuration, std::move(delegate), std::move(executor));
  }
};

}  // namespace

std::shared_ptr<RTCPeerConnectionFactory> RTCPeerConnectionFactory::make() {
  RTCInitializeSSL();
  return std::make_shared<GstPeerConnectionFactory>();
}

std::shared_ptr<RTCAudioSource> RTCPeerConnectionFactory::audioSource(const RTCMediaConstraints& constraints) const {
  return std::make_shared<RTCAudioSource>(constraints);
}

std::shared_ptr<RTCAudioTrack> RTCPeerConnectionFactory::audioTrack(std::shared_ptr<RTCAudioSource> source,
                                                                    std::string trackId) const {
  return std::make_shared<RTCAudioTrack>(std::move(source), std::move(trackId));
}

std::shared_ptr<RTCVideoSource> RTCPeerConnectionFactory::videoSource() const {
  return std::make_shared<RTCVideoSource>();
}

std::shared_ptr<RTCVideoTrack> RTCPeerConnectionFactory::videoTrack(std::shared_ptr<RTCVideoSource> source,
                                                                    std::string trackId) const {
  return std::make_shared<RTCVideoTrack>(std::move(source), std::move(trackId));
}

}  // namespace platform
