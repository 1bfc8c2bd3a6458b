// Real media through the media handler: two handlers on loopback, and a call between two
// sessions through the loopback gateway with the phone's real media engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>
#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/TimeSource.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "SessionTestSupport.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "handler_TestSupport.h"
#include "media/WebRTCHandlerImpl.h"
#include "runtime/Actors.h"
#include "support/IncomingCalls.h"
#include "support/ChildProcess.h"
#include "support/LoopbackGateway.h"
#include "support/TestSupport.h"
#include "support/WebRTCLoopback.h"

namespace KorveliOS {
namespace {

using testsupport::IncomingCalls;

using namespace std::chrono_literals;
using testsupport::CountingRenderer;
using testsupport::EventLog;
using testsupport::runOn;
using testsupport::waitUntil;
using D = ZIVMediaDirection;

auto actor() { return KorvelTransportActor::shared().executor(); }

WebRTCHandlerImpl::Options loopbackOptions() {
  WebRTCHandlerImpl::Options options;
  options.localAddresses = {"127.0.0.1"};
  return options;
}

// A bundle whose "Simulator.mp4" the file capturer plays.
class MediaBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("korveli-handler-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
    ASSERT_EQ(testsupport::runCommand({script, (directory_ / "Simulator.mp4").string(), "160", "120", "2"}, 30s), 0);
    platform::Bundle::main().setResourcePath(directory_);
  }
  void TearDown() override {
    platform::TimeSource::setCurrent(nullptr);
    platform::Bundle::main().reset();
    std::filesystem::remove_all(directory_);
  }
  // The number of log entries equal to `message`.
  std::size_t count(const std::string& message) const { return capture.count(message); }

  platform::LogCapture capture;
  std::filesystem::path directory_;
};

// One side: a handler whose delegate records what it hands over.
struct Side {
  Side() : log(std::make_shared<EventLog>()), delegate(std::make_shared<testsupport::RecordingHandlerDelegate>(log)) {
    handler = runOn(actor(), WebRTCHandlerImpl::make({}, {}, std::make_shared<ZIVDeviceInfoIos>(), loopbackOptions()));
    handler->setDelegate(delegate);
  }
  // Hands the candidates gathered since the last time to `other`.
  void passCandidates(Side& other) {
    const auto all = delegate->candidates();
    for (; passed < all.size(); ++passed) other.handler->receivedRemoteICECandidate(all[passed]);
  }

  std::shared_ptr<EventLog> log;
  std::shared_ptr<testsupport::RecordingHandlerDelegate> delegate;
  std::shared_ptr<WebRTCHandlerImpl> handler;
  std::shared_ptr<CountingRenderer> renderer = std::make_shared<CountingRenderer>();
  std::size_t passed = 0;
};

std::size_t threadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// One call between two handlers: offer, answer, candidates, until each side draws remote video.
void callOnce(Side& a, Side& b) {
  runOn(actor(), a.handler->retrieveSDPOffer(D::sendAndReceive, D::sendAndReceive));
  ASSERT_EQ(a.delegate->descriptions().size(), 1u);
  runOn(actor(), b.handler->retrieveSDPAnswer(a.delegate->descriptions()[0].sdp, D::sendAndReceive, D::sendAndReceive));
  ASSERT_EQ(b.delegate->descriptions().size(), 1u);
  runOn(actor(), a.handler->answerReceived(b.delegate->descriptions()[0].sdp));
  for (Side* side : {&a, &b}) {
    ASSERT_TRUE(side->handler->remoteVideoTrack());
    side->handler->remoteVideoTrack()->addRenderer(side->renderer);
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        a.passCandidates(b);
        b.passCandidates(a);
        return a.renderer->frames() > 0 && b.renderer->frames() > 0;
      },
      20s, 10ms));
}

TEST_F(MediaBundle, TwoHandlersCallEachOtherWithRealMediaAndReportFullQuality) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::TimeSource::setCurrent(clock);
  {
    Side a;
    Side b;
    callOnce(a, b);
    EXPECT_TRUE(waitUntil(
        [&] {
          a.passCandidates(b);
          b.passCandidates(a);
          return a.renderer->frames() > 5 && b.renderer->frames() > 5;
        },
        20s, 20ms));
    EXPECT_EQ(a.log->events().front(), "localStream");
    EXPECT_TRUE(waitUntil([&] { return !testsupport::eventsStartingWith(*a.log, "remoteStream").empty(); }));

    // Two intervals on the kit's clock: the statistics analysed are one interval old.
    const std::string full = "Packets received for audio: 100, video: 100. Quality: 100";
    EXPECT_TRUE(waitUntil(
        [&] {
          clock->advanceToNextDeadline();
          return count(full) >= 2;
        },
        20s, 300ms));
    EXPECT_FALSE(testsupport::eventsStartingWith(*a.log, "quality 100").empty());
    // The engine's stand-in microphone is not silent.
    EXPECT_EQ(count("zeroAudio"), 0u);

    runOn(actor(), a.handler->terminateStreaming());
    runOn(actor(), b.handler->terminateStreaming());
    std::size_t reports = 0;
    for (const auto& message : capture.messages(" - PacketStatisticsLogger")) {
      reports += message.starts_with("Call report:\n\n- ssrc at ");
    }
    EXPECT_EQ(reports, 2u);
  }
  EXPECT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
}

TEST_F(MediaBundle, TwentyCallsInARowLeaveNothingBehind) {
  std::size_t baseline = 0;
  for (int call = 0; call < 20; ++call) {
    SCOPED_TRACE(call);
    {
      Side a;
      Side b;
      callOnce(a, b);
      runOn(actor(), a.handler->terminateStreaming());
      runOn(actor(), b.handler->terminateStreaming());
      // After the tear-down nothing reaches the calls.
      const auto before = a.log->events().size() + b.log->events().size();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(a.log->events().size() + b.log->events().size(), before);
    }
    ASSERT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
    // The first call starts the engine's and the kit's long-lived threads; later ones add none.
    if (call == 0) {
      baseline = threadCount();
    } else {
      EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseline; }, 5s)) << threadCount() << " > " << baseline;
    }
  }
}

// Records the call events the application hears.
class CallEvents final : public ZIVClientCallDelegate {
 public:
  explicit CallEvents(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  bool callDidChange(const std::shared_ptr<ZIVClientCall>&, ZIVClientCallStatus status) override {
    log_->add("status " + std::string(rawValue(status)));
    return true;
  }
  bool callDidAddRemoteMediaStream(const std::shared_ptr<ZIVClientCall>&) override {
    log_->add("remoteStream");
    return true;
  }
  bool callDidAddLocalMediaStream(const std::shared_ptr<ZIVClientCall>&) override {
    log_->add("localStream");
    return true;
  }
  bool callDidReportInboundQualityChange(const std::shared_ptr<ZIVClientCall>&, std::int64_t quality) override {
    log_->add("quality " + std::to_string(quality));
    return true;
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// An application registered at `name`, its phone on the real media engine.
struct Caller {
  Caller(testsupport::LoopbackGateway& gateway, const std::string& name)
      : log(std::make_shared<EventLog>()),
        events(std::make_shared<CallEvents>(log)),
        incoming(std::make_shared<IncomingCalls>()),
        sessionDelegate(std::make_shared<testsupport::RecordingSessionDelegate>(
            log, testsupport::RecordingSessionDelegate::Form::sync)),
        uc(ZIVUC::uc(gateway.url(name), sessionDelegate)) {
    phone = uc->phone();
    ZIVClientPhone::Impl::of(*phone).setMediaHandlerFactory(makeWebRTCHandlerFactory(loopbackOptions()));
    phone->setDelegate(incoming);
    uc->setNetworkReachable(true);
    uc->startSession();
  }
  ~Caller() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    uc->stopSessionAsync([done] { done->set_value(); });
    future.wait_for(5s);
  }
  bool saw(const std::string& event, std::chrono::milliseconds limit = 10s) const {
    return waitUntil(
        [&] {
          for (const auto& each : log->events()) {
            if (each == event) return true;
          }
          return false;
        },
        limit);
  }
  static std::shared_ptr<WebRTCHandlerImpl> handlerOf(const std::shared_ptr<ZIVClientCall>& call) {
    return std::dynamic_pointer_cast<WebRTCHandlerImpl>(ZIVClientCall::Impl::of(*call).sdpHandler());
  }

  std::shared_ptr<EventLog> log;
  std::shared_ptr<CallEvents> events;
  std::shared_ptr<IncomingCalls> incoming;
  std::shared_ptr<testsupport::RecordingSessionDelegate> sessionDelegate;
  std::shared_ptr<ZIVUC> uc;
  std::shared_ptr<ZIVClientPhone> phone;
};

TEST_F(MediaBundle, TwoSessionsCallThroughTheGatewayWithRealMedia) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession"));
  ASSERT_TRUE(bob.saw("uc.ucDidStartSession"));

  std::promise<std::shared_ptr<ZIVClientCall>> dialled;
  alice.phone->createCallAsync("bob", D::sendAndReceive, D::sendAndReceive, alice.events,
                               [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  const auto outgoing = dialled.get_future().get();
  ASSERT_TRUE(outgoing);
  ASSERT_TRUE(waitUntil([&] { return bob.incoming->call() != nullptr; }, 10s));
  const auto incoming = bob.incoming->call();
  incoming->setDelegate(bob.events);
  // A remote view asked for before the answer waits for the remote track and then draws it.
  std::promise<std::shared_ptr<platform::View>> asked;
  incoming->remoteBufferViewAsync([&](std::shared_ptr<platform::View> view) { asked.set_value(std::move(view)); });
  const auto remoteView = std::dynamic_pointer_cast<SampleBufferView>(asked.get_future().get());
  ASSERT_TRUE(remoteView);
  incoming->answer(D::sendAndReceive, D::sendAndReceive);

  const std::string inCall = "status " + std::string(rawValue(ZIVClientCallStatus::inCall));
  const std::string ended = "status " + std::string(rawValue(ZIVClientCallStatus::ended));
  ASSERT_TRUE(alice.saw(inCall));
  ASSERT_TRUE(bob.saw(inCall));
  EXPECT_TRUE(alice.saw("remoteStream"));
  EXPECT_TRUE(bob.saw("remoteStream"));
  std::vector<std::shared_ptr<CountingRenderer>> renderers;
  for (const auto& call : {outgoing, incoming}) {
    const auto handler = Caller::handlerOf(call);
    ASSERT_TRUE(handler);
    ASSERT_TRUE(waitUntil([&] { return handler->remoteVideoTrack() != nullptr; }));
    renderers.push_back(std::make_shared<CountingRenderer>());
    handler->remoteVideoTrack()->addRenderer(renderers.back());
  }
  EXPECT_TRUE(waitUntil([&] { return renderers[0]->frames() > 5 && renderers[1]->frames() > 5; }, 20s));
  EXPECT_GT(remoteView->renderer()->renderedFrameCount(), 0u);
  // Both renderers of both handlers draw their tracks.
  for (const auto& call : {outgoing, incoming}) {
    const auto handler = Caller::handlerOf(call);
    for (const auto& renderer : {handler->localVideoRenderer(), handler->remoteVideoRenderer()}) {
      ASSERT_TRUE(renderer && renderer->renderView());
      EXPECT_TRUE(waitUntil([&] { return renderer->renderView()->renderedFrameCount() > 0; }, 10s));
    }
  }

  outgoing->end();
  EXPECT_TRUE(alice.saw(ended));
  EXPECT_TRUE(bob.saw(ended));
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
  EXPECT_EQ(capture.count("Closing PeerConnection"), 2u);
  EXPECT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
}

}  // namespace
}  // namespace KorveliOS
