// The factory of the media engine over GStreamer, and the framework's factory operations for
// local sources and tracks.
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include <future>

#include "GstEngine.h"
#include "GstPeerConnection.h"

namespace platform {
namespace {

// Makes the connections over GStreamer, handing each one the same video encoder factory it was
// given, which may be null.
class GstPeerConnectionFactory final : public RTCPeerConnectionFactory {
 public:
  explicit GstPeerConnectionFactory(std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory)
      : encoderFactory_(std::move(encoderFactory)) {}

  // Each call builds a new connection; the delegate is passed on as a weak pointer, so the
  // connection does not keep it alive.
  std::shared_ptr<RTCPeerConnection> peerConnection(const RTCConfiguration& configuration,
                                                    const RTCMediaConstraints& constraints,
                                                    std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                    asio::any_io_executor executor) override {
    return gst::GstPeerConnection::make(configuration, constraints, std::move(delegate), std::move(executor),
                                        encoderFactory_);
  }

 private:
  std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory_;
};

}  // namespace

std::shared_ptr<RTCPeerConnectionFactory> RTCPeerConnectionFactory::make() { return make(nullptr); }

std::shared_ptr<RTCPeerConnectionFactory> RTCPeerConnectionFactory::make(
    std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory) {
  // SSL is initialised on each make, before the factory can create any connection.
  RTCInitializeSSL();
  return std::make_shared<GstPeerConnectionFactory>(std::move(encoderFactory));
}

bool RTCVideoEncoderVP9::isSupported() {
  // On the media thread itself the set-up runs directly: waiting on the promise there would block
  // the thread that has to run it.
  if (gst::mediaExecutor().isCurrent()) {
    gst::ensureInitialized();
  } else {
    // The set-up runs on the engine's thread only; this caller waits for it.
    std::promise<void> done;
    gst::whenInitialized([&done] { done.set_value(); });
    // The promise lives on this stack, so the wait also keeps it alive until the callback has set
    // it.
    done.get_future().wait();
  }
  // VP9 counts as supported only when the initialised engine has a "vp9enc" element.
  return gst::hasElement("vp9enc");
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
  auto track = std::make_shared<RTCVideoTrack>(source, std::move(trackId));
  // The renderers of a local track (the preview) get the frames of its source.
  if (source) {
    // The sink holds only a weak pointer, so the source does not keep the track alive; once the
    // track is gone, frames are dropped.
    const std::weak_ptr<RTCVideoTrack> weak = track;
    source->addSink([weak](const RTCVideoFrame& frame) {
      if (const auto shown = weak.lock()) shown->deliverFrame(frame);
    });
  }
  return track;
}

}  // namespace platform
