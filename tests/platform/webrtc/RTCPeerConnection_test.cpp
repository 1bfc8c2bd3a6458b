#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gst/gst.h>

#include <platform/LogCapture.h>
#include <platform/SerialExecutor.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/WebRTCLoopback.h"
#include "GstEngine.h"
#include "PipelineTracer.h"
#include "SdpDirections.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using testsupport::LoopbackPeer;
using testsupport::PipelineTracer;
using testsupport::waitUntil;

// The tracer's hooks go in before the program's first test, so before any of its pipelines runs
// (GStreamer takes no lock to register them).
class TracerHooks : public ::testing::Environment {
 public:
  void SetUp() override { PipelineTracer::instance(); }
};
const auto* const kTracerHooks = ::testing::AddGlobalTestEnvironment(new TracerHooks);

// The kit's executor, the process's factory and the counts taken before the first call.
class LoopbackCall : public ::testing::Test {
 protected:
  LoopbackCall() : kit_("kit"), factory_(RTCPeerConnectionFactory::make()) {}

  std::unique_ptr<LoopbackPeer> peer() {
    return std::make_unique<LoopbackPeer>(*factory_, kit_.executor(), [this] { return kit_.isCurrent(); });
  }

  // Two sides with their local tracks, connected by an offer and an answer.
  std::pair<std::unique_ptr<LoopbackPeer>, std::unique_ptr<LoopbackPeer>> connectedPeers() {
    auto a = peer();
    auto b = peer();
    a->addLocalTracks();
    b->addLocalTracks();
    testsupport::connectPeers(*a, *b);
    return {std::move(a), std::move(b)};
  }

  // Each side's local candidates go to the other as they come.
  static void exchangeCandidates(LoopbackPeer& a, LoopbackPeer& b) {
    const auto forward = [](LoopbackPeer& to) {
      return [&to](const RTCIceCandidate& candidate) { to.connection()->addIceCandidateAsync(candidate, [](auto) {}); };
    };
    a.delegate()->onCandidate = forward(b);
    b.delegate()->onCandidate = forward(a);
  }

  // Waits until both sides have received video frames and audio buffers beyond the given counts;
  // when they have not, says what each side received and heard.
  static ::testing::AssertionResult mediaFlows(LoopbackPeer& a, LoopbackPeer& b, int frames = 5,
                                               std::uint64_t buffers = 5) {
    if (waitUntil(
            [&] {
              return a.remoteVideoFrames() >= frames && b.remoteVideoFrames() >= frames &&
                     a.remoteAudioBuffers() >= buffers && b.remoteAudioBuffers() >= buffers;
            },
            20s, 10ms)) {
      return ::testing::AssertionSuccess();
    }
    const auto side = [](LoopbackPeer& peer) {
      std::ostringstream text;
      text << peer.remoteVideoFrames() << " frames, " << peer.remoteAudioBuffers() << " audio buffers; events:";
      for (const auto& event : peer.delegate()->events()) text << " [" << event << "]";
      // Each media line of its own description, with its direction.
      if (const auto local = peer.connection()->localDescription()) {
        std::istringstream lines(local->sdp());
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.rfind("m=", 0) == 0 || line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" ||
              line == "a=inactive") {
            text << " {" << line << "}";
          }
        }
      }
      for (const auto& [stream, values] : peer.stats()) {
        text << "; " << stream << ":";
        for (const auto& [key, value] : values) text << " " << key << "=" << value;
      }
      return text.str();
    };
    return ::testing::AssertionFailure() << "no media both ways: offerer " << side(a) << "; answerer " << side(b);
  }

  // Nothing of the engine left: no connection, pipeline, element, and the threads and sockets
  // back to what there was before the first call.
  void expectNothingLeft(int threads, int sockets) {
    EXPECT_TRUE(waitUntil(
        [] {
          auto counts = rtcMediaEngineCounts();
          return counts.peerConnections == 0 && counts.pipelines == 0 && counts.elements == 0;
        },
        10s, 10ms));
    auto counts = rtcMediaEngineCounts();
    EXPECT_EQ(counts.peerConnections, 0);
    EXPECT_EQ(counts.pipelines, 0);
    EXPECT_EQ(counts.elements, 0);
    // GLib lets idle pool threads go after 15 s.
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() <= threads; }, 16s, 10ms))
        << testsupport::threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(waitUntil([&] { return testsupport::socketCount() <= sockets; }, 10s, 10ms))
        << testsupport::socketCount() << " sockets, " << sockets << " before";
  }

  SerialExecutor kit_;
  std::shared_ptr<RTCPeerConnectionFactory> factory_;
};

bool hasLine(const std::string& sdp, const std::string& prefix) { return sdp.find("\n" + prefix) != std::string::npos; }

TEST_F(LoopbackCall, CarriesOpusAndVp8BothWaysThroughTheInterfaceOnly) {
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  // The offer is made at once, before any media has flowed: it carries the SSRC and cname lines
  // and a real port on both media lines.
  auto offer = a->createOffer();
  EXPECT_EQ(offer.type(), RTCSdpType::offer);
  for (const auto* line : {"m=audio 9 ", "m=video 9 ", "a=rtpmap:111 OPUS/48000", "a=rtpmap:96 VP8/90000"}) {
    EXPECT_TRUE(hasLine(offer.sdp(), line)) << line << "\n" << offer.sdp();
  }
  std::size_t ssrcs = 0;
  for (auto at = offer.sdp().find("cname:"); at != std::string::npos; at = offer.sdp().find("cname:", at + 1)) ++ssrcs;
  EXPECT_EQ(ssrcs, 2u) << offer.sdp();

  auto forward = [](LoopbackPeer& to) {
    return [&to](const RTCIceCandidate& candidate) {
      to.connection()->addIceCandidateAsync(candidate, [](std::optional<RTCError> error) { EXPECT_FALSE(error); });
    };
  };
  a->delegate()->onCandidate = forward(*b);
  b->delegate()->onCandidate = forward(*a);
  a->setLocal(offer);
  b->setRemote(offer);
  auto answer = b->createAnswer();
  EXPECT_TRUE(hasLine(answer.sdp(), "m=video 9 ")) << answer.sdp();
  b->setLocal(answer);
  a->setRemote(answer);
  ASSERT_EQ(a->connection()->localDescription()->sdp(), offer.sdp());
  // Both name the tracks as the application did.
  for (const auto& sdp : {offer.sdp(), answer.sdp()}) {
    for (const auto* line : {"a=msid:Local LocalAudio\r", "a=msid:Local LocalVideo\r"}) {
      EXPECT_TRUE(hasLine(sdp, line)) << line << "\n" << sdp;
    }
    EXPECT_EQ(sdp.find("webrtctransceiver"), std::string::npos) << sdp;
  }

  ASSERT_TRUE(mediaFlows(*a, *b)) << a->remoteVideoFrames() << " " << b->remoteVideoFrames() << " "
                                  << a->remoteAudioBuffers() << " " << b->remoteAudioBuffers();
  EXPECT_EQ(a->renderer()->lastWidth(), 160);

  for (auto* side : {a.get(), b.get()}) {
    auto delegate = side->delegate();
    EXPECT_TRUE(delegate->allOnExecutor());
    EXPECT_GE(delegate->count("candidate"), 1);
    EXPECT_EQ(delegate->count("stream added"), 1);
    EXPECT_GE(delegate->count("signaling 0"), 1);
    EXPECT_EQ(delegate->count("gathering 2"), 1);
    EXPECT_TRUE(delegate->count("ice 2") + delegate->count("ice 3") >= 1);
    // Every transceiver has its media line now.
    for (const auto& transceiver : side->connection()->transceivers()) EXPECT_TRUE(transceiver->mid());
  }
  a->close();
  b->close();
}

// Every mention of one payload type in an SDP text becomes another.
std::string renumber(std::string sdp, const std::string& from, const std::string& to) {
  for (const std::string prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    for (auto at = sdp.find(prefix + from + " "); at != std::string::npos;
         at = sdp.find(prefix + from + " ", at + prefix.size() + to.size())) {
      sdp.replace(at + prefix.size(), from.size(), to);
    }
  }
  auto video = sdp.find("m=video ");
  auto end = sdp.find('\n', video);
  auto line = sdp.substr(video, end - video);
  if (auto at = line.find(" " + from); at != std::string::npos) line.replace(at + 1, from.size(), to);
  return sdp.replace(video, end - video, line);
}

// Opus with H264 between two peers, with the payload type the offer gives: the answer keeps it,
// sends on that line, and video flows both ways.
TEST_F(LoopbackCall, AnswersH264OnThePayloadTypeOfTheOffer) {
  auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  for (const std::string payload : {"102", "125"}) {
    auto a = std::make_unique<LoopbackPeer>(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
    auto b = std::make_unique<LoopbackPeer>(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
    a->addLocalTracks();
    b->addLocalTracks();
    std::string offered;
    testsupport::connectPeers(*a, *b, [&](std::string sdp) {
      EXPECT_TRUE(hasLine(sdp, "a=rtpmap:102 H264/90000")) << sdp;
      offered = renumber(std::move(sdp), "102", payload);
      return offered;
    });
    const auto answer = b->connection()->localDescription()->sdp();
    EXPECT_TRUE(hasLine(answer, "a=rtpmap:" + payload + " H264/90000")) << answer;
    EXPECT_TRUE(hasLine(answer, "a=rtpmap:111 OPUS/48000")) << answer;
    EXPECT_FALSE(hasLine(answer, "a=recvonly")) << answer;
    // Each format parameter once.
    const auto fmtp = answer.find("a=fmtp:" + payload + " ");
    ASSERT_NE(fmtp, std::string::npos) << answer;
    const auto parameters = answer.substr(fmtp, answer.find('\r', fmtp) - fmtp);
    EXPECT_EQ(parameters.find("level-asymmetry-allowed"), parameters.rfind("level-asymmetry-allowed")) << parameters;
    EXPECT_TRUE(mediaFlows(*a, *b)) << payload << ": " << a->remoteVideoFrames() << " " << b->remoteVideoFrames();
    EXPECT_EQ(b->renderer()->lastWidth(), 160);
    a->close();
    b->close();
  }
}

// An offer whose bundled lines each carry their own ICE credentials, as many peers write a first
// offer, is answered and its media flows both ways, candidates of every line included.
TEST_F(LoopbackCall, AnswersABundleWhoseLinesCarryTheirOwnCredentials) {
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  exchangeCandidates(*a, *b);
  auto offer = a->createOffer();
  a->setLocal(offer);
  // The video line's credentials as the offering peer's own.
  auto sdp = offer.sdp();
  const auto video = sdp.find("m=video");
  for (const std::string field : {"a=ice-ufrag:", "a=ice-pwd:"}) sdp.replace(sdp.find(field, video) + field.size(), 4, "Zq9x");
  b->setRemote(RTCSessionDescription(RTCSdpType::offer, sdp));
  auto answer = b->createAnswer();
  b->setLocal(answer);
  a->setRemote(answer);
  EXPECT_TRUE(mediaFlows(*a, *b)) << a->remoteVideoFrames() << " " << b->remoteVideoFrames() << " "
                                  << a->remoteAudioBuffers() << " " << b->remoteAudioBuffers();
  a->close();
  b->close();
}

// An offer whose only video format can be neither sent nor decoded here has its video line
// refused (port 0, out of the bundle), with a log line that says why; the audio line is answered
// and its media flows both ways.
TEST_F(LoopbackCall, RefusesAVideoLineWithNothingItCanSendOrDecode) {
  LogCapture capture;
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  exchangeCandidates(*a, *b);
  auto offer = a->createOffer();
  a->setLocal(offer);
  auto sdp = offer.sdp();
  sdp.replace(sdp.find("VP8/90000"), 3, "XYZ");
  b->setRemote(RTCSessionDescription(RTCSdpType::offer, sdp));
  const auto answer = b->createAnswer();
  EXPECT_TRUE(hasLine(answer.sdp(), "m=video 0 ")) << answer.sdp();
  EXPECT_TRUE(hasLine(answer.sdp(), "a=rtpmap:111 OPUS/48000")) << answer.sdp();
  EXPECT_FALSE(hasLine(answer.sdp(), "a=group:BUNDLE audio0 video1")) << answer.sdp();
  EXPECT_TRUE(capture.contains("No video format of the description can be sent or decoded here: the video line is refused"));
  b->setLocal(answer);
  a->setRemote(answer);
  EXPECT_TRUE(testsupport::waitUntil([&] { return a->remoteAudioBuffers() > 10 && b->remoteAudioBuffers() > 10; }, 20s))
      << a->remoteAudioBuffers() << " " << b->remoteAudioBuffers();
  a->close();
  b->close();
}

// The largest difference of a plane from `value`, `margin` samples in from every edge.
int planeDeviation(const std::uint8_t* plane, int stride, int width, int height, int margin, std::uint8_t value) {
  int worst = 0;
  for (int row = margin; row < height - margin; ++row) {
    for (int column = margin; column < width - margin; ++column) {
      worst = std::max(worst, std::abs(int(plane[row * stride + column]) - int(value)));
    }
  }
  return worst;
}

// Pictures of any size cross a call with either codec: each arrives at its size and in its
// colour, or (where an encoder refuses a size) the line fails with a warning in the log while
// the call goes on.
TEST_F(LoopbackCall, PicturesOfAnySizeArriveWholeAndInTheirColour) {
  const std::array<std::uint8_t, 3> colour{150, 60, 190};
  const auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  struct Size {
    int width;
    int height;
  };
  for (auto* factory : {factory_.get(), h264.get()}) {
    for (const auto& size : {Size{320, 240}, Size{322, 240}, Size{320, 241}, Size{426, 240}, Size{854, 480},
                             Size{100, 76}, Size{1280, 720}}) {
      const std::string label = std::string(factory == h264.get() ? "H264 " : "VP8 ") + std::to_string(size.width) +
                                "x" + std::to_string(size.height);
      SCOPED_TRACE(label);
      LogCapture capture;
      LoopbackPeer a(*factory, kit_.executor(), [this] { return kit_.isCurrent(); });
      LoopbackPeer b(*factory, kit_.executor(), [this] { return kit_.isCurrent(); });
      a.addLocalTracks({size.width, size.height, colour});
      b.addLocalTracks();
      testsupport::connectPeers(a, b);
      // OpenH264 takes even sizes only: an odd last row or column is left out.
      const int width = factory == h264.get() ? size.width & ~1 : size.width;
      const int height = factory == h264.get() ? size.height & ~1 : size.height;
      const auto arrived = [&] {
        const auto picture = b.renderer()->lastPicture();
        return picture && picture->width() == width && picture->height() == height;
      };
      const bool whole = waitUntil([&] { return arrived() && b.remoteVideoFrames() >= 5; }, 20s, 20ms);
      // The call itself goes on: the other way, and the sound both ways.
      EXPECT_TRUE(mediaFlows(b, a, 5, 5)) << a.remoteVideoFrames() << " " << b.remoteVideoFrames() << " "
                                          << a.remoteAudioBuffers() << " " << b.remoteAudioBuffers();
      if (!whole) {
        EXPECT_TRUE(capture.contains("GStreamer: ")) << "no picture and no failure";
        continue;
      }
      // The first pictures of a large size may come coarse; the encoder refines a still picture.
      std::array<int, 3> deviation{};
      EXPECT_TRUE(waitUntil(
          [&] {
            const auto picture = b.renderer()->lastPicture();
            const int chromaWidth = picture->chromaWidth();
            const int chromaHeight = picture->chromaHeight();
            deviation = {planeDeviation(picture->dataY(), picture->strideY(), width, height, 4, colour[0]),
                         planeDeviation(picture->dataU(), picture->strideU(), chromaWidth, chromaHeight, 2, colour[1]),
                         planeDeviation(picture->dataV(), picture->strideV(), chromaWidth, chromaHeight, 2, colour[2])};
            return *std::max_element(deviation.begin(), deviation.end()) <= 4;
          },
          10s, 50ms))
          << "Y, U, V off by " << deviation[0] << ", " << deviation[1] << ", " << deviation[2];
      a.close();
      b.close();
    }
  }
}

// A connection whose local video is off rebuilds its H264 branch for the payload type of an
// offer: the new branch has no picture to give webrtcbin its caps with, so that description
// waits. Meanwhile another connection of the process sets its remote description, and only
// once it has completed is the video switched on: the waiting description then goes on with the
// new branch's caps, and the answer sends H264 on the offer's payload type.
TEST_F(LoopbackCall, ABranchRebuiltWithVideoOffHoldsUpNoOtherConnection) {
  const auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  LogCapture capture;
  auto offerer = std::make_unique<LoopbackPeer>(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
  auto rebuilding = std::make_unique<LoopbackPeer>(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
  auto otherOfferer = peer();
  auto other = peer();
  for (auto* side : {offerer.get(), rebuilding.get(), otherOfferer.get(), other.get()}) side->addLocalTracks();
  rebuilding->localVideo()->setIsEnabled(false);
  const auto offer = offerer->createOffer();
  offerer->setLocal(offer);
  const auto otherOffer = otherOfferer->createOffer();
  otherOfferer->setLocal(otherOffer);

  std::atomic<int> completions{0};
  std::atomic<int> rebuiltAs{0};
  std::atomic<int> otherAs{0};
  rebuilding->connection()->setRemoteDescriptionAsync(
      RTCSessionDescription(RTCSdpType::offer, renumber(offer.sdp(), "102", "125")), [&](std::optional<RTCError> error) {
        EXPECT_FALSE(error);
        rebuiltAs.store(++completions);
      });
  ASSERT_TRUE(waitUntil([&] { return capture.contains("Sending H264 with payload type 125"); }, 10s));
  other->connection()->setRemoteDescriptionAsync(otherOffer, [&](std::optional<RTCError> error) {
    EXPECT_FALSE(error);
    otherAs.store(++completions);
    rebuilding->localVideo()->setIsEnabled(true);
  });
  ASSERT_TRUE(waitUntil([&] { return completions.load() == 2; }, 20s));
  EXPECT_EQ(otherAs.load(), 1);
  EXPECT_EQ(rebuiltAs.load(), 2);
  const auto answer = rebuilding->createAnswer();
  EXPECT_TRUE(hasLine(answer.sdp(), "a=rtpmap:125 H264/90000")) << answer.sdp();
  for (auto* side : {offerer.get(), rebuilding.get(), otherOfferer.get(), other.get()}) side->close();
}

// A description waiting for a rebuilt branch's caps ends with the close: its completion fails
// once, and the connection's media goes.
TEST_F(LoopbackCall, CloseEndsADescriptionWaitingForItsBranch) {
  const auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  LogCapture capture;
  LoopbackPeer offerer(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
  LoopbackPeer rebuilding(*h264, kit_.executor(), [this] { return kit_.isCurrent(); });
  offerer.addLocalTracks();
  rebuilding.addLocalTracks();
  rebuilding.localVideo()->setIsEnabled(false);
  const auto offer = offerer.createOffer();
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
  rebuilding.connection()->setRemoteDescriptionAsync(
      RTCSessionDescription(RTCSdpType::offer, renumber(offer.sdp(), "102", "125")), [&](std::optional<RTCError> error) {
        calls.fetch_add(1);
        failed.store(error.has_value());
      });
  ASSERT_TRUE(waitUntil([&] { return capture.contains("Sending H264 with payload type 125"); }, 10s));
  rebuilding.close();
  offerer.close();
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_TRUE(failed.load());
  EXPECT_TRUE(waitUntil([] { return rtcMediaEngineCounts().peerConnections == 0; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(capture.contains("without pictures"));
}

std::int64_t number(const std::map<std::string, std::string>& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? -1 : std::stoll(found->second);
}

// A clean call's legacy reports: one per stream and kind, packets counted and growing, none
// lost, the pictures' width both ways, the levels of the tone; a silent microphone reads 0, and
// one not measured yet (nothing has reached its meter) reads nothing rather than 0.
TEST_F(LoopbackCall, StatisticsOfACleanCall) {
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  testsupport::connectPeers(*a, *b);
  for (auto* side : {a.get(), b.get()}) EXPECT_NE(side->stats()["audio sent"]["audioInputLevel"], "0");
  ASSERT_TRUE(mediaFlows(*a, *b, 10, 10));
  const auto before = a->stats();
  std::this_thread::sleep_for(500ms);
  for (auto* side : {a.get(), b.get()}) {
    auto stats = side->stats();
    ASSERT_EQ(stats.size(), 4u);
    for (const auto* sent : {"audio sent", "video sent"}) EXPECT_GT(number(stats[sent], "packetsSent"), 0) << sent;
    for (const auto* received : {"audio received", "video received"}) {
      EXPECT_GT(number(stats[received], "packetsReceived"), 0) << received;
      EXPECT_EQ(stats[received]["packetsLost"], "0") << received;
    }
    EXPECT_EQ(stats["video sent"]["googFrameWidthSent"], "160");
    EXPECT_EQ(stats["video received"]["googFrameWidthReceived"], "160");
    EXPECT_FALSE(stats["audio received"].count("googFrameWidthReceived"));
    // The tone is sent at a twentieth of full scale.
    EXPECT_GT(number(stats["audio sent"], "audioInputLevel"), 1000);
    EXPECT_GT(number(stats["audio received"], "audioOutputLevel"), 500);
  }
  auto after = a->stats();
  for (const auto& [stream, key] : std::vector<std::pair<std::string, std::string>>{
           {"audio sent", "packetsSent"}, {"video sent", "packetsSent"},
           {"audio received", "packetsReceived"}, {"video received", "packetsReceived"}}) {
    EXPECT_GT(number(after[stream], key), number(before.at(stream), key)) << stream;
  }

  a->localAudio()->setIsEnabled(false);
  EXPECT_TRUE(waitUntil([&] { return a->stats()["audio sent"]["audioInputLevel"] == "0"; }, 5s, 100ms));
  a->close();
  b->close();
  // Closed: the request still completes, with nothing.
  EXPECT_TRUE(a->stats().empty());
}

// Hold, resume, send-only and receive-only by re-offer on one call, either side offering: a
// line that does not send holds its frames back at its valve, and the other side receives
// nothing more until the line sends again.
TEST_F(LoopbackCall, DirectionsByReofferStopAndRestartTheMedia) {
  using Direction = RTCRtpTransceiverDirection;
  auto [a, b] = connectedPeers();
  ASSERT_TRUE(mediaFlows(*a, *b));
  for (auto* side : {a.get(), b.get()}) side->constraints = RTCMediaConstraints();

  struct Step {
    bool aOffers;
    Direction asked;  // by the offering side, on both lines
    bool aReceives;
    bool bReceives;
  };
  for (const auto& step : {Step{true, Direction::inactive, false, false}, Step{true, Direction::sendRecv, true, true},
                           Step{false, Direction::sendOnly, true, false}, Step{false, Direction::recvOnly, false, true},
                           Step{false, Direction::sendRecv, true, true}}) {
    const std::string label = std::string(step.aOffers ? "a" : "b") + " offers " + gst::sdpName(step.asked);
    auto& offerer = step.aOffers ? *a : *b;
    auto& answerer = step.aOffers ? *b : *a;
    for (const auto& transceiver : offerer.connection()->transceivers()) transceiver->setDirection(step.asked);
    auto offer = offerer.createOffer();
    offerer.setLocal(offer);
    answerer.setRemote(offer);
    auto answer = answerer.createAnswer();
    answerer.setLocal(answer);
    offerer.setRemote(answer);
    for (const auto& [sdp, direction] : {std::pair{offer.sdp(), step.asked}, std::pair{answer.sdp(), gst::reversed(step.asked)}}) {
      auto lines = gst::sdpMediaLines(sdp);
      ASSERT_EQ(lines.size(), 2u) << label;
      for (const auto& line : lines) EXPECT_EQ(line.direction, direction) << label << "\n" << sdp;
    }

    struct Seen {
      int frames;
      std::uint64_t buffers;
      std::int64_t packets;
      std::int64_t held;
    };
    auto seen = [](LoopbackPeer& side) {
      auto stats = side.stats();
      return Seen{side.remoteVideoFrames(), side.remoteAudioBuffers(),
                  number(stats["video received"], "packetsReceived"), number(stats["video sent"], "framesHeld")};
    };
    // What was under way arrives: a side that is to receive nothing keeps still for 300 ms.
    for (auto [side, receives] : {std::pair{a.get(), step.aReceives}, std::pair{b.get(), step.bReceives}}) {
      if (receives) continue;
      waitUntil([&, side = side] {
        const auto before = seen(*side);
        std::this_thread::sleep_for(300ms);
        const auto after = seen(*side);
        return after.frames == before.frames && after.buffers == before.buffers && after.packets == before.packets;
      }, 5s, 0ms);
    }
    const Seen aBefore = seen(*a);
    const Seen bBefore = seen(*b);
    // A side that receives nothing: its peer's valve holds back 30 frames meanwhile.
    for (auto [receiver, sender, receives] : {std::tuple{a.get(), b.get(), step.aReceives},
                                              std::tuple{b.get(), a.get(), step.bReceives}}) {
      const auto& before = receiver == a.get() ? aBefore : bBefore;
      const auto& senderBefore = sender == a.get() ? aBefore : bBefore;
      if (receives) {
        EXPECT_TRUE(waitUntil([&] {
          return receiver->remoteVideoFrames() >= before.frames + 10 && receiver->remoteAudioBuffers() >= before.buffers + 10;
        }, 10s, 20ms)) << label;
      } else {
        EXPECT_TRUE(waitUntil([&] { return number(sender->stats()["video sent"], "framesHeld") >= senderBefore.held + 30; },
                              10s, 100ms)) << label;
        const auto now = seen(*receiver);
        EXPECT_EQ(now.frames, before.frames) << label;
        EXPECT_EQ(now.buffers, before.buffers) << label;
        EXPECT_EQ(now.packets, before.packets) << label;
      }
    }
  }
  a->close();
  b->close();
}

TEST_F(LoopbackCall, TwentyCallsInARowLeaveNothingBehind) {
  ASSERT_TRUE(waitUntil([] { return rtcMediaEngineCounts().initialised; }, 30s));
  const int threads = testsupport::threadCount();
  const int sockets = testsupport::socketCount();
  for (int call = 0; call < 20; ++call) {
    auto a = peer();
    auto b = peer();
    a->addLocalTracks();
    b->addLocalTracks();
    testsupport::connectPeers(*a, *b);
    ASSERT_TRUE(mediaFlows(*a, *b, 1, 1)) << "call " << call;
    // Every candidate names its media line: a peer refuses one that does not.
    for (auto* side : {a.get(), b.get()}) EXPECT_EQ(side->delegate()->count("candidate without its line"), 0) << call;
    a->close();
    b->close();
  }
  expectNothingLeft(threads, sockets);
}

// The application runs a GStreamer pipeline of its own through three calls: the engine neither
// waits for the application's tasks nor changes GLib's process-wide settings, and what the calls
// started is gone again within GLib's idle time.
TEST_F(LoopbackCall, AnApplicationPipelineRunsThroughCallsThatComeAndGo) {
  ASSERT_TRUE(waitUntil([] { return rtcMediaEngineCounts().initialised; }, 30s));
  GstElement* application = gst_parse_launch("audiotestsrc is-live=true ! fakesink sync=true", nullptr);
  ASSERT_NE(application, nullptr);
  ASSERT_NE(gst_element_set_state(application, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(application, nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  const guint idleTime = g_thread_pool_get_max_idle_time();
  const int threads = testsupport::threadCount();
  for (int call = 0; call < 3; ++call) {
    auto a = peer();
    auto b = peer();
    a->addLocalTracks();
    b->addLocalTracks();
    testsupport::connectPeers(*a, *b);
    EXPECT_TRUE(mediaFlows(*a, *b, 1, 1)) << "call " << call;
    a->close();
    b->close();
  }
  EXPECT_EQ(g_thread_pool_get_max_idle_time(), idleTime);
  EXPECT_EQ(idleTime, 15000U);  // GLib's own
  EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() <= threads; }, 16s, 50ms))
      << testsupport::threadCount() << " threads, " << threads << " before the first call";
  gst_element_set_state(application, GST_STATE_NULL);
  gst_object_unref(application);
}

TEST_F(LoopbackCall, CloseReportsTheClosedStatesLastAndFailsWhatIsPendingOnce) {
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  testsupport::connectPeers(*a, *b);
  ASSERT_TRUE(mediaFlows(*a, *b, 1, 1));

  // The engine's thread is held, so the offer is still pending when the connection closes.
  std::promise<void> hold;
  asio::post(gst::mediaExecutor().executor(), [held = hold.get_future().share()] { held.wait(); });
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
  a->connection()->offerAsync(RTCMediaConstraints(), [&](auto description, auto error) {
    calls.fetch_add(1);
    failed.store(!description && error.has_value());
  });
  a->close();
  a->close();
  hold.set_value();
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_TRUE(failed.load());

  // Operations after the close fail at once; none reaches the engine.
  std::atomic<int> late{0};
  a->connection()->setRemoteDescriptionAsync(RTCSessionDescription(RTCSdpType::answer, "v=0"), [&](auto error) {
    if (error) late.fetch_add(1);
  });
  EXPECT_EQ(a->connection()->addTrack(std::make_shared<RTCAudioTrack>(nullptr, "x"), {}), nullptr);
  ASSERT_TRUE(waitUntil([&] { return late.load() == 1; }));

  // The peer stops sending; nothing more reaches the closed side's delegate.
  ASSERT_TRUE(waitUntil([&] { return a->delegate()->count("ice 6") == 1; }));
  auto events = a->delegate()->events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->delegate()->events(), events);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "signaling 5");
  EXPECT_EQ(events.back(), "ice 6");
  EXPECT_EQ(calls.load(), 1);
  b->close();
}

TEST_F(LoopbackCall, CandidatesAndServersBeforeTheFirstNegotiation) {
  auto a = peer();
  a->addLocalTracks();
  // The servers of a call can still be given before the first description.
  RTCConfiguration configuration = LoopbackPeer::loopbackConfiguration();
  configuration.setIceServers({RTCIceServer({"stun:127.0.0.1:3478"})});
  EXPECT_TRUE(a->connection()->setConfiguration(configuration));

  struct Case {
    const char* line;
    bool accepted;
  };
  for (const auto& c : {Case{"", true}, Case{"a=end-of-candidates", true}, Case{"bogus", false},
                        Case{"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ", false}}) {
    auto error = a->addCandidate(RTCIceCandidate(c.line, 0, "audio0"));
    EXPECT_EQ(!error.has_value(), c.accepted) << c.line;
  }
  auto offer = a->createOffer();
  a->setLocal(offer);
  EXPECT_FALSE(a->connection()->setConfiguration(configuration));
  a->close();
}

// Whether this host has an IPv6 loopback address to gather on.
bool hasIpv6Loopback() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  std::error_code error;
  socket.open(asio::ip::udp::v6(), error);
  if (!error) socket.bind({asio::ip::make_address("::1"), 0}, error);
  return !error;
}

// The settings of the kit's configuration and constraints that the engine takes, read back from
// an offer and the candidates gathered for it: RTCP multiplexing required and DTLS keying on
// every line; IPv6 candidates unless the "googIPv6" constraint is false; TCP candidates (active
// and passive) when the TCP candidate policy is enabled.
TEST_F(LoopbackCall, TheOfferAndItsCandidatesFollowTheConfigurationAndConstraints) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
  struct Case {
    const char* what;
    const char* ipv6;
    RTCTcpCandidatePolicy tcp;
    std::vector<std::string> pinned;
    std::set<std::string> gathered;  // "<transport> <address>[ <tcptype>]"
  };
  const std::vector<Case> cases{
      {"as the kit asks", kRTCMediaConstraintsValueTrue, RTCTcpCandidatePolicy::enabled, {"127.0.0.1", "::1"},
       {"UDP 127.0.0.1", "TCP 127.0.0.1 active", "TCP 127.0.0.1 passive", "UDP ::1", "TCP ::1 active",
        "TCP ::1 passive"}},
      {"no IPv6, no TCP", kRTCMediaConstraintsValueFalse, RTCTcpCandidatePolicy::disabled, {"127.0.0.1", "::1"},
       {"UDP 127.0.0.1"}},
      // Left with no address, the agent gathers nothing (not every address of the host).
      {"no IPv6 and only IPv6 given", kRTCMediaConstraintsValueFalse, RTCTcpCandidatePolicy::enabled, {"::1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RTCConfiguration configuration;
    configuration.setContinualGatheringPolicy(RTCContinualGatheringPolicy::gatherContinually);
    configuration.setDisableIPV6OnWiFi(false);
    configuration.setBundlePolicy(RTCBundlePolicy::balanced);
    configuration.setRtcpMuxPolicy(RTCRtcpMuxPolicy::require);
    configuration.setTcpCandidatePolicy(c.tcp);
    configuration.setLocalAddresses(c.pinned);
    const RTCMediaConstraints constraints(
        {}, {{"DtlsSrtpKeyAgreement", kRTCMediaConstraintsValueTrue}, {"googIPv6", c.ipv6}});
    auto a = std::make_unique<LoopbackPeer>(*factory_, kit_.executor(), [this] { return kit_.isCurrent(); },
                                            configuration, constraints);
    std::mutex mutex;
    std::set<std::string> gathered;
    a->delegate()->onCandidate = [&](const RTCIceCandidate& candidate) {
      // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [tcptype <t>]"
      std::istringstream fields(candidate.sdp());
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
      ASSERT_GE(field.size(), 8u) << candidate.sdp();
      std::string seen = field[2] + " " + field[4];
      if (field.size() >= 10 && field[8] == "tcptype") seen += " " + field[9];
      std::lock_guard lock(mutex);
      gathered.insert(seen);
    };
    a->addLocalTracks();
    const auto offer = a->createOffer();
    a->setLocal(offer);
    ASSERT_TRUE(waitUntil([&] { return a->delegate()->count("gathering 2") > 0; }, 30s));

    // Each media line's section, from its "m=" up to the next.
    const std::string& sdp = offer.sdp();
    int lines = 0;
    for (auto start = sdp.find("\nm="); start != std::string::npos;) {
      const auto end = sdp.find("\nm=", start + 1);
      const std::string section = sdp.substr(start + 1, end == std::string::npos ? end : end - start);
      start = end;
      ++lines;
      EXPECT_NE(section.find(" UDP/TLS/RTP/SAVPF "), std::string::npos) << section;
      for (const char* line : {"a=rtcp-mux\r\n", "a=rtcp-mux-only\r\n", "a=fingerprint:sha-256 ", "a=setup:actpass"}) {
        EXPECT_NE(section.find(line), std::string::npos) << line << " in " << section;
      }
    }
    EXPECT_EQ(lines, 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(gathered, c.gathered);
    a->close();
  }
}

// Every mention of a payload type in the section of the first media line of a kind becomes
// another, or goes with its attribute lines when the other is empty.
std::string renumberIn(const std::string& sdp, const std::string& media, const std::string& from,
                       const std::string& to) {
  std::istringstream lines(sdp);
  std::string result;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    const bool carriage = !line.empty() && line.back() == '\r';
    if (carriage) line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      inside = line.rfind("m=" + media + " ", 0) == 0;
      if (inside) {
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        line.clear();
        for (std::size_t i = 0; i < field.size(); ++i) {
          const auto& kept = i > 2 && field[i] == from ? to : field[i];
          if (!kept.empty()) line += (i ? " " : "") + kept;
        }
      }
    } else if (inside) {
      bool gone = false;
      for (const std::string prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (line.rfind(prefix + from + " ", 0) != 0) continue;
        gone = to.empty();
        line.replace(prefix.size(), from.size(), to);
      }
      if (gone) continue;
    }
    result += line + (carriage ? "\r\n" : "\n");
  }
  return result;
}

// Calls whose pipelines the test reaches through GStreamer's tracing, one side's pipeline
// watched.
class PipelineWindows : public LoopbackCall {
 protected:
  PipelineWindows() : tracer_(PipelineTracer::instance()) { tracer_.reset(); }
  ~PipelineWindows() override { tracer_.reset(); }

  // A side whose pipeline is watched: its tracks are on, so its pipeline and branches are made.
  std::unique_ptr<LoopbackPeer> watchedPeer(RTCPeerConnectionFactory& factory) {
    tracer_.watchNextPipelines();
    auto side = std::make_unique<LoopbackPeer>(factory, kit_.executor(), [this] { return kit_.isCurrent(); });
    side->addLocalTracks();
    EXPECT_TRUE(tracer_.waitForWatchedPipeline(10s));
    return side;
  }

  // Each side receives more video frames and audio buffers than it had received.
  static ::testing::AssertionResult mediaGoesOn(LoopbackPeer& a, LoopbackPeer& b) {
    const auto counts = [&] {
      return std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(a.remoteVideoFrames()),
                                          static_cast<std::uint64_t>(b.remoteVideoFrames()), a.remoteAudioBuffers(),
                                          b.remoteAudioBuffers()};
    };
    const auto before = counts();
    const std::array<std::uint64_t, 4> more{10, 10, 50, 50};
    const auto enough = [&] {
      const auto now = counts();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] < before[i] + more[i]) return false;
      }
      return true;
    };
    if (waitUntil(enough, 20s, 10ms)) return ::testing::AssertionSuccess();
    const auto now = counts();
    return ::testing::AssertionFailure() << "video frames " << before[0] << "->" << now[0] << " and " << before[1]
                                         << "->" << now[1] << ", audio buffers " << before[2] << "->" << now[2]
                                         << " and " << before[3] << "->" << now[3];
  }

  PipelineTracer& tracer_;
};

// A side rebuilds sending branches right after it made them, while their first buffers are on
// their way out: the answering side for an offer numbered as some peers number theirs (Opus 96,
// VP8 97), the offering side for an answer that takes VP8 over its H264. Those buffers, held
// until their branches are being taken out, end quietly: no element posts an error, and both
// sides see and hear each other.
TEST_F(PipelineWindows, BranchesRebuiltForTheOtherSidesPayloadTypesEndTheirFirstBuffersQuietly) {
  const auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  struct Case {
    const char* what;
    bool offererWatched;
    RTCPeerConnectionFactory& offering;
    std::vector<std::string> held;
    std::function<std::string(std::string)> rewriteOffer;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"the answering side, for an offer numbered Opus 96 and VP8 97", false, *factory_, {"audio", "video"},
       [](std::string sdp) {
         EXPECT_TRUE(hasLine(sdp, "a=rtpmap:111 OPUS/48000")) << sdp;
         EXPECT_TRUE(hasLine(sdp, "a=rtpmap:96 VP8/90000")) << sdp;
         return renumberIn(renumberIn(sdp, "video", "96", "97"), "audio", "111", "96");
       },
       {"Sending OPUS with payload type 96", "Sending VP8 with payload type 97"}},
      {"the offering side, for an answer that takes VP8 over its H264", true, *h264, {"video"}, nullptr,
       {"Sending VP8 with payload type 96"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tracer_.reset();
    LogCapture capture;
    for (const auto& media : c.held) tracer_.holdNextPushesOut(media, 1);
    std::unique_ptr<LoopbackPeer> offerer;
    std::unique_ptr<LoopbackPeer> answerer;
    if (c.offererWatched) {
      offerer = watchedPeer(c.offering);
      answerer = peer();
      answerer->addLocalTracks();
    } else {
      answerer = watchedPeer(*factory_);
      offerer = std::make_unique<LoopbackPeer>(c.offering, kit_.executor(), [this] { return kit_.isCurrent(); });
      offerer->addLocalTracks();
    }
    ASSERT_TRUE(tracer_.waitForHolds(static_cast<int>(c.held.size()), 10s));
    testsupport::connectPeers(*offerer, *answerer, c.rewriteOffer);
    for (const auto& line : c.sent) EXPECT_TRUE(capture.contains(line)) << line;
    const auto releases = tracer_.releases();
    EXPECT_EQ(releases.size(), c.held.size());
    for (const auto& release : releases) EXPECT_TRUE(release.byTakeOut) << release.branch;
    EXPECT_TRUE(mediaFlows(*offerer, *answerer));
    EXPECT_EQ(tracer_.errors(), std::vector<std::string>{});
    offerer->close();
    answerer->close();
  }
}

// Each side's received audio across a change its sender makes, from a reading just before the
// change (taken here) to 8 s after it (in what this returns): its decoded frames, read every half
// second, never go back and grow; no stall is logged while it plays; its remote stream holds its
// audio track once, announced once.
std::function<void()> expectOneReceivedAudio(LoopbackPeer& other, LoopbackPeer& watched, const LogCapture& capture) {
  using Sides = std::array<std::pair<const char*, LoopbackPeer*>, 2>;
  const Sides sides{{{"other side", &other}, {"watched side", &watched}}};
  auto decoded = std::make_shared<std::map<const char*, std::vector<std::int64_t>>>();
  const auto read = [sides, decoded] {
    for (const auto& [name, side] : sides) {
      (*decoded)[name].push_back(number(side->stats()["audio received"], "framesDecoded"));
    }
  };
  read();
  return [sides, decoded, read, &capture] {
    const auto start = std::chrono::steady_clock::now();
    for (int reading = 0; reading <= 16; ++reading) {
      std::this_thread::sleep_until(start + reading * 500ms);
      read();
    }
    for (const auto& [name, side] : sides) {
      SCOPED_TRACE(name);
      const auto& counts = (*decoded)[name];
      EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << ::testing::PrintToString(counts);
      EXPECT_GT(counts.back(), counts.front()) << ::testing::PrintToString(counts);
      const auto stream = side->delegate()->addedStream();
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->audioTracks().size(), 1u);
      EXPECT_EQ(side->delegate()->count("receiving audio"), 1);
    }
    EXPECT_FALSE(capture.contains("reaches its output no more"));
  };
}


// The candidates of two sides, each handed to the other once released (until then held back, as
// between an answer and DTLS, or for ever, as for a call whose ICE never connects).
class CandidateRelay {
 public:
  CandidateRelay(LoopbackPeer& a, LoopbackPeer& b) : toA_(relay(b, a)), toB_(relay(a, b)) {}
  void release() {
    for (const auto& queue : {toA_, toB_}) {
      std::vector<RTCIceCandidate> held;
      {
        std::lock_guard lock(queue->mutex);
        queue->open = true;
        held.swap(queue->held);
      }
      if (auto target = queue->to.lock()) {
        for (const auto& candidate : held) target->addIceCandidateAsync(candidate, [](auto) {});
      }
    }
  }

 private:
  struct Queue {
    std::mutex mutex;
    bool open = false;
    std::vector<RTCIceCandidate> held;
    std::weak_ptr<RTCPeerConnection> to;
  };
  static std::shared_ptr<Queue> relay(LoopbackPeer& from, LoopbackPeer& to) {
    auto queue = std::make_shared<Queue>();
    queue->to = to.connection();
    from.delegate()->onCandidate = [queue](const RTCIceCandidate& candidate) {
      {
        std::lock_guard lock(queue->mutex);
        if (!queue->open) return queue->held.push_back(candidate);
      }
      if (auto target = queue->to.lock()) target->addIceCandidateAsync(candidate, [](auto) {});
    };
    return queue;
  }
  std::shared_ptr<Queue> toA_;
  std::shared_ptr<Queue> toB_;
};

// GStreamer's warnings and criticals while it lives, by their text.
class GLibWarnings {
 public:
  GLibWarnings() : previous_(g_log_set_default_handler(take, this)) {}
  ~GLibWarnings() { g_log_set_default_handler(previous_, nullptr); }
  GLibWarnings(const GLibWarnings&) = delete;
  GLibWarnings& operator=(const GLibWarnings&) = delete;
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  static void take(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<GLibWarnings*>(data);
    if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
      std::lock_guard lock(self->mutex_);
      self->texts_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Whether received packets carry one stream: each numbered after the one before, and stamped
// no earlier than it and no more than two seconds later (at the highest clock rate, of video).
::testing::AssertionResult oneStream(const std::vector<PipelineTracer::Packet>& packets) {
  if (packets.size() < 10) return ::testing::AssertionFailure() << packets.size() << " packets";
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto& before = packets[i - 1];
    const auto& now = packets[i];
    const auto step = static_cast<std::uint16_t>(now.sequence - before.sequence);
    const auto elapsed = static_cast<std::int32_t>(now.timestamp - before.timestamp);
    if (step != 1 || elapsed < 0 || elapsed > 2 * 90000) {
      return ::testing::AssertionFailure() << "packet " << i << " of " << packets.size() << ": number "
                                           << before.sequence << " then " << now.sequence << ", timestamp "
                                           << before.timestamp << " then " << now.timestamp << ", payload type "
                                           << int{before.payloadType} << " then " << int{now.payloadType};
    }
  }
  return ::testing::AssertionSuccess();
}

// A sending branch changed at each moment of a call's life: before the exchange; between the
// answer and DTLS (the candidates held back, then handed over); in a connected call; and in a
// call whose candidates never go across, so that DTLS never starts. The changes: the audio track
// taken off its line and put back (as in a hold and its resume), a new offer that moves the
// audio to another payload type, and an answer that takes another video codec. Where a buffer
// can be caught on its way out of the branch it is, and it ends quietly. At every moment the
// change and the operations after it (statistics, a further exchange, the close) complete within
// a few seconds, no element posts an error and GStreamer warns of nothing; where the candidates
// go across, each side sees and hears the other after the change. Each row runs with the
// descriptions delivered at once and 150 ms late, as a real network delivers them. The call's
// end with a buffer on its way out is a row of its own.
TEST_F(PipelineWindows, ARunningBranchTakenOutEndsItsBufferQuietly) {
  enum class Moment { beforeExchange, beforeDtls, connected, neverConnecting };
  const auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  struct Change {
    const char* what;
    const char* media;  // the kind of the branch the change rebuilds
    RTCPeerConnectionFactory& factory;
    std::function<void(LoopbackPeer& other, LoopbackPeer& watched, std::chrono::milliseconds late)> apply;
    // In a connected call, called before the change; what it returns is called after it.
    std::function<void()> (*alsoExpect)(LoopbackPeer& other, LoopbackPeer& watched,
                                        const LogCapture& capture) = nullptr;
  };
  const Change changes[] = {
      {"the audio track taken off its line and put back", "audio", *factory_,
       [](LoopbackPeer& /*other*/, LoopbackPeer& watched, std::chrono::milliseconds /*late*/) {
         for (const auto& transceiver : watched.connection()->transceivers()) {
           if (transceiver->mediaType() == RTCRtpMediaType::audio) {
             ASSERT_TRUE(watched.connection()->removeTrack(transceiver->sender()));
           }
         }
         ASSERT_NE(watched.connection()->addTrack(watched.localAudio(), {"Local"}), nullptr);
       }},
      {"a new offer that moves the audio to another payload type", "audio", *factory_,
       [](LoopbackPeer& other, LoopbackPeer& watched, std::chrono::milliseconds late) {
         testsupport::exchangeDescriptions(
             other, watched, [](std::string sdp) { return renumberIn(sdp, "audio", "111", "110"); }, 30s, late);
       },
       expectOneReceivedAudio},
      // Both sides settled H264 first; the watched side's next offer reaches the other without it.
      {"an answer that takes another video codec", "video", *h264,
       [](LoopbackPeer& other, LoopbackPeer& watched, std::chrono::milliseconds late) {
         testsupport::exchangeDescriptions(
             watched, other,
             [](std::string sdp) {
               EXPECT_TRUE(hasLine(sdp, "a=rtpmap:102 H264/90000")) << sdp;
               return renumberIn(sdp, "video", "102", "");
             },
             30s, late);
       }},
  };
  const std::pair<Moment, const char*> moments[] = {
      {Moment::beforeExchange, "before the exchange"},
      {Moment::beforeDtls, "between the answer and DTLS"},
      {Moment::connected, "in a connected call"},
      {Moment::neverConnecting, "in a call that never connects"},
  };
  constexpr auto kFewSeconds = 5s;
  // Each description reaches the other side at once, or as late as over a real network.
  for (const auto late : {0ms, 150ms}) {
    for (const auto& [moment, when] : moments) {
      for (const auto& change : changes) {
        // A description changes nothing before there has been one.
        if (moment == Moment::beforeExchange && &change != &changes[0]) continue;
        const std::string row = std::string(change.what) + ", " + when + ", descriptions " +
                                std::to_string(late.count()) + " ms late";
        SCOPED_TRACE(row);
        tracer_.reset();
        tracer_.recordReceivedPackets();
        GLibWarnings warnings;
        LogCapture capture;
        const int connections = rtcMediaEngineCounts().peerConnections;
        auto watched = watchedPeer(change.factory);
        auto other = std::make_unique<LoopbackPeer>(change.factory, kit_.executor(), [this] { return kit_.isCurrent(); });
        other->addLocalTracks();
        CandidateRelay relay(*other, *watched);
        const bool holds = moment == Moment::beforeExchange || moment == Moment::connected;
        if (moment != Moment::beforeExchange) {
          testsupport::exchangeDescriptions(*other, *watched, nullptr, 30s, late);
          if (moment == Moment::connected) {
            relay.release();
            ASSERT_TRUE(mediaFlows(*other, *watched));
          } else {
            // The branch has sent, and what it sent has had time to go into webrtcbin, whose
            // transport holds it until its DTLS keys are set.
            ASSERT_TRUE(tracer_.waitForPushesOut(change.media, 1, 10s));
            std::this_thread::sleep_for(1s);
          }
        }
        const auto afterChange =
            moment == Moment::connected && change.alsoExpect ? change.alsoExpect(*other, *watched, capture) : nullptr;
        if (holds) {
          tracer_.holdNextPushesOut(change.media, 1);
          ASSERT_TRUE(tracer_.waitForHolds(1, 10s));
        }
        const std::string sent = std::string(change.media) + " sent";
        const auto ssrc = number(watched->stats().at(sent), "ssrc");
        const auto started = std::chrono::steady_clock::now();
        change.apply(*other, *watched, late);
        watched->stats(kFewSeconds);
        const auto took = std::chrono::steady_clock::now() - started;
        std::cout << row << ": "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms to the first statistics\n";
        if (holds) {
          ASSERT_TRUE(waitUntil([&] { return tracer_.releases().size() == 1; }, 20s));
          EXPECT_TRUE(tracer_.releases().front().byTakeOut);
        }
        if (moment == Moment::beforeExchange) {
          testsupport::exchangeDescriptions(*other, *watched, nullptr, 30s, late);
          relay.release();
          EXPECT_TRUE(mediaFlows(*other, *watched));
        } else if (moment == Moment::beforeDtls) {
          relay.release();
          EXPECT_TRUE(mediaFlows(*other, *watched));
        } else if (moment == Moment::connected) {
          if (afterChange) afterChange();
          EXPECT_TRUE(mediaGoesOn(*other, *watched));
        }
        // The changed line's stream goes on as one: its SSRC kept, and what the other side's
        // transport let in numbered on without a number repeated or skipped, its timestamps going on.
        EXPECT_EQ(number(watched->stats().at(sent), "ssrc"), ssrc);
        if (moment != Moment::neverConnecting) {
          const auto received = [&] { return tracer_.received(static_cast<std::uint32_t>(ssrc)); };
          EXPECT_TRUE(waitUntil([&] { return received().size() >= 50; }, 10s));
          EXPECT_TRUE(oneStream(received()));
        }
        other->stats(kFewSeconds);
        watched->stats(kFewSeconds);
        // A further exchange, as the next hold or resume makes.
        EXPECT_NO_THROW(testsupport::exchangeDescriptions(*other, *watched, nullptr, kFewSeconds, late));
        other->close();
        watched->close();
        EXPECT_TRUE(waitUntil([&] { return rtcMediaEngineCounts().peerConnections <= connections; }, kFewSeconds));
        EXPECT_EQ(tracer_.errors(), std::vector<std::string>{});
        EXPECT_EQ(warnings.texts(), std::vector<std::string>{});
      }
    }
  }

  // The call's end with a buffer on its way out: the pipeline goes whole.
  SCOPED_TRACE("the call's end");
  tracer_.reset();
  auto watched = watchedPeer(*factory_);
  auto other = peer();
  other->addLocalTracks();
  testsupport::connectPeers(*other, *watched);
  ASSERT_TRUE(mediaFlows(*other, *watched));
  tracer_.holdNextPushesOut("audio", 1);
  ASSERT_TRUE(tracer_.waitForHolds(1, 10s));
  watched->close();
  ASSERT_TRUE(waitUntil([&] { return tracer_.releases().size() == 1; }, 20s));
  EXPECT_TRUE(tracer_.releases().front().byTakeOut);
  EXPECT_EQ(tracer_.errors(), std::vector<std::string>{});
  other->close();
}

// An error posted in each side's pipeline before any remote media arrives (as a failing
// microphone or encoder would post one) is logged and stays its branch's: the decoding branches
// made afterwards still hand their pictures to the remote video track and play the remote audio.
TEST_F(PipelineWindows, AnErrorPostedBeforeTheRemoteMediaLeavesItSeenAndHeard) {
  LogCapture capture;
  tracer_.watchNextPipelines(2);
  tracer_.postErrorAtNextPushes("GstAudioTestSrc", 2);
  auto a = peer();
  auto b = peer();
  a->addLocalTracks();
  b->addLocalTracks();
  ASSERT_TRUE(tracer_.waitForWatchedPipeline(10s));
  ASSERT_TRUE(waitUntil([&] { return tracer_.errors().size() == 2; }, 10s)) << ::testing::PrintToString(tracer_.errors());
  EXPECT_TRUE(waitUntil([&] { return capture.contains(": An error the test posts"); }, 5s));
  testsupport::connectPeers(*a, *b);
  EXPECT_TRUE(mediaFlows(*a, *b, 10, 10));
  a->close();
  b->close();
}

// Received media that stops reaching its track or its output while its packets keep arriving
// is logged once, counted in the statistics' decoded frames, and logged again once it comes
// back.
TEST_F(PipelineWindows, ReceivedMediaThatStopsReachingItsTrackIsLoggedAndCounted) {
  LogCapture capture;
  tracer_.watchDecoders("GstVP8Dec");
  tracer_.watchDecoders("GstOpusDec");
  auto [a, b] = connectedPeers();
  ASSERT_TRUE(mediaFlows(*a, *b));
  const auto decoding = b->stats();
  for (const auto* stream : {"audio received", "video received"}) {
    EXPECT_GT(number(decoding.at(stream), "framesDecoded"), 0) << stream;
  }

  tracer_.dropDecoded(true);
  ASSERT_TRUE(waitUntil([&] {
    b->stats();
    return capture.contains("reaches its output no more") && capture.contains("reaches its track no more");
  }, 20s, 200ms));
  const auto before = b->stats();
  const auto frames = b->remoteVideoFrames();
  std::this_thread::sleep_for(500ms);
  const auto after = b->stats();
  for (const auto* stream : {"audio received", "video received"}) {
    EXPECT_EQ(number(after.at(stream), "framesDecoded"), number(before.at(stream), "framesDecoded")) << stream;
    EXPECT_GT(number(after.at(stream), "packetsReceived"), number(before.at(stream), "packetsReceived")) << stream;
  }
  EXPECT_EQ(b->remoteVideoFrames(), frames);

  tracer_.dropDecoded(false);
  EXPECT_TRUE(waitUntil([&] {
    b->stats();
    return capture.contains("reaches its output again") && capture.contains("reaches its track again");
  }, 20s, 200ms));
  EXPECT_GT(b->remoteVideoFrames(), frames);
  a->close();
  b->close();
}

// The SSRC on the first media line of a kind in a description; empty when the line names none.
std::string ssrcIn(const std::string& sdp, const std::string& media) {
  std::istringstream lines(sdp);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("m=", 0) == 0) {
      if (inside) break;
      inside = line.rfind("m=" + media + " ", 0) == 0;
    } else if (inside && line.rfind("a=ssrc:", 0) == 0) {
      return line.substr(7, line.find(' ') - 7);
    }
  }
  return "";
}

// The streams a side's statistics list, as "<mediaType> <sent|received> <ssrc>".
std::multiset<std::string> listedStreams(LoopbackPeer& side) {
  std::multiset<std::string> listed;
  for (const auto& values : side.streamReports()) {
    const auto value = [&](const char* key) {
      const auto found = values.find(key);
      return found == values.end() ? std::string("?") : found->second;
    };
    listed.insert(value("mediaType") + (values.count("packetsSent") ? " sent " : " received ") + value("ssrc"));
  }
  return listed;
}

// A video line added by a new offer to an audio call whose DTLS has connected, the offer and the
// answer each reaching the other side some time after it was made (the offerer sets its offer at
// once, and the audio goes on meanwhile). The answering side's camera is attached before the
// offer comes, or when it comes (after it has set the offer, before it answers). In every case
// each side sees the other's pictures on the new line within a few seconds of the answer being
// set, no element posts an error, GStreamer warns of nothing, and the statistics list each stream
// once, under its own kind and SSRC. One more row hands the answer over only once the offering
// side has received a packet of the answering side's new line, which then arrives before the
// line it belongs to is known there.
TEST_F(PipelineWindows, AVideoLineAddedToAConnectedCallIsSeenBothWaysWhateverTheSignallingDelay) {
  enum class Camera { beforeTheOffer, whenTheOfferComes };
  struct Row {
    std::chrono::milliseconds late;  // each description, on its way to the other side
    Camera camera;
    bool answerAfterFirstPacket = false;
  };
  std::vector<Row> rows;
  for (const auto late : {0ms, 60ms, 150ms, 300ms}) {
    for (const auto camera : {Camera::beforeTheOffer, Camera::whenTheOfferComes}) rows.push_back({late, camera});
  }
  rows.push_back({0ms, Camera::beforeTheOffer, true});
  constexpr int kPictures = 10;
  const RTCMediaConstraints audioOnly(RTCMediaConstraints::Map{{kRTCMediaConstraintsOfferToReceiveAudio, "true"},
                                                               {kRTCMediaConstraintsOfferToReceiveVideo, "false"}});
  for (const auto& row : rows) {
    const std::string label =
        std::string(row.camera == Camera::beforeTheOffer ? "camera before the offer" : "camera when the offer comes") +
        (row.answerAfterFirstPacket ? ", the answer after the first packet of the new line"
                                    : ", descriptions " + std::to_string(row.late.count()) + " ms late");
    SCOPED_TRACE(label);
    tracer_.reset();
    tracer_.recordReceivedPackets();
    tracer_.watchNextPipelines(2);
    GLibWarnings warnings;
    const int connections = rtcMediaEngineCounts().peerConnections;
    auto offerer = peer();
    auto answerer = peer();
    const auto bothMedia = offerer->constraints;
    for (auto* side : {offerer.get(), answerer.get()}) {
      side->constraints = audioOnly;
      side->addAudioTrack();
    }
    ASSERT_TRUE(tracer_.waitForWatchedPipeline(10s));
    exchangeCandidates(*offerer, *answerer);
    testsupport::exchangeDescriptions(*offerer, *answerer);
    ASSERT_TRUE(waitUntil([&] { return offerer->remoteAudioBuffers() >= 10 && answerer->remoteAudioBuffers() >= 10; },
                          20s, 10ms))
        << offerer->remoteAudioBuffers() << " " << answerer->remoteAudioBuffers();

    for (auto* side : {offerer.get(), answerer.get()}) side->constraints = bothMedia;
    if (row.camera == Camera::beforeTheOffer) answerer->addVideoTrack();
    offerer->addVideoTrack();
    const auto offer = offerer->createOffer();
    offerer->setLocal(offer);
    std::this_thread::sleep_for(row.late);
    answerer->setRemote(offer);
    if (row.camera == Camera::whenTheOfferComes) answerer->addVideoTrack();
    const auto answer = answerer->createAnswer();
    answerer->setLocal(answer);
    if (row.answerAfterFirstPacket) {
      const auto ssrc = static_cast<std::uint32_t>(std::stoul("0" + ssrcIn(answer.sdp(), "video")));
      EXPECT_NE(ssrc, 0u) << answer.sdp();
      EXPECT_TRUE(waitUntil([&] { return !tracer_.received(ssrc).empty(); }, 10s, 2ms))
          << "no packet of SSRC " << ssrc << " reached the offering side";
    } else {
      std::this_thread::sleep_for(row.late);
    }
    offerer->setRemote(answer);
    const auto answered = std::chrono::steady_clock::now();

    const bool seen = waitUntil(
        [&] { return offerer->remoteVideoFrames() >= kPictures && answerer->remoteVideoFrames() >= kPictures; }, 5s, 10ms);
    const auto shown = [&](LoopbackPeer& side) {
      const auto first = side.renderer()->firstFrame();
      return std::to_string(side.remoteVideoFrames()) + " pictures" +
             (first ? ", the first " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*first - answered).count()) +
                          " ms after the answer"
                    : "");
    };
    std::cout << label << ": the offerer sees " << shown(*offerer) << "; the answerer sees " << shown(*answerer)
              << "\n";
    EXPECT_TRUE(seen) << "the offerer sees " << shown(*offerer) << "; the answerer sees " << shown(*answerer);
    EXPECT_EQ(tracer_.errors(), std::vector<std::string>{});
    EXPECT_EQ(warnings.texts(), std::vector<std::string>{});
    // One entry a stream, under the kind and SSRC its line has in the descriptions.
    const auto streams = [](const std::string& local, const std::string& remote) {
      return std::multiset<std::string>{"audio sent " + ssrcIn(local, "audio"), "video sent " + ssrcIn(local, "video"),
                                        "audio received " + ssrcIn(remote, "audio"),
                                        "video received " + ssrcIn(remote, "video")};
    };
    EXPECT_EQ(listedStreams(*offerer), streams(offer.sdp(), answer.sdp())) << "the offerer";
    EXPECT_EQ(listedStreams(*answerer), streams(answer.sdp(), offer.sdp())) << "the answerer";
    offerer->close();
    answerer->close();
    EXPECT_TRUE(waitUntil([&] { return rtcMediaEngineCounts().peerConnections <= connections; }, 5s));
  }
}

TEST_F(LoopbackCall, AnAnswerFromNothingFails) {
  auto a = peer();
  auto error = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = error->get_future();
  a->connection()->setRemoteDescriptionAsync(RTCSessionDescription(RTCSdpType::answer, "not sdp"), [error](auto e) {
    error->set_value(e ? std::optional<std::string>(e->what()) : std::nullopt);
  });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get().has_value());
  a->close();
}

}  // namespace

namespace {

// The offerer here, the answerer in a process of its own; offer, answer and candidates cross
// between them as signal lines over a socket on 127.0.0.1.
TEST_F(LoopbackCall, CarriesMediaBothWaysBetweenTwoProcesses) {
  testsupport::ChildProcess child({KORVELI_WEBRTC_PEER});
  const auto port = child.readPort("port ", 30s);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  testsupport::SignalLink link(std::move(socket));

  auto a = peer();
  a->delegate()->onCandidate = [&](const RTCIceCandidate& candidate) {
    link.send("candidate", testsupport::candidateText(candidate));
  };
  a->addLocalTracks();
  auto offer = a->createOffer();
  a->setLocal(offer);
  link.send("offer", offer.sdp());

  std::promise<std::string> answer;
  std::atomic<int> remoteFrames{0};
  std::atomic<int> remoteBuffers{0};
  std::thread reader([&] {
    while (auto signal = link.receive()) {
      const auto& [kind, text] = *signal;
      if (kind == "answer") {
        answer.set_value(text);
      } else if (kind == "candidate") {
        a->connection()->addIceCandidateAsync(testsupport::parseCandidateText(text), [](auto) {});
      } else if (kind == "stats") {
        std::istringstream numbers(text);
        int frames = 0;
        int buffers = 0;
        numbers >> frames >> buffers;
        remoteFrames.store(frames);
        remoteBuffers.store(buffers);
      }
    }
  });
  auto answered = answer.get_future();
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  a->setRemote(RTCSessionDescription(RTCSdpType::answer, answered.get()));

  EXPECT_TRUE(waitUntil(
      [&] {
        link.send("stats", "");
        return a->remoteVideoFrames() >= 5 && a->remoteAudioBuffers() >= 5 && remoteFrames.load() >= 5 &&
               remoteBuffers.load() >= 5;
      },
      30s, 100ms))
      << a->remoteVideoFrames() << " " << a->remoteAudioBuffers() << " " << remoteFrames.load() << " "
      << remoteBuffers.load();
  link.send("bye", "");
  EXPECT_EQ(child.wait(20s), 0);  // the child gone (or killed), the reader sees the end
  reader.join();
  link.close();
  a->close();
}

}  // namespace
