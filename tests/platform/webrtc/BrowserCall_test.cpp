// Calls between the media engine and headless Chromium (Debian's, driven from node with
// playwright-core by tests/peers/browser/browser_peer.js): both offer directions, VP8 and H264,
// media counted on both sides. One browser serves the whole suite.
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <platform/SerialExecutor.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/WebRTCLoopback.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using testsupport::LoopbackPeer;
using testsupport::waitUntil;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kNode = "/usr/bin/node";

// The browser peer's process, its signalling link and the messages it sent, but candidates,
// which go straight to the call's peer.
class Browser {
 public:
  // Returns null with whyNot set when the browser, node or the playwright-core module is missing,
  // so each test can skip with that reason instead of failing; only the files' existence is
  // checked here.
  static std::unique_ptr<Browser> start(std::string& whyNot) {
    const auto script = testsupport::sourceDir() / "tests" / "peers" / "browser" / "browser_peer.js";
    const auto client = testsupport::sourceDir() / "tests" / "peers" / "browser" / "node_modules" / "playwright-core";
    if (!std::filesystem::exists(kChromium)) {
      whyNot = std::string(kChromium) + " is not installed (scripts/setup installs the chromium package)";
    } else if (!std::filesystem::exists(kNode) || !std::filesystem::exists(client)) {
      whyNot = "node or playwright-core is missing (scripts/setup installs them)";
    } else {
      return std::unique_ptr<Browser>(new Browser(script.string()));
    }
    return nullptr;
  }

  // Asks the script to end with bye and waits up to ten seconds for it; the reader thread leaves
  // its loop only when receive yields nothing, so the link is closed before the join.
  ~Browser() {
    link_->send("bye", "");
    child_.wait(10s);
    link_->close();
    reader_.join();
  }

  void send(const std::string& kind, const std::string& text) { link_->send(kind, text); }
  // Guarded by mutex_ because the reader thread reads peer_ for each candidate; with null,
  // incoming candidates are dropped.
  void setPeer(LoopbackPeer* peer) {
    std::lock_guard lock(mutex_);
    peer_ = peer;
  }
  // The next message of that kind (an "error" from the browser ends the wait with it).
  std::string next(const std::string& kind, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::string found;
    // Searches the whole queue, not just its head, so messages of other kinds stay queued in
    // arrival order for later calls; an error matches any kind and is taken out too.
    if (!arrived_.wait_for(lock, limit, [&] {
          for (auto at = messages_.begin(); at != messages_.end(); ++at) {
            if (at->first == kind || at->first == "error") {
              found = at->first == "error" ? "error: " + at->second : at->second;
              messages_.erase(at);
              return true;
            }
          }
          return false;
        })) {
      // Timed out: the message names the kind that was waited for.
      throw std::runtime_error("the browser sent no " + kind);
    }
    // An error found inside the wait is marked with this prefix and thrown here, after the lock's
    // wait has returned.
    if (found.rfind("error: ", 0) == 0) throw std::runtime_error("browser " + found);
    return found;
  }

 private:
  explicit Browser(const std::string& script)
      : child_({kNode, script}) {
    // The script prints the port it listens on; readPort waits up to a minute for the line that
    // starts with this text.
    const auto port = child_.readPort("port ", 60s);
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    link_ = std::make_unique<testsupport::SignalLink>(std::move(socket));
    // Candidates are handed straight to the current peer under the lock, with their result
    // ignored; every other message is queued and wakes any waiting next.
    reader_ = std::thread([this] {
      while (auto message = link_->receive()) {
        std::lock_guard lock(mutex_);
        if (message->first == "candidate") {
          if (peer_) peer_->connection()->addIceCandidateAsync(testsupport::parseCandidateText(message->second), [](auto) {});
          continue;
        }
        messages_.push_back(*message);
        arrived_.notify_all();
      }
    });
  }

  testsupport::ChildProcess child_;
  asio::io_context io_;
  std::unique_ptr<testsupport::SignalLink> link_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::pair<std::string, std::string>> messages_;
  LoopbackPeer* peer_ = nullptr;
};

class BrowserCall : public ::testing::Test {
 protected:
  // whyNot_ keeps the reason a start failed, so each test's SetUp can skip with it.
  static void SetUpTestSuite() { browser_ = Browser::start(whyNot_); }
  static void TearDownTestSuite() { browser_.reset(); }
  void SetUp() override {
    if (!browser_) GTEST_SKIP() << whyNot_;
  }

  // What the browser has received: video frames decoded, audio packets, the video codec.
  struct Received {
    int frames = 0;
    int packets = 0;
    std::string codec;
  };
  static Received browserReceived() {
    browser_->send("stats", "");
    Received received;
    // The browser's reply holds frames, packets and codec, separated by whitespace and read in
    // that order.
    std::istringstream(browser_->next("stats")) >> received.frames >> received.packets >> received.codec;
    return received;
  }

  // A call with the browser, video in `codec`; the browser offers or answers.
  std::unique_ptr<LoopbackPeer> call(RTCPeerConnectionFactory& factory, const std::string& codec, bool browserOffers) {
    // The peer works on this test's kit executor; the lambda lets it check whether it is already
    // on it.
    auto peer = std::make_unique<LoopbackPeer>(factory, kit_.executor(), [this] { return kit_.isCurrent(); });
    // Local candidates go to the browser as text; remote ones reach the peer through setPeer and
    // the reader thread.
    peer->delegate()->onCandidate = [](const RTCIceCandidate& candidate) {
      browser_->send("candidate", testsupport::candidateText(candidate));
    };
    peer->addLocalTracks();
    // Set before the call message, so candidates the browser sends early already find the peer.
    browser_->setPeer(peer.get());
    browser_->send("call", codec + (browserOffers ? " offer" : " answer"));
    if (browserOffers) {
      answerBrowser(*peer);
    } else {
      offerBrowser(*peer);
    }
    return peer;
  }
  static void answerBrowser(LoopbackPeer& peer) {
    // Answering: the browser's offer becomes the remote description before an answer can be made
    // from it.
    peer.setRemote(RTCSessionDescription(RTCSdpType::offer, browser_->next("offer")));
    auto answer = peer.createAnswer();
    peer.setLocal(answer);
    browser_->send("answer", answer.sdp());
  }
  static void offerBrowser(LoopbackPeer& peer) {
    auto offer = peer.createOffer();
    // The offer is set locally before it is sent, so the answer that comes back can be applied at
    // once.
    peer.setLocal(offer);
    browser_->send("offer", offer.sdp());
    peer.setRemote(RTCSessionDescription(RTCSdpType::answer, browser_->next("answer")));
  }
  static void hangUp(LoopbackPeer& peer) {
    browser_->send("hangup", "");
    // Candidates stop going to the peer before its connection is closed.
    browser_->setPeer(nullptr);
    peer.close();
  }

  // Waits until both sides have received at least `more` frames and audio packets beyond `since`.
  static bool flowsBothWays(LoopbackPeer& peer, Received& browser, const Received& since, int engineFrames = 0,
                            std::uint64_t engineBuffers = 0, int more = 10) {
    // Polls every 200 ms for up to 30 s; each poll asks the browser for fresh stats and leaves the
    // latest in browser for the caller's failure message.
    return waitUntil(
        [&] {
          browser = browserReceived();
          return browser.frames >= since.frames + more && browser.packets >= since.packets + more &&
                 peer.remoteVideoFrames() >= engineFrames + more && peer.remoteAudioBuffers() >= engineBuffers + more;
        },
        30s, 200ms);
  }

  static std::unique_ptr<Browser> browser_;
  static std::string whyNot_;
  SerialExecutor kit_{"kit"};
};
std::unique_ptr<Browser> BrowserCall::browser_;
std::string BrowserCall::whyNot_;

TEST_F(BrowserCall, CarriesMediaBothWaysInEitherOfferDirectionWithVp8AndH264) {
  auto vp8 = RTCPeerConnectionFactory::make();
  auto h264 = RTCPeerConnectionFactory::make(std::make_shared<testsupport::H264First>());
  struct Case {
    const char* codec;
    bool browserOffers;
  };
  // The four cases share the suite's browser in one test; each ends with hangUp before the next
  // call starts.
  for (const auto& c : {Case{"VP8", true}, Case{"H264", true}, Case{"VP8", false}, Case{"H264", false}}) {
    SCOPED_TRACE(std::string(c.codec) + (c.browserOffers ? ", browser offers" : ", engine offers"));
    // Offering, the engine offers its first codec; answering, it follows the browser's choice.
    auto& factory = (!c.browserOffers && std::string(c.codec) == "VP8") ? *vp8 : *h264;
    auto peer = call(factory, c.codec, c.browserOffers);
    Received browser;
    EXPECT_TRUE(flowsBothWays(*peer, browser, Received()))
        << "browser: " << browser.frames << " frames, " << browser.packets << " audio packets; engine: "
        << peer->remoteVideoFrames() << " frames, " << peer->remoteAudioBuffers() << " audio buffers";
    EXPECT_EQ(browser.codec, std::string("video/") + c.codec);
    // The browser's video is expected 320 wide, both at the renderer and in the receive stats.
    EXPECT_EQ(peer->renderer()->lastWidth(), 320);
    auto stats = peer->stats();
    EXPECT_EQ(stats["video received"]["googFrameWidthReceived"], "320");
    EXPECT_EQ(stats["video sent"]["googCodecName"], c.codec);
    EXPECT_EQ(stats["video received"]["googCodecName"], c.codec);
    hangUp(*peer);
  }
}

// The engine holds the browser by re-offer and resumes it: nothing arrives either way while
// held, and media flows again after.
TEST_F(BrowserCall, HoldAndResumeByTheEnginesReoffer) {
  auto factory = RTCPeerConnectionFactory::make();
  auto peer = call(*factory, "VP8", false);
  Received browser;
  ASSERT_TRUE(flowsBothWays(*peer, browser, Received()));
  peer->constraints = RTCMediaConstraints();

  for (const auto& transceiver : peer->connection()->transceivers()) {
    // Every transceiver goes inactive, and the re-offer below carries that to the browser.
    transceiver->setDirection(RTCRtpTransceiverDirection::inactive);
  }
  offerBrowser(*peer);
  auto held = [&] { return peer->stats()["video sent"]["framesHeld"]; };
  // What was under way arrives (both sides keep still for 300 ms); then nothing more for as
  // long as 30 frames are held back.
  waitUntil(
      [&] {
        const auto before = browserReceived();
        const int engine = peer->remoteVideoFrames();
        std::this_thread::sleep_for(300ms);
        const auto after = browserReceived();
        return after.frames == before.frames && after.packets == before.packets && peer->remoteVideoFrames() == engine;
      },
      5s, 0ms);
  const auto since = browserReceived();
  const int frames = peer->remoteVideoFrames();
  const auto buffers = peer->remoteAudioBuffers();
  const auto heldBefore = std::stoll(held());
  // framesHeld rising by 30 shows the engine still makes frames it doesn't send, so the silence
  // that follows covers a real stretch of media.
  EXPECT_TRUE(waitUntil([&] { return std::stoll(held()) >= heldBefore + 30; }, 10s, 100ms));
  const auto during = browserReceived();
  EXPECT_EQ(during.frames, since.frames);
  EXPECT_EQ(during.packets, since.packets);
  EXPECT_EQ(peer->remoteVideoFrames(), frames);
  EXPECT_EQ(peer->remoteAudioBuffers(), buffers);

  for (const auto& transceiver : peer->connection()->transceivers()) {
    // Back to sendRecv, and a new offer resumes the call.
    transceiver->setDirection(RTCRtpTransceiverDirection::sendRecv);
  }
  offerBrowser(*peer);
  // The counts from before the hold are the baseline, so each side must gain ten more beyond them.
  EXPECT_TRUE(flowsBothWays(*peer, browser, during, frames, buffers));
  hangUp(*peer);
}

}  // namespace
