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

  ~Browser() {
    link_->send("bye", "");
    child_.wait(10s);
    link_->close();
    reader_.join();
  }

  void send(const std::string& kind, const std::string& text) { link_->send(kind, text); }
  void setPeer(LoopbackPeer* peer) {
    std::lock_guard lock(mutex_);
    peer_ = peer;
  }
  // The next message of that kind (an "error" from the browser ends the wait with it).
  std::string next(const std::string& kind, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::string found;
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
      throw std::runtime_error("the browser sent no " + kind);
    }
    if (found.rfind("error: ", 0) == 0) throw std::runtime_error("browser " + found);
    return found;
  }

 private:
  explicit Browser(const std::string& script)
      : child_({kNode, script}) {
    const auto port = child_.readPort("port ", 60s);
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    link_ = std::make_unique<testsupport::SignalLink>(std::move(socket));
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
  static void SetUpTestSuite() { browser_ = Browser::start(whyNot_); }
  static void TearDownTestSuite() { browser_.reset(); }
  void SetUp() override {
    if (!browser_) GTEST_SKIP() << whyNot_;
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
  for (const auto& c : {Case{"VP8", true}, Case{"H264", true}, Case{"VP8", false}, Case{"H264", false}}) {
    const std::string label = std::string(c.codec) + (c.browserOffers ? ", browser offers" : ", engine offers");
    SCOPED_TRACE(label);
    // Offering, the engine offers its first codec; answering, it follows the browser's choice.
    auto& factory = (!c.browserOffers && std::string(c.codec) == "VP8") ? *vp8 : *h264;
    LoopbackPeer peer(factory, kit_.executor(), [this] { return kit_.isCurrent(); });
    peer.delegate()->onCandidate = [](const RTCIceCandidate& candidate) {
      browser_->send("candidate", testsupport::candidateText(candidate));
    };
    peer.addLocalTracks();
    browser_->setPeer(&peer);
    browser_->send("call", std::string(c.codec) + (c.browserOffers ? " offer" : " answer"));
    if (c.browserOffers) {
      peer.setRemote(RTCSessionDescription(RTCSdpType::offer, browser_->next("offer")));
      auto answer = peer.createAnswer();
      peer.setLocal(answer);
      browser_->send("answer", answer.sdp());
    } else {
      auto offer = peer.createOffer();
      peer.setLocal(offer);
      browser_->send("offer", offer.sdp());
      peer.setRemote(RTCSessionDescription(RTCSdpType::answer, browser_->next("answer")));
    }

    int browserFrames = 0;
    int browserPackets = 0;
    std::string browserCodec;
    const bool flowing = waitUntil(
        [&] {
          browser_->send("stats", "");
          std::istringstream(browser_->next("stats")) >> browserFrames >> browserPackets >> browserCodec;
          return browserFrames >= 10 && browserPackets >= 10 && peer.remoteVideoFrames() >= 10 &&
                 peer.remoteAudioBuffers() >= 10;
        },
        30s, 200ms);
    EXPECT_TRUE(flowing) << "browser: " << browserFrames << " frames, " << browserPackets << " audio packets; engine: "
                         << peer.remoteVideoFrames() << " frames, " << peer.remoteAudioBuffers() << " audio buffers";
    EXPECT_EQ(browserCodec, std::string("video/") + c.codec);
    EXPECT_EQ(peer.renderer()->lastWidth(), 320);
    auto stats = peer.stats();
    EXPECT_EQ(stats["video received"]["googFrameWidthReceived"], "320");
    EXPECT_EQ(stats["video sent"]["googCodecName"], c.codec);
    EXPECT_EQ(stats["video received"]["googCodecName"], c.codec);

    browser_->send("hangup", "");
    browser_->setPeer(nullptr);
    peer.close();
  }
}

}  // namespace
