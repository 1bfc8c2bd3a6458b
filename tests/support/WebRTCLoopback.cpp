/*
 * Test-side parts of a call between two peer connections. PatternCapturer pushes frames into a
 * video source from its own thread, and CountingRenderer counts frames on the receiving side's
 * video tracks. RecordingDelegate logs each connection callback as a string. LoopbackPeer wraps
 * one connection and turns each asynchronous completion into a blocking call, using a promise and
 * waitFor with a time limit; it throws on a timeout or an error. connectPeers points each
 * delegate's candidate callback at the other connection, then exchangeDescriptions runs the
 * offer/answer steps in a fixed order. Signal lines and candidate text carry the same messages
 * between separate processes over a SignalLink.
 */
#include "support/WebRTCLoopback.h"

#include <algorithm>
#include <future>
#include <istream>

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <stdexcept>

namespace testsupport {

using namespace platform;

std::vector<RTCVideoCodecInfo> H264First::supportedCodecs() const {
  // The list order is the preference order, so H264 comes before VP8.
  return {RTCVideoCodecInfo(kRTCVideoCodecH264Name,
                            {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}),
          RTCVideoCodecInfo(kRTCVideoCodecVp8Name)};
}

std::shared_ptr<RTCVideoEncoder> H264First::createEncoder(const RTCVideoCodecInfo& info) const {
  // Every codec other than H264, not only VP8, gets the VP8 encoder.
  if (info.name() == kRTCVideoCodecH264Name) return std::make_shared<RTCVideoEncoderH264>(info);
  return RTCVideoEncoderVP8::vp8Encoder();
}

PatternCapturer::PatternCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate, Picture picture,
                                 int framesPerSecond)
    : RTCVideoCapturer(std::move(delegate)) {
  // The thread captures this and starts in the constructor, so stop() must join it before the
  // members go away; the destructor does this. running_ is already true here because members are
  // initialised before the body runs.
  thread_ = std::thread([this, picture, framesPerSecond] {
    // framesPerSecond must be positive. At 15 the interval is 1'000'000 / 15 = 66666 µs.
    const auto interval = std::chrono::microseconds(1'000'000 / framesPerSecond);
    auto next = std::chrono::steady_clock::now();
    const int width = picture.width;
    const int height = picture.height;
    // running_ is checked once per frame, so stop() waits at most about one interval plus one
    // delivery.
    for (std::int64_t index = 0; running_.load(); ++index) {
      auto buffer = std::make_shared<RTCI420Buffer>(width, height);
      if (picture.colour) {
        // The U and V planes take their size from the buffer's chroma dimensions, and the Y plane
        // is width * height.
        const auto chroma = static_cast<std::size_t>(buffer->chromaWidth() * buffer->chromaHeight());
        std::fill_n(buffer->dataY(), static_cast<std::size_t>(width * height), (*picture.colour)[0]);
        std::fill_n(buffer->dataU(), chroma, (*picture.colour)[1]);
        std::fill_n(buffer->dataV(), chroma, (*picture.colour)[2]);
      } else {
        for (int row = 0; row < height; ++row) {
          for (int column = 0; column < width; ++column) {
            // Only Y is drawn. The value is row + column + 4 * index mod 256, so stripes shift by
            // 4 each frame; pixel (0, 0) of frame 2 is 8.
            buffer->dataY()[row * width + column] = static_cast<std::uint8_t>((row + column + index * 4) & 0xff);
          }
        }
      }
      // The delegate is held weakly. Once it has gone, frames are built and dropped while the loop
      // keeps running.
      if (auto target = this->delegate()) {
        // The timestamp is in nanoseconds: frame 15 at 15 fps is 15 * 66666 * 1000 = 999'990'000.
        target->capturerDidCaptureVideoFrame(*this, RTCVideoFrame(buffer, RTCVideoRotation::rotation0,
                                                                  index * interval.count() * 1000));
      }
      next += interval;
      // Sleeping until an absolute time keeps delay from adding up. When delivery falls behind,
      // the sleep returns at once and frames catch up.
      std::this_thread::sleep_until(next);
    }
  });
}

PatternCapturer::~PatternCapturer() { stop(); }

void PatternCapturer::stop() {
  running_.store(false);
  // A second stop() finds the thread no longer joinable and does nothing.
  if (thread_.joinable()) thread_.join();
}

void CountingRenderer::renderFrame(const RTCVideoFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    // Only the first frame's arrival time is kept.
    if (!first_) first_ = std::chrono::steady_clock::now();
  }
  // The conversion runs outside the lock so that readers are not held up. A frame without a buffer
  // stores a null picture.
  auto picture = frame.buffer() ? frame.buffer()->toI420() : nullptr;
  {
    std::lock_guard lock(mutex_);
    last_ = std::move(picture);
  }
  lastWidth_.store(frame.width());
  frames_.fetch_add(1);
}

std::shared_ptr<const RTCI420Buffer> CountingRenderer::lastPicture() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::optional<std::chrono::steady_clock::time_point> CountingRenderer::firstFrame() const {
  std::lock_guard lock(mutex_);
  return first_;
}

void RecordingDelegate::record(std::string event) {
  // With no check function the test is skipped. Once one event arrives off the executor,
  // allOnExecutor stays false. The check runs on the thread that delivered the event.
  if (onExecutor_ && !onExecutor_()) allOnExecutor_.store(false);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void RecordingDelegate::peerConnectionDidChangeSignalingState(RTCPeerConnection&, RTCSignalingState state) {
  // The state is recorded as its enum's integer value, e.g. "signaling 1".
  record("signaling " + std::to_string(static_cast<int>(state)));
}
void RecordingDelegate::peerConnectionDidAddStream(RTCPeerConnection&, std::shared_ptr<RTCMediaStream> stream) {
  {
    std::lock_guard lock(mutex_);
    // The stream is stored before the event is recorded, so a test that sees "stream added" also
    // finds addedStream() set.
    addedStream_ = std::move(stream);
  }
  record("stream added");
}
void RecordingDelegate::peerConnectionDidRemoveStream(RTCPeerConnection&, std::shared_ptr<RTCMediaStream>) {
  record("stream removed");
}
void RecordingDelegate::peerConnectionShouldNegotiate(RTCPeerConnection&) { record("negotiate"); }
void RecordingDelegate::peerConnectionDidChangeIceConnectionState(RTCPeerConnection&, RTCIceConnectionState state) {
  record("ice " + std::to_string(static_cast<int>(state)));
}
void RecordingDelegate::peerConnectionDidChangeIceGatheringState(RTCPeerConnection&, RTCIceGatheringState state) {
  record("gathering " + std::to_string(static_cast<int>(state)));
}
void RecordingDelegate::peerConnectionDidGenerateIceCandidate(RTCPeerConnection&, const RTCIceCandidate& candidate) {
  record("candidate");
  // A missing or empty mid adds a second event after "candidate".
  if (!candidate.sdpMid() || candidate.sdpMid()->empty()) record("candidate without its line");
  // The callback runs on the delivering thread, outside the lock. connectPeers sets it to forward
  // candidates to the other peer.
  if (onCandidate) onCandidate(candidate);
}
void RecordingDelegate::peerConnectionDidRemoveIceCandidates(RTCPeerConnection&, const std::vector<RTCIceCandidate>&) {
  record("candidates removed");
}
void RecordingDelegate::peerConnectionDidOpenDataChannel(RTCPeerConnection&, std::shared_ptr<RTCDataChannel>) {
  record("data channel");
}

bool RecordingDelegate::peerConnectionDidStartReceivingOnTransceiver(RTCPeerConnection&,
                                                                    std::shared_ptr<RTCRtpTransceiver> transceiver) {
  // A null transceiver is recorded as audio.
  record(transceiver && transceiver->mediaType() == RTCRtpMediaType::video ? "receiving video" : "receiving audio");
  return true;
}

std::shared_ptr<RTCMediaStream> RecordingDelegate::addedStream() const {
  std::lock_guard lock(mutex_);
  return addedStream_;
}

std::vector<std::string> RecordingDelegate::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int RecordingDelegate::count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Only events whose text matches exactly are counted.
  return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

LoopbackPeer::LoopbackPeer(RTCPeerConnectionFactory& factory, asio::any_io_executor executor,
                           std::function<bool()> onExecutor, RTCConfiguration configuration,
                           const RTCMediaConstraints& creationConstraints)
    : factory_(factory),
      delegate_(std::make_shared<RecordingDelegate>(std::move(onExecutor))),
      renderer_(std::make_shared<CountingRenderer>()) {
  // This is public, so a test may change it before createOffer or createAnswer.
  constraints = RTCMediaConstraints(RTCMediaConstraints::Map{{kRTCMediaConstraintsOfferToReceiveAudio, "true"},
                                                             {kRTCMediaConstraintsOfferToReceiveVideo, "true"}});
  connection_ = factory.peerConnection(configuration, creationConstraints, delegate_, std::move(executor));
  // Throwing here means no LoopbackPeer exists without a connection, and the other members
  // dereference connection_ without checking it.
  if (!connection_) throw std::runtime_error("no peer connection");
}

LoopbackPeer::~LoopbackPeer() { close(); }

RTCConfiguration LoopbackPeer::loopbackConfiguration() {
  RTCConfiguration configuration;
  configuration.setLocalAddresses({"127.0.0.1"});
  configuration.setTcpCandidatePolicy(RTCTcpCandidatePolicy::disabled);
  return configuration;
}

void LoopbackPeer::addLocalTracks(Picture picture) {
  addAudioTrack();
  addVideoTrack(picture);
}

void LoopbackPeer::addAudioTrack() {
  audio_ = factory_.audioTrack(factory_.audioSource(RTCMediaConstraints()), "LocalAudio");
  // The audio and video tracks share the stream id "Local".
  connection_->addTrack(audio_, {"Local"});
}

void LoopbackPeer::addVideoTrack(Picture picture) {
  videoSource_ = factory_.videoSource();
  video_ = factory_.videoTrack(videoSource_, "LocalVideo");
  connection_->addTrack(video_, {"Local"});
  // The capturer holds the source only weakly through its delegate, so videoSource_ is what keeps
  // the source alive.
  capturer_ = std::make_unique<PatternCapturer>(videoSource_, picture);
  // This attaches the renderer to the receiving video tracks that exist now; setRemote does the
  // same for any that the remote description adds.
  for (const auto& transceiver : connection_->transceivers()) {
    if (auto video = std::dynamic_pointer_cast<RTCVideoTrack>(transceiver->receiver()->track())) {
      video->addRenderer(renderer_);
    }
  }
}

namespace {
template <class T>
T waitFor(std::future<T>& future, std::chrono::milliseconds limit, const char* what) {
  // A timeout throws with the operation's label. Otherwise get() returns the value or rethrows the
  // exception that the completion set.
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error(std::string(what) + ": no completion");
  return future.get();
}

RTCSessionDescription describe(RTCPeerConnection& connection, const RTCMediaConstraints& constraints, bool offer,
                               std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<RTCSessionDescription>>();
  auto future = promise->get_future();
  // The completion shares ownership of the promise, so a completion that arrives after waitFor has
  // timed out still finds a live promise.
  auto completion = [promise](std::optional<RTCSessionDescription> description, std::optional<RTCError> error) {
    if (description) {
      promise->set_value(*description);
    } else {
      // Without a description the error's text is used, or "no description" if there is neither.
      promise->set_exception(std::make_exception_ptr(std::runtime_error(error ? error->what() : "no description")));
    }
  };
  if (offer) {
    connection.offerAsync(constraints, completion);
  } else {
    connection.answerAsync(constraints, completion);
  }
  return waitFor(future, limit, offer ? "offer" : "answer");
}

std::optional<std::string> awaitError(const std::function<void(RTCPeerConnection::ErrorCompletion)>& start,
                                      std::chrono::milliseconds limit, const char* what) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  // Only the presence and text of an error are kept.
  start([promise](std::optional<RTCError> error) {
    promise->set_value(error ? std::optional<std::string>(error->what()) : std::nullopt);
  });
  return waitFor(future, limit, what);
}
}  // namespace

RTCSessionDescription LoopbackPeer::createOffer(std::chrono::milliseconds limit) {
  return describe(*connection_, constraints, true, limit);
}

RTCSessionDescription LoopbackPeer::createAnswer(std::chrono::milliseconds limit) {
  return describe(*connection_, constraints, false, limit);
}

std::vector<std::map<std::string, std::string>> LoopbackPeer::streamReports(std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<std::vector<RTCLegacyStatsReport>>>();
  auto future = promise->get_future();
  connection_->statsForTrack(nullptr, RTCStatsOutputLevel::standard,
                             [promise](std::vector<RTCLegacyStatsReport> reports) { promise->set_value(std::move(reports)); });
  std::vector<std::map<std::string, std::string>> result;
  for (const auto& report : waitFor(future, limit, "statistics")) {
    // Only "ssrc" reports are kept, in the order the connection returned them.
    if (report.type() == "ssrc") result.push_back(report.values());
  }
  return result;
}

std::map<std::string, std::map<std::string, std::string>> LoopbackPeer::stats(std::chrono::milliseconds limit) {
  std::map<std::string, std::map<std::string, std::string>> result;
  for (auto& values : streamReports(limit)) {
    // A report with packetsSent and mediaType "audio" becomes "audio sent"; one without mediaType
    // becomes "? sent" or "? received". A later report with the same key replaces an earlier one.
    auto kind = values.count("mediaType") ? values.at("mediaType") : "?";
    result[kind + (values.count("packetsSent") ? " sent" : " received")] = std::move(values);
  }
  return result;
}

void LoopbackPeer::setLocal(const RTCSessionDescription& description, std::chrono::milliseconds limit) {
  auto error = awaitError(
      [&](auto completion) { connection_->setLocalDescriptionAsync(description, std::move(completion)); }, limit,
      "set local description");
  if (error) throw std::runtime_error("set local description: " + *error);
}

void LoopbackPeer::setRemote(const RTCSessionDescription& description, std::chrono::milliseconds limit) {
  auto error = awaitError(
      [&](auto completion) { connection_->setRemoteDescriptionAsync(description, std::move(completion)); }, limit,
      "set remote description");
  if (error) throw std::runtime_error("set remote description: " + *error);
  // Receiving tracks created by the remote description get the renderer here.
  for (const auto& transceiver : connection_->transceivers()) {
    if (auto video = std::dynamic_pointer_cast<RTCVideoTrack>(transceiver->receiver()->track())) {
      video->addRenderer(renderer_);
    }
  }
}

std::optional<std::string> LoopbackPeer::addCandidate(const RTCIceCandidate& candidate,
                                                      std::chrono::milliseconds limit) {
  // Unlike setLocal and setRemote, an error is returned rather than thrown; a timeout still
  // throws.
  return awaitError([&](auto completion) { connection_->addIceCandidateAsync(candidate, std::move(completion)); },
                    limit, "add candidate");
}

std::uint64_t LoopbackPeer::remoteAudioBuffers() const {
  std::uint64_t total = 0;
  for (const auto& transceiver : connection_->transceivers()) {
    if (auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(transceiver->receiver()->track())) {
      // This sums played buffers over every receiving audio track.
      total += audio->playedBufferCount();
    }
  }
  return total;
}

void LoopbackPeer::close() {
  // The capturer's thread is joined before the connection closes. close() also runs from the
  // destructor after any explicit call.
  if (capturer_) capturer_->stop();
  if (connection_) connection_->close();
}

void connectPeers(LoopbackPeer& offerer, LoopbackPeer& answerer,
                  const std::function<std::string(std::string)>& rewriteOffer) {
  // Candidates go straight across; the completion is not waited for.
  auto forward = [](LoopbackPeer& to) {
    // The forwarder holds the other connection weakly, so it does not extend that connection's
    // lifetime; once the connection is gone, candidates are dropped.
    return [connection = std::weak_ptr<RTCPeerConnection>(to.connection())](const RTCIceCandidate& candidate) {
      if (auto target = connection.lock()) target->addIceCandidateAsync(candidate, [](std::optional<RTCError>) {});
    };
  };
  // Both callbacks are set before any description is set, since candidates start arriving once a
  // local description is in place.
  offerer.delegate()->onCandidate = forward(answerer);
  answerer.delegate()->onCandidate = forward(offerer);
  exchangeDescriptions(offerer, answerer, rewriteOffer);
}

void exchangeDescriptions(LoopbackPeer& offerer, LoopbackPeer& answerer,
                          const std::function<std::string(std::string)>& rewriteOffer, std::chrono::milliseconds limit,
                          std::chrono::milliseconds late) {
  auto offer = offerer.createOffer(limit);
  // The rewrite happens before the offerer sets the offer, so both sides use the same rewritten
  // text; the type is kept.
  if (rewriteOffer) offer = RTCSessionDescription(offer.type(), rewriteOffer(offer.sdp()));
  offerer.setLocal(offer, limit);
  // The answerer receives the offer only after this pause, while the offerer's side already runs
  // with it.
  std::this_thread::sleep_for(late);
  answerer.setRemote(offer, limit);
  auto answer = answerer.createAnswer(limit);
  answerer.setLocal(answer, limit);
  std::this_thread::sleep_for(late);
  offerer.setRemote(answer, limit);
}

std::string signalLine(const std::string& kind, const std::string& text) {
  std::string line = kind + " ";
  for (char c : text) {
    // Backslashes are doubled so that an escaped break can be told apart from a literal backslash
    // followed by n; "a\r\nb" as an offer becomes "offer a\\r\\nb\\n" plus the line's own newline.
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      line += "\\\\";
    } else {
      line += c;
    }
  }
  return line + "\n";
}

std::pair<std::string, std::string> parseSignalLine(const std::string& line) {
  // With no space, the whole line is the kind and the text is empty.
  auto space = line.find(' ');
  std::string text;
  for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
    // A lone trailing backslash is kept as it is. Any other escaped character stands for itself,
    // so "\\\\" gives one backslash.
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      text += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
    } else {
      text += line[i];
    }
  }
  return {line.substr(0, space), text};
}

void SignalLink::send(const std::string& kind, const std::string& text) {
  // The lock keeps lines sent from different threads from interleaving.
  std::lock_guard lock(writing_);
  asio::error_code ignored;
  // Write errors are ignored, so a line that cannot go is dropped.
  asio::write(socket_, asio::buffer(signalLine(kind, text)), ignored);
}

std::optional<std::pair<std::string, std::string>> SignalLink::receive() {
  asio::error_code error;
  // read_until may read past the newline. The rest stays in input_ for the next call, which is why
  // only one thread may receive.
  asio::read_until(socket_, input_, '\n', error);
  if (error) return std::nullopt;
  std::istream stream(&input_);
  std::string line;
  // getline removes the newline, so the parser sees the line without it.
  std::getline(stream, line);
  return parseSignalLine(line);
}

void SignalLink::close() {
  asio::error_code ignored;
  // Shutting down both directions makes a pending or later receive on either end end with nothing.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

std::string candidateText(const RTCIceCandidate& candidate) {
  // A missing mid is written as "-": index 0, mid "0" and line "candidate:x" give "0 0
  // candidate:x".
  return std::to_string(candidate.sdpMLineIndex()) + " " + candidate.sdpMid().value_or("-") + " " + candidate.sdp();
}

RTCIceCandidate parseCandidateText(const std::string& text) {
  auto first = text.find(' ');
  // Only the first two spaces split the text, so the candidate line may itself contain spaces. A
  // mid written as "-" comes back as none.
  auto second = text.find(' ', first + 1);
  auto mid = text.substr(first + 1, second - first - 1);
  return RTCIceCandidate(text.substr(second + 1), std::stoi(text.substr(0, first)),
                         mid == "-" ? std::nullopt : std::optional<std::string>(mid));
}

}  // namespace testsupport
