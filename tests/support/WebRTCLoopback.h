// Calls between two peer connections of the media engine on loopback, driven only through the
// framework's interface: a pattern capturer for the local video, a renderer and a delegate that
// count what arrives, and the offer, answer and trickled candidates passed from one to the other.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/streambuf.hpp>

#include <platform/webrtc/RTCPeerConnectionFactory.h>

namespace testsupport {

// Offers H264 constrained baseline before VP8, as the kit's encoder factory does.
class H264First final : public platform::RTCVideoEncoderFactory {
 public:
  std::vector<platform::RTCVideoCodecInfo> supportedCodecs() const override;
  std::shared_ptr<platform::RTCVideoEncoder> createEncoder(const platform::RTCVideoCodecInfo& info) const override;
};

// What a capturer draws: moving stripes of the given size, or one colour (Y, U, V) all over.
struct Picture {
  int width = 160;
  int height = 120;
  std::optional<std::array<std::uint8_t, 3>> colour;
};

// Produces test pictures into its delegate from a thread of its own.
class PatternCapturer : public platform::RTCVideoCapturer {
 public:
  PatternCapturer(std::weak_ptr<platform::RTCVideoCapturerDelegate> delegate, Picture picture = {},
                  int framesPerSecond = 15);
  ~PatternCapturer() override;
  void stop();

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class CountingRenderer : public platform::RTCVideoRenderer {
 public:
  void renderFrame(const platform::RTCVideoFrame& frame) override;
  int frames() const { return frames_.load(); }
  int lastWidth() const { return lastWidth_.load(); }
  // The pixels of the last frame.
  std::shared_ptr<const platform::RTCI420Buffer> lastPicture() const;
  // The moment the first frame arrived.
  std::optional<std::chrono::steady_clock::time_point> firstFrame() const;

 private:
  std::atomic<int> frames_{0};
  std::atomic<int> lastWidth_{0};
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::shared_ptr<const platform::RTCI420Buffer> last_;
};

// Records every event in order and checks that each arrives on the given executor's thread.
class RecordingDelegate : public platform::RTCPeerConnectionDelegate {
 public:
  explicit RecordingDelegate(std::function<bool()> onExecutor) : onExecutor_(std::move(onExecutor)) {}

  std::function<void(const platform::RTCIceCandidate&)> onCandidate;

  void peerConnectionDidChangeSignalingState(platform::RTCPeerConnection&, platform::RTCSignalingState state) override;
  void peerConnectionDidAddStream(platform::RTCPeerConnection&, std::shared_ptr<platform::RTCMediaStream>) override;
  void peerConnectionDidRemoveStream(platform::RTCPeerConnection&, std::shared_ptr<platform::RTCMediaStream>) override;
  void peerConnectionShouldNegotiate(platform::RTCPeerConnection&) override;
  void peerConnectionDidChangeIceConnectionState(platform::RTCPeerConnection&,
                                                 platform::RTCIceConnectionState state) override;
  void peerConnectionDidChangeIceGatheringState(platform::RTCPeerConnection&,
                                                platform::RTCIceGatheringState state) override;
  void peerConnectionDidGenerateIceCandidate(platform::RTCPeerConnection&,
                                             const platform::RTCIceCandidate& candidate) override;
  void peerConnectionDidRemoveIceCandidates(platform::RTCPeerConnection&,
                                            const std::vector<platform::RTCIceCandidate>&) override;
  void peerConnectionDidOpenDataChannel(platform::RTCPeerConnection&,
                                        std::shared_ptr<platform::RTCDataChannel>) override;
  // Recorded as "receiving audio" or "receiving video".
  bool peerConnectionDidStartReceivingOnTransceiver(platform::RTCPeerConnection&,
                                                    std::shared_ptr<platform::RTCRtpTransceiver> transceiver) override;

  std::vector<std::string> events() const;
  // The stream the last "stream added" gave, if any.
  std::shared_ptr<platform::RTCMediaStream> addedStream() const;
  int count(const std::string& event) const;
  bool allOnExecutor() const { return allOnExecutor_.load(); }

 private:
  void record(std::string event);

  std::function<bool()> onExecutor_;
  std::atomic<bool> allOnExecutor_{true};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<platform::RTCMediaStream> addedStream_;
};

// One side of a call: its connection with local audio and pattern video, and what it receives.
class LoopbackPeer {
 public:
  LoopbackPeer(platform::RTCPeerConnectionFactory& factory, asio::any_io_executor executor,
               std::function<bool()> onExecutor, platform::RTCConfiguration configuration = loopbackConfiguration(),
               const platform::RTCMediaConstraints& creationConstraints = {});
  ~LoopbackPeer();

  static platform::RTCConfiguration loopbackConfiguration();

  // What offers and answers are made with: by default, receive audio and video.
  platform::RTCMediaConstraints constraints;

  // Puts the local audio and video tracks on the connection and starts the capturer.
  void addLocalTracks(Picture picture = {});
  // Each of the two on its own: the local audio track; the local video track, with the capturer
  // that feeds it started.
  void addAudioTrack();
  void addVideoTrack(Picture picture = {});
  const std::shared_ptr<platform::RTCVideoTrack>& localVideo() const { return video_; }
  // Waits (at most `limit`, a bound for a hang: see testsupport::runOn) for the completion of each
  // operation.
  platform::RTCSessionDescription createOffer(std::chrono::milliseconds limit = std::chrono::seconds(30));
  platform::RTCSessionDescription createAnswer(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void setLocal(const platform::RTCSessionDescription& description,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  void setRemote(const platform::RTCSessionDescription& description,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Adds the candidate and returns the error it completed with, if any.
  std::optional<std::string> addCandidate(const platform::RTCIceCandidate& candidate,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The connection's "ssrc" reports by stream: "<audio|video> <sent|received>" to its values.
  std::map<std::string, std::map<std::string, std::string>> stats(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same reports' values, each as it came, in the order they came.
  std::vector<std::map<std::string, std::string>> streamReports(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  const std::shared_ptr<platform::RTCAudioTrack>& localAudio() const { return audio_; }

  int remoteVideoFrames() const { return renderer_->frames(); }
  std::uint64_t remoteAudioBuffers() const;
  const std::shared_ptr<platform::RTCPeerConnection>& connection() const { return connection_; }
  const std::shared_ptr<RecordingDelegate>& delegate() const { return delegate_; }
  const std::shared_ptr<CountingRenderer>& renderer() const { return renderer_; }
  void close();

 private:
  platform::RTCPeerConnectionFactory& factory_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<CountingRenderer> renderer_;
  std::shared_ptr<platform::RTCPeerConnection> connection_;
  std::shared_ptr<platform::RTCVideoSource> videoSource_;
  std::shared_ptr<platform::RTCAudioTrack> audio_;
  std::shared_ptr<platform::RTCVideoTrack> video_;
  std::unique_ptr<PatternCapturer> capturer_;
};

// Offer, answer and candidates between two peers, each candidate handed over as it comes. The
// offer may be rewritten before either side sets it.
void connectPeers(LoopbackPeer& offerer, LoopbackPeer& answerer,
                  const std::function<std::string(std::string)>& rewriteOffer = nullptr);
// The offer and the answer only; the candidates go where each side's delegate sends them. Each
// description reaches the other side `late` after it was set (the media goes on meanwhile), as
// over a real network's signalling.
void exchangeDescriptions(LoopbackPeer& offerer, LoopbackPeer& answerer,
                          const std::function<std::string(std::string)>& rewriteOffer = nullptr,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          std::chrono::milliseconds late = std::chrono::milliseconds(0));

// One signalling message per text line between two processes: "<kind> <text>", the text with
// its line breaks escaped.
std::string signalLine(const std::string& kind, const std::string& text);
// The kind and the text of a line.
std::pair<std::string, std::string> parseSignalLine(const std::string& line);
// Signal lines over a connected socket: sent from any thread, received by one.
class SignalLink {
 public:
  explicit SignalLink(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // A line that can no longer go is dropped: the other side is gone.
  void send(const std::string& kind, const std::string& text);
  // The next line's kind and text; nothing once the socket has closed.
  std::optional<std::pair<std::string, std::string>> receive();
  void close();

 private:
  asio::ip::tcp::socket socket_;
  std::mutex writing_;
  asio::streambuf input_;
};

// A candidate as text ("<index> <mid> <line>") and back.
std::string candidateText(const platform::RTCIceCandidate& candidate);
platform::RTCIceCandidate parseCandidateText(const std::string& text);

}  // namespace testsupport
