// Real media through the media handler: two handlers on loopback, and a call between two
// sessions through the loopback gateway with the phone's real media engine.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>
#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/MTKView.h>
#include <platform/TimeSource.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "SessionTestSupport.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "handler_TestSupport.h"
#include "media/PacketStatisticsGenerator.h"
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
using testsupport::threadCount;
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
    // The handler hears the score after the line is written.
    EXPECT_TRUE(waitUntil([&] { return !testsupport::eventsStartingWith(*a.log, "quality 100").empty(); }));
    // The engine's stand-in microphone is not silent, and its video is sent.
    for (const Side* side : {&a, &b}) {
      EXPECT_TRUE(testsupport::eventsStartingWith(*side->log, "zeroAudio").empty());
      EXPECT_TRUE(testsupport::eventsStartingWith(*side->log, "zeroVideo").empty());
    }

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
  int baseline = 0;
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
      // GLib lets idle pool threads go after 15 s.
      EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseline; }, 16s)) << threadCount() << " > " << baseline;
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
      : address(name),
        log(std::make_shared<EventLog>()),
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
          whileWaiting();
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

  std::string address;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<CallEvents> events;
  std::shared_ptr<IncomingCalls> incoming;
  std::shared_ptr<testsupport::RecordingSessionDelegate> sessionDelegate;
  std::shared_ptr<ZIVUC> uc;
  std::shared_ptr<ZIVClientPhone> phone;
  // Runs at every look while waiting for an event (a test on the manual clock moves it here).
  std::function<void()> whileWaiting = [] {};
};

const std::string inCall = "status " + std::string(rawValue(ZIVClientCallStatus::inCall));
const std::string ended = "status " + std::string(rawValue(ZIVClientCallStatus::ended));

struct Dialled {
  std::shared_ptr<ZIVClientCall> outgoing;
  std::shared_ptr<ZIVClientCall> incoming;
};

// Alice calls bob (the first caller the second) with the given directions, by default both media
// both ways; `beforeAnswer` runs on bob's incoming call before he answers it with the given
// directions. Returns both calls once both are in call (empty ones when the call fails).
Dialled callAndAnswer(Caller& alice, Caller& bob,
                      const std::function<void(const std::shared_ptr<ZIVClientCall>&)>& beforeAnswer,
                      D answerAudio = D::sendAndReceive, D answerVideo = D::sendAndReceive,
                      D dialAudio = D::sendAndReceive, D dialVideo = D::sendAndReceive) {
  if (!alice.saw("uc.ucDidStartSession") || !bob.saw("uc.ucDidStartSession")) return {};
  std::promise<std::shared_ptr<ZIVClientCall>> dialled;
  alice.phone->createCallAsync(bob.address, dialAudio, dialVideo, alice.events,
                               [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  Dialled call{dialled.get_future().get(), nullptr};
  if (!call.outgoing || !waitUntil(
                            [&] {
                              bob.whileWaiting();
                              return bob.incoming->call() != nullptr;
                            },
                            10s)) {
    return {};
  }
  call.incoming = bob.incoming->call();
  call.incoming->setDelegate(bob.events);
  beforeAnswer(call.incoming);
  call.incoming->answer(answerAudio, answerVideo);
  if (!alice.saw(inCall) || !bob.saw(inCall)) return {};
  return call;
}

// The media engine is set up only for an application that takes calls, and then ahead of its
// first call: a session whose phone nobody listens to (or whose phone has no real media) leaves
// GStreamer alone; setting the phone's delegate starts the set-up, with no call made.
TEST_F(MediaBundle, TheEngineIsPreparedOnceTheApplicationListensToItsPhone) {
  if (platform::rtcMediaEngineCounts().initialised) GTEST_SKIP() << "an earlier test of this process set the engine up";
  testsupport::LoopbackGateway gateway;
  const auto log = std::make_shared<EventLog>();
  const auto delegate =
      std::make_shared<testsupport::RecordingSessionDelegate>(log, testsupport::RecordingSessionDelegate::Form::sync);
  auto topicsOnly = ZIVUC::uc(gateway.url("topics"), delegate);
  auto noMedia = ZIVUC::uc(gateway.url("no-media"), delegate);
  ZIVClientPhone::Impl::of(*noMedia->phone()).setMediaHandlerFactory(nullptr);
  noMedia->phone()->setDelegate(std::make_shared<IncomingCalls>());
  for (const auto& session : {topicsOnly, noMedia}) {
    session->setNetworkReachable(true);
    session->startSession();
  }
  ASSERT_TRUE(waitUntil([&] {
    const auto events = log->events();
    return std::count(events.begin(), events.end(), "uc.ucDidStartSession") == 2;
  }));
  EXPECT_FALSE(platform::rtcMediaEngineCounts().initialised);

  Caller bob(gateway, "bob");
  EXPECT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().initialised; }, 30s));
  EXPECT_EQ(platform::rtcMediaEngineCounts().peerConnections, 0);
  for (const auto& session : {topicsOnly, noMedia}) session->stopSession();
}

TEST_F(MediaBundle, TwoSessionsCallThroughTheGatewayWithRealMedia) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  // A remote view asked for before the answer waits for the remote track and then draws it.
  std::shared_ptr<SampleBufferView> remoteView;
  const auto [outgoing, incoming] = callAndAnswer(alice, bob, [&](const std::shared_ptr<ZIVClientCall>& call) {
    std::promise<std::shared_ptr<platform::View>> asked;
    call->remoteBufferViewAsync([&](std::shared_ptr<platform::View> view) { asked.set_value(std::move(view)); });
    remoteView = std::dynamic_pointer_cast<SampleBufferView>(asked.get_future().get());
  });
  ASSERT_TRUE(outgoing && incoming);
  ASSERT_TRUE(remoteView);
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

// Every local candidate record follows its call's OFFER or ANSWER and names its media line.
void expectCandidatesAfterTheirDescriptions(testsupport::LoopbackGateway& gateway, const std::string& path) {
  std::set<std::string> described;
  int candidates = 0;
  for (const auto& record : gateway.records(path)) {
    const auto type = record.value("type", "");
    const auto callId = record.value("callId", "");
    if (type == "OFFER" || type == "ANSWER") described.insert(callId);
    if (type != "ICE_CANDIDATE") continue;
    ++candidates;
    EXPECT_TRUE(described.count(callId)) << path << ": a candidate of " << callId << " before its description";
    EXPECT_FALSE(record.value("sdpMid", "").empty()) << path << ": " << record.dump();
  }
  EXPECT_GT(candidates, 0) << path;
}

TEST_F(MediaBundle, TwentyCallsBetweenTwoSessionsLeaveNothingBehind) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  int baseline = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each side calls every other round.
    auto& caller = round % 2 == 0 ? alice : bob;
    auto& callee = round % 2 == 0 ? bob : alice;
    // Each round reads only its own events; the sessions stay up from round to round.
    for (Caller* each : {&alice, &bob}) {
      ASSERT_TRUE(each->saw("uc.ucDidStartSession"));
      each->log->clear();
      each->log->add("uc.ucDidStartSession");
    }
    std::weak_ptr<ZIVClientCall> outgoingLeft;
    std::weak_ptr<ZIVClientCall> incomingLeft;
    {
      const auto [outgoing, incoming] = callAndAnswer(caller, callee, [](const std::shared_ptr<ZIVClientCall>&) {});
      ASSERT_TRUE(outgoing && incoming);
      outgoingLeft = outgoing;
      incomingLeft = incoming;
      callee.incoming->take();
      outgoing->end();
      ASSERT_TRUE(alice.saw(ended));
      ASSERT_TRUE(bob.saw(ended));
    }
    ASSERT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
    ASSERT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
    // Once the calls are over nothing more reaches their delegates, and nothing keeps them.
    const auto heard = alice.log->events().size() + bob.log->events().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(alice.log->events().size() + bob.log->events().size(), heard);
    EXPECT_TRUE(waitUntil([&] { return outgoingLeft.expired() && incomingLeft.expired(); }));
    // The first call starts the engine's long-lived threads; later ones add none.
    if (round == 0) {
      baseline = threadCount();
    } else {
      // GLib lets idle pool threads go after 15 s.
      EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseline; }, 16s)) << threadCount() << " > " << baseline;
    }
  }
  // Twenty calls, ten placed by each side: in both directions the candidates follow their
  // description on the wire.
  expectCandidatesAfterTheirDescriptions(gateway, "/alice");
  expectCandidatesAfterTheirDescriptions(gateway, "/bob");
}

// The local audio track on `call`'s connection, once there is one.
std::shared_ptr<platform::RTCMediaStreamTrack> localAudioTrack(const std::shared_ptr<ZIVClientCall>& call) {
  const auto handler = Caller::handlerOf(call);
  if (!handler) return nullptr;
  for (const auto& transceiver : handler->peerConnection()->transceivers()) {
    const auto track = transceiver->sender() ? transceiver->sender()->track() : nullptr;
    if (track && track->kind() == platform::kRTCMediaStreamTrackKindAudio) return track;
  }
  return nullptr;
}

// The statistics reports of `call`'s connection now: one per stream, with the stream's totals.
std::vector<platform::RTCLegacyStatsReport> reportsOf(const std::shared_ptr<ZIVClientCall>& call) {
  const auto handler = Caller::handlerOf(call);
  if (!handler || !handler->peerConnection()) return {};
  std::promise<std::vector<platform::RTCLegacyStatsReport>> fetched;
  handler->peerConnection()->statsForTrack(
      nullptr, platform::RTCStatsOutputLevel::standard,
      [&](std::vector<platform::RTCLegacyStatsReport> made) { fetched.set_value(std::move(made)); });
  return fetched.get_future().get();
}

// The statistics of `call`'s connection now, read as value(report, key): -1 when absent.
std::function<std::int64_t(const std::string&, const std::string&)> statistics(const std::shared_ptr<ZIVClientCall>& call) {
  return [reports = reportsOf(call)](const std::string& reportKey, const std::string& key) -> std::int64_t {
    const auto* report = PacketStatisticsGenerator::statisticsReport(reportKey, reports);
    return report ? PacketStatisticsGenerator::statisticsValue(key, *report) : -1;
  };
}

// Whether `call`'s media flows both ways, its microphone measured as silent or not.
bool mediaFlows(const std::shared_ptr<ZIVClientCall>& call, bool silent) {
  const auto value = statistics(call);
  const auto level = value("audioInputLevel", "audioInputLevel");
  return value("audioOutputLevel", "packetsReceived") > 0 && value("googFrameWidthReceived", "packetsReceived") > 0 &&
         value("googFrameWidthSent", "packetsSent") > 0 && level >= 0 && (level == 0) == silent;
}

// The statistics of calls on the kit's manual clock: each interval is ended by hand.
struct StatisticsIntervals {
  const platform::LogCapture& capture;
  std::shared_ptr<platform::ManualTimeSource> clock;
  std::size_t calls = 2;

  // The analyses logged so far, of all calls.
  std::size_t analyses() const {
    std::size_t n = 0;
    for (const auto& message : capture.messages(" - PacketStatisticsGenerator")) {
      n += message.starts_with("Packets received for audio: ");
    }
    return n;
  }
  // Ends `count` intervals: each advance ends one interval of every call, and the next begins
  // once all have been analysed.
  bool end(int count) const {
    for (int i = 0; i < count; ++i) {
      const auto before = analyses();
      clock->advance(5s);
      if (!waitUntil([&] { return analyses() >= before + calls && clock->sleepers() == calls; }, 10s)) return false;
    }
    return true;
  }
};

// Whether `call`'s last negotiation has ended with the call held or not, as asked.
bool negotiated(Caller& caller, const std::shared_ptr<ZIVClientCall>& call, bool holding) {
  return waitUntil(
      [&] {
        caller.whileWaiting();
        return runOn(actor(), [](std::shared_ptr<ZIVClientCall> held, bool asked) -> asio::awaitable<bool> {
          const auto& impl = ZIVClientCall::Impl::of(*held);
          co_return impl.holding() == asked && impl.mediaNegotiationPhase() == ZIVClientMediaNegotiationPhase::noPhase;
        }(call, holding));
      },
      10s, 10ms);
}

// A microphone that gives only silence (the engine's stand-in: a track switched off beneath the
// kit) is reported once per negotiation, as the call's offer, its hold and its resume each start
// the checks again; with local audio switched off by the application it is never reported; bob's
// working microphone never is.
TEST_F(MediaBundle, ASilentMicrophoneIsReportedOncePerNegotiation) {
  const std::string zeroAudio = "Audio was requested but zero audio input has been reported";
  struct Case {
    const char* name;
    bool switchedOff;  // by alice's application, else her microphone is silent
    std::size_t perNegotiation;
  };
  for (const Case& c : {Case{"silent microphone", false, 1}, Case{"local audio switched off", true, 0}}) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto clock = std::make_shared<platform::ManualTimeSource>();
    platform::TimeSource::setCurrent(clock);
    {
      testsupport::LoopbackGateway gateway;
      Caller alice(gateway, "alice");
      Caller bob(gateway, "bob");
      // While the call is set up the kit's clock moves slower than real time, for the kit's short
      // waits; the statistics intervals are ended by hand below. Alice's microphone goes silent,
      // or her application switches her audio off, as soon as her call is there.
      bool switched = false;
      alice.whileWaiting = bob.whileWaiting = [&] {
        clock->advance(2ms);
        const auto calls = alice.phone->currentCalls();
        if (calls.empty()) return;
        if (!c.switchedOff) {
          if (const auto track = localAudioTrack(calls.front())) track->setIsEnabled(false);
        } else if (!std::exchange(switched, true)) {
          calls.front()->enableLocalAudio(false);
        }
      };
      const auto [outgoing, incoming] = callAndAnswer(alice, bob, [](const auto&) {});
      ASSERT_TRUE(outgoing && incoming);

      const StatisticsIntervals intervals{capture, clock};

      // The kit's clock stands still until the media flows both ways, as it would a few seconds
      // after the offer.
      EXPECT_TRUE(waitUntil([&] { return mediaFlows(outgoing, true) && mediaFlows(incoming, false); }, 20s, 50ms));
      ASSERT_TRUE(intervals.end(2));
      EXPECT_EQ(capture.count(zeroAudio), c.perNegotiation);
      outgoing->hold();
      ASSERT_TRUE(negotiated(alice, outgoing, true));
      ASSERT_TRUE(intervals.end(2));
      EXPECT_EQ(capture.count(zeroAudio), 2 * c.perNegotiation);
      outgoing->resume();
      ASSERT_TRUE(negotiated(alice, outgoing, false));
      ASSERT_TRUE(intervals.end(3));
      EXPECT_EQ(capture.count(zeroAudio), 3 * c.perNegotiation);

      outgoing->end();
      EXPECT_TRUE(alice.saw(ended));
      EXPECT_TRUE(bob.saw(ended));
      EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
      platform::TimeSource::setCurrent(nullptr);
    }
    EXPECT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
  }
}

// The counters of every stream in the call reports at hang-up, by stream and key.
std::vector<std::int64_t> reportedCounters(const platform::LogCapture& capture) {
  std::vector<std::int64_t> counters;
  for (const auto& message : capture.messages(" - PacketStatisticsLogger")) {
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string key : {"packetsReceived", "packetsSent"}) {
        const auto prefix = "(key: \"" + key + "\", value: \"";
        if (const auto at = line.find(prefix); at != std::string::npos) {
          counters.push_back(std::stoll(line.substr(at + prefix.size())));
        }
      }
    }
  }
  return counters;
}

// A hold of 16 s, then bob's camera switched off for 16 s: webrtcbin forgets the paused streams
// meanwhile, yet neither side reports a quality below 100, and the call reports at hang-up keep
// every stream's totals. Real time passes for the media; the statistics run on the kit's clock.
TEST_F(MediaBundle, PausedStreamsKeepFullQualityAndTheirTotals) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::TimeSource::setCurrent(clock);
  {
    testsupport::LoopbackGateway gateway;
    Caller alice(gateway, "alice");
    Caller bob(gateway, "bob");
    alice.whileWaiting = bob.whileWaiting = [&] { clock->advance(2ms); };
    const auto [outgoing, incoming] = callAndAnswer(alice, bob, [](const auto&) {});
    ASSERT_TRUE(outgoing && incoming);
    const StatisticsIntervals intervals{capture, clock};
    EXPECT_TRUE(waitUntil([&] { return mediaFlows(outgoing, false) && mediaFlows(incoming, false); }, 20s, 50ms));
    ASSERT_TRUE(intervals.end(1));
    // What was analysed while the call was set up is not this test's matter: on a busy machine the
    // set-up's waits move the clock past an interval before any media has come.
    const std::size_t settingUp = intervals.analyses();
    const std::size_t heardSettingUp[] = {testsupport::eventsStartingWith(*alice.log, "quality ").size(),
                                          testsupport::eventsStartingWith(*bob.log, "quality ").size()};
    // Sixteen seconds, a statistics interval ended every four.
    const auto pause = [&] {
      for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(4s);
        if (!intervals.end(1)) return false;
      }
      return true;
    };

    outgoing->hold();
    ASSERT_TRUE(negotiated(alice, outgoing, true));
    ASSERT_TRUE(pause());
    outgoing->resume();
    ASSERT_TRUE(negotiated(alice, outgoing, false));
    EXPECT_TRUE(waitUntil([&] { return mediaFlows(outgoing, false) && mediaFlows(incoming, false); }, 20s, 50ms));
    incoming->enableLocalVideo(false);
    ASSERT_TRUE(pause());

    const std::string full = "Packets received for audio: 100, video: 100. Quality: 100";
    std::size_t analysed = 0;
    for (const auto& message : capture.messages(" - PacketStatisticsGenerator")) {
      if (!message.starts_with("Packets received for audio: ")) continue;
      if (++analysed > settingUp) {
        EXPECT_EQ(message, full);
      }
    }
    EXPECT_GE(analysed - settingUp, 2u * 8u);
    for (int side = 0; side < 2; ++side) {
      const auto heard = testsupport::eventsStartingWith(*(side == 0 ? alice : bob).log, "quality ");
      for (std::size_t i = heardSettingUp[side]; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i], "quality 100");
      }
    }

    outgoing->end();
    EXPECT_TRUE(alice.saw(ended));
    EXPECT_TRUE(bob.saw(ended));
    EXPECT_TRUE(waitUntil([&] { return reportedCounters(capture).size() == 2u * 4u; }, 10s));
    for (const auto counter : reportedCounters(capture)) EXPECT_GT(counter, 0);
    platform::TimeSource::setCurrent(nullptr);
  }
  EXPECT_TRUE(waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s));
}

// --- Calls in real use: several calls at once, answers that cannot be set, a dial on hearing
// "ended".

// The audio and video packets `call` has received so far.
std::array<std::int64_t, 2> packetsReceived(const std::shared_ptr<ZIVClientCall>& call) {
  const auto value = statistics(call);
  return {value("audioOutputLevel", "packetsReceived"), value("googFrameWidthReceived", "packetsReceived")};
}

// Whether audio and video keep arriving at both ends of one call.
bool mediaBothWays(const std::shared_ptr<ZIVClientCall>& one, const std::shared_ptr<ZIVClientCall>& other) {
  const auto oneBefore = packetsReceived(one);
  const auto otherBefore = packetsReceived(other);
  return waitUntil(
      [&] {
        const auto oneNow = packetsReceived(one);
        const auto otherNow = packetsReceived(other);
        return oneNow[0] > oneBefore[0] && oneNow[1] > oneBefore[1] && otherNow[0] > otherBefore[0] &&
               otherNow[1] > otherBefore[1];
      },
      20s, 100ms);
}

// `from` dials `address` with both media; the call, or none.
std::shared_ptr<ZIVClientCall> dial(Caller& from, const std::string& address) {
  std::promise<std::shared_ptr<ZIVClientCall>> dialled;
  from.phone->createCallAsync(address, D::sendAndReceive, D::sendAndReceive, from.events,
                              [&](std::shared_ptr<ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  return dialled.get_future().get();
}

bool statusIs(const std::shared_ptr<ZIVClientCall>& call, ZIVClientCallStatus status) {
  return waitUntil([&] { return call->status() == status; }, 20s);
}

// The identifiers of `phone`'s current calls.
std::vector<std::string> currentIds(const std::shared_ptr<ZIVClientPhone>& phone) {
  std::vector<std::string> ids;
  for (const auto& call : phone->currentCalls()) ids.push_back(call->callId());
  return ids;
}

TEST_F(MediaBundle, BothSidesDiallingAtOnceAreEachOfferedTheOtherCall) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession") && bob.saw("uc.ucDidStartSession"));
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const auto aliceIncomingBefore = alice.incoming->ids().size();
    const auto bobIncomingBefore = bob.incoming->ids().size();
    std::promise<std::shared_ptr<ZIVClientCall>> aliceDialled;
    std::promise<std::shared_ptr<ZIVClientCall>> bobDialled;
    alice.phone->createCallAsync(bob.address, D::sendAndReceive, D::sendAndReceive, alice.events,
                                 [&](auto call) { aliceDialled.set_value(std::move(call)); });
    bob.phone->createCallAsync("alice", D::sendAndReceive, D::sendAndReceive, bob.events,
                               [&](auto call) { bobDialled.set_value(std::move(call)); });
    const auto aliceOwn = aliceDialled.get_future().get();
    const auto bobOwn = bobDialled.get_future().get();
    ASSERT_TRUE(aliceOwn && bobOwn);
    // Each application is told of the other side's call, under its identifier, and only of it.
    ASSERT_TRUE(waitUntil([&] {
      return alice.incoming->ids().size() > aliceIncomingBefore && bob.incoming->ids().size() > bobIncomingBefore;
    }, 20s));
    std::this_thread::sleep_for(200ms);
    const auto aliceHeard = alice.incoming->ids();
    const auto bobHeard = bob.incoming->ids();
    EXPECT_EQ(std::vector<std::string>(aliceHeard.begin() + aliceIncomingBefore, aliceHeard.end()),
              std::vector<std::string>{bobOwn->callId()});
    EXPECT_EQ(std::vector<std::string>(bobHeard.begin() + bobIncomingBefore, bobHeard.end()),
              std::vector<std::string>{aliceOwn->callId()});
    const auto aliceIncoming = alice.incoming->take();
    bob.incoming->take();
    ASSERT_TRUE(aliceIncoming && aliceIncoming.get() != aliceOwn.get());

    // Alice answers bob's call: it carries media both ways, the other two calls end.
    aliceIncoming->setDelegate(alice.events);
    aliceIncoming->answer(D::sendAndReceive, D::sendAndReceive);
    ASSERT_TRUE(statusIs(aliceIncoming, ZIVClientCallStatus::inCall));
    ASSERT_TRUE(statusIs(bobOwn, ZIVClientCallStatus::inCall));
    EXPECT_TRUE(waitUntil([&] {
      return currentIds(alice.phone) == std::vector<std::string>{bobOwn->callId()} &&
             currentIds(bob.phone) == std::vector<std::string>{bobOwn->callId()};
    }, 20s));
    EXPECT_TRUE(mediaBothWays(aliceIncoming, bobOwn));

    bobOwn->end();
    ASSERT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }, 20s));
  }
}

TEST_F(MediaBundle, CallWaitingWhileTheFirstCallerHoldsAndResumes) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  Caller carol(gateway, "carol");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession") && bob.saw("uc.ucDidStartSession") &&
              carol.saw("uc.ucDidStartSession"));
  // Bob calls alice, who answers.
  const auto bobCall = dial(bob, "alice");
  ASSERT_TRUE(bobCall);
  ASSERT_TRUE(waitUntil([&] { return alice.incoming->call() != nullptr; }, 20s));
  const auto aliceBob = alice.incoming->take();
  aliceBob->setDelegate(alice.events);
  aliceBob->answer(D::sendAndReceive, D::sendAndReceive);
  ASSERT_TRUE(statusIs(bobCall, ZIVClientCallStatus::inCall) && statusIs(aliceBob, ZIVClientCallStatus::inCall));
  ASSERT_TRUE(mediaBothWays(bobCall, aliceBob));

  // Carol calls alice; while her call waits, bob holds and resumes.
  const auto carolCall = dial(carol, "alice");
  ASSERT_TRUE(carolCall);
  const auto negotiated = [&](bool holding) {
    return waitUntil(
        [&] {
          return runOn(actor(), [](std::shared_ptr<ZIVClientCall> call, bool held) -> asio::awaitable<bool> {
            const auto& impl = ZIVClientCall::Impl::of(*call);
            co_return impl.holding() == held && impl.mediaNegotiationPhase() == ZIVClientMediaNegotiationPhase::noPhase;
          }(bobCall, holding));
        },
        20s, 10ms);
  };
  bobCall->hold();
  ASSERT_TRUE(negotiated(true));
  bobCall->resume();
  ASSERT_TRUE(negotiated(false));
  ASSERT_TRUE(waitUntil([&] { return alice.incoming->call() != nullptr; }, 20s));

  // Bob's call is up with media both ways; carol's is offered to alice under carol's identifier.
  EXPECT_EQ(bobCall->status(), ZIVClientCallStatus::inCall);
  EXPECT_EQ(aliceBob->status(), ZIVClientCallStatus::inCall);
  EXPECT_TRUE(mediaBothWays(bobCall, aliceBob));
  const auto ids = alice.incoming->ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], carolCall->callId());
  EXPECT_EQ(alice.incoming->call()->status(), ZIVClientCallStatus::alerting);

  carolCall->end();
  bobCall->end();
  EXPECT_TRUE(waitUntil([&] {
    return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty() &&
           carol.phone->currentCalls().empty();
  }, 20s));
}

TEST_F(MediaBundle, ARepeatedOrEmptyAnswerDuringACallIsOnlyLogged) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  const auto [outgoing, incoming] = callAndAnswer(alice, bob, [](const auto&) {});
  ASSERT_TRUE(outgoing && incoming);
  ASSERT_TRUE(mediaBothWays(outgoing, incoming));
  // Bob's answer as alice received it.
  const auto remote = Caller::handlerOf(incoming)->peerConnection()->localDescription();
  ASSERT_TRUE(remote);
  const std::string ignored = "Ignoring an answer to no outstanding offer of call " + outgoing->callId();
  for (const std::string& sdp : {remote->sdp(), std::string()}) {
    const nlohmann::json answer = nlohmann::json::array({{{"type", "ANSWER"}, {"callId", outgoing->callId()}, {"sdp", sdp}}});
    gateway.sendTo("/alice", answer.dump());
  }
  EXPECT_TRUE(waitUntil([&] { return count(ignored) == 2; }, 10s));
  EXPECT_EQ(outgoing->status(), ZIVClientCallStatus::inCall);
  EXPECT_TRUE(mediaBothWays(outgoing, incoming));
  EXPECT_EQ(outgoing->status(), ZIVClientCallStatus::inCall);
  EXPECT_EQ(incoming->status(), ZIVClientCallStatus::inCall);
  outgoing->end();
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
}

// Dials `address` once, on hearing "ended".
class RedialOnEnd final : public ZIVClientCallDelegate {
 public:
  RedialOnEnd(std::shared_ptr<ZIVClientPhone> phone, std::string address)
      : phone_(std::move(phone)), address_(std::move(address)) {}
  bool callDidChange(const std::shared_ptr<ZIVClientCall>&, ZIVClientCallStatus status) override {
    if (status != ZIVClientCallStatus::ended || redialled_.exchange(true)) return true;
    phone_->createCallAsync(address_, D::sendAndReceive, D::sendAndReceive, nullptr, [this](auto call) {
      std::lock_guard lock(mutex_);
      call_ = std::move(call);
    });
    return true;
  }
  std::shared_ptr<ZIVClientCall> call() const {
    std::lock_guard lock(mutex_);
    return call_;
  }

 private:
  std::shared_ptr<ZIVClientPhone> phone_;
  std::string address_;
  std::atomic<bool> redialled_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<ZIVClientCall> call_;
};

TEST_F(MediaBundle, ADialFromTheEndedEventRings) {
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  const auto [outgoing, incoming] = callAndAnswer(alice, bob, [](const auto&) {});
  ASSERT_TRUE(outgoing && incoming);
  const auto redial = std::make_shared<RedialOnEnd>(alice.phone, "bob");
  outgoing->setDelegate(redial);
  bob.incoming->take();
  incoming->end();
  ASSERT_TRUE(waitUntil([&] { return redial->call() != nullptr; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return bob.incoming->call() != nullptr; }, 20s));
  EXPECT_EQ(bob.incoming->call()->callId(), redial->call()->callId());
  EXPECT_TRUE(statusIs(redial->call(), ZIVClientCallStatus::ringing));
  redial->call()->end();
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }));
}


TEST_F(MediaBundle, ACallWhosePeerProcessDiesEnds) {
  // The example client answers as bob, playing a video made next to it, and is killed mid-call.
  const std::filesystem::path client = KORVELI_CLIENT;
  const auto video = client.parent_path() / "Simulator.mp4";
  if (!std::filesystem::exists(video)) {
    const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
    ASSERT_EQ(testsupport::runCommand({script, video.string(), "160", "120", "2"}, 30s), 0);
  }
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  ASSERT_TRUE(alice.saw("uc.ucDidStartSession"));
  testsupport::ChildProcess bob(
      {client.string(), "--timeout", "30", "--audio", "tone", gateway.url("bob"), "answer", "wait", "300"}, {},
      testsupport::ChildProcess::Streams::discarded);
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto entry = gateway.client("/bob");
        return entry.is_object() && entry.value("registered", false);
      },
      30s));
  const auto call = dial(alice, "bob");
  ASSERT_TRUE(call);
  ASSERT_TRUE(statusIs(call, ZIVClientCallStatus::inCall));
  const auto before = packetsReceived(call);
  ASSERT_TRUE(waitUntil([&] { return packetsReceived(call)[0] > before[0]; }, 20s));

  bob.stop(std::chrono::milliseconds(0));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty(); }, 40s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 40s);
  EXPECT_TRUE(alice.saw(ended));
}


// Python's aiortc on the gateway (tests/peers/aiortc_peer.py): an independent implementation that
// places and answers calls with the kit's wire protocol, driven over a control connection.
class Aiortc {
 public:
  struct Seen {
    int videoFrames = 0;
    int audioFrames = 0;
    std::string codec;  // the answer's video codec, "-" for none
    bool ended = false;
    int candidatesBeforeDescription = 0;
    int candidatesWithoutMid = 0;
    int extensionErrors = 0;
    // Header extensions received: each element's profile:id:length, then "/" and each block's
    // profile:length:first bytes ("-/-" for none).
    std::string extensions;
  };

  Aiortc(testsupport::LoopbackGateway& gateway, const std::string& address)
      : child_({"/usr/bin/python3", (testsupport::sourceDir() / "tests" / "peers" / "aiortc_peer.py").string(),
                std::to_string(gateway.port()), address}) {
    const auto port = child_.readPort("port ", 30s);
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    link_ = std::make_unique<testsupport::SignalLink>(std::move(socket));
  }
  ~Aiortc() {
    link_->send("bye", "");
    child_.wait(10s);
    link_->close();
  }
  void send(const std::string& kind, const std::string& text) { link_->send(kind, text); }
  // Has aiortc answer the next incoming call with `codecs`; returns once it says it is ready to,
  // its calls before closed, so that the kit may dial.
  void accept(const std::string& codecs) {
    link_->send("accept", codecs);
    reply("ready");
  }
  Seen seen() {
    link_->send("stats", "");
    Seen seen;
    std::istringstream(reply("stats")) >> seen.videoFrames >> seen.audioFrames >> seen.codec >> seen.ended >>
        seen.candidatesBeforeDescription >> seen.candidatesWithoutMid >> seen.extensionErrors >> seen.extensions;
    return seen;
  }

  std::vector<std::string> errors;

 private:
  // The text of aiortc's next line of that kind; its errors before it are kept in `errors`.
  std::string reply(const std::string& kind) {
    while (auto message = link_->receive()) {
      if (message->first == kind) return message->second;
      if (message->first != "error") throw std::runtime_error("aiortc said " + message->first + ", not " + kind);
      errors.push_back(message->second);
    }
    throw std::runtime_error("aiortc is gone");
  }

  testsupport::ChildProcess child_;
  asio::io_context io_;
  std::unique_ptr<testsupport::SignalLink> link_;
};

// The statistics cycles logged so far.
std::size_t statisticsCycles(const platform::LogCapture& capture) {
  std::size_t cycles = 0;
  for (const auto& message : capture.messages()) cycles += message.starts_with("Packets received for audio: ");
  return cycles;
}

// The video line of the last record of `type` that `path` sent, from "m=video" to the next line.
std::string videoLineSent(testsupport::LoopbackGateway& gateway, const std::string& path, const std::string& type) {
  std::string sdp;
  for (const auto& record : gateway.records(path)) {
    if (record.value("type", "") == type) sdp = record.value("sdp", "");
  }
  const auto at = sdp.find("m=video");
  if (at == std::string::npos) return {};
  return sdp.substr(at, sdp.find("m=", at + 1) - at);
}

// Calls between the kit and aiortc both ways, with aiortc's video limited as each case says: media
// flows both ways, decoded on aiortc's side and counted on the kit's, candidates follow their
// description and name their line, and both sides see the end. An offer whose only video format
// the kit cannot send is answered receive-only, and the kit sends no video and raises no finding.
TEST_F(MediaBundle, CallsWithAiortcInBothDirections) {
  testsupport::LoopbackGateway gateway;
  Caller kit(gateway, "kit");
  Aiortc aiortc(gateway, "aiortc");
  ASSERT_TRUE(kit.saw("uc.ucDidStartSession"));
  struct Case {
    const char* codecs;
    bool aiortcDials;
    const char* agreed;  // the answer's video codec
    bool kitSendsVideo;
    bool kitEnds;
  };
  for (const auto& c : {Case{"all", false, "H264", true, true}, Case{"all", true, "VP8", true, false},
                        Case{"VP8", false, "VP8", true, false}, Case{"VP8", true, "VP8", true, true},
                        Case{"H264", true, "H264", true, false}, Case{"H264", false, "H264", true, true},
                        Case{"H264-high", true, "H264", false, true}}) {
    SCOPED_TRACE(std::string(c.codecs) + (c.aiortcDials ? ", aiortc dials" : ", the kit dials"));
    kit.log->clear();
    kit.incoming->take();
    std::shared_ptr<ZIVClientCall> call;
    if (c.aiortcDials) {
      aiortc.send("dial", "kit " + std::string(c.codecs));
      ASSERT_TRUE(waitUntil([&] { return kit.incoming->call() != nullptr; }, 20s));
      call = kit.incoming->call();
      call->setDelegate(kit.events);
      call->answer(D::sendAndReceive, D::sendAndReceive);
    } else {
      aiortc.accept(c.codecs);
      call = dial(kit, "aiortc");
    }
    ASSERT_TRUE(call);
    ASSERT_TRUE(kit.saw(inCall, 20s));
    const auto handler = Caller::handlerOf(call);
    ASSERT_TRUE(handler);
    ASSERT_TRUE(waitUntil([&] { return handler->remoteVideoTrack() != nullptr; }));
    const auto renderer = std::make_shared<CountingRenderer>();
    handler->remoteVideoTrack()->addRenderer(renderer);
    const auto kitReceived = [&] {
      const auto packets = packetsReceived(call);
      return packets[0] > 50 && packets[1] > 50 && renderer->frames() > 10;
    };
    Aiortc::Seen seen;
    EXPECT_TRUE(waitUntil(
        [&] {
          seen = aiortc.seen();
          return kitReceived() && seen.audioFrames > 50 && (!c.kitSendsVideo || seen.videoFrames > 10);
        },
        30s, 200ms))
        << "aiortc: " << seen.videoFrames << " video frames, " << seen.audioFrames << " audio frames; the kit: "
        << packetsReceived(call)[0] << " audio packets, " << packetsReceived(call)[1] << " video packets, "
        << renderer->frames() << " video frames";
    EXPECT_EQ(seen.codec, c.agreed);
    EXPECT_EQ(seen.candidatesBeforeDescription, 0);
    EXPECT_EQ(seen.candidatesWithoutMid, 0);
    if (!c.kitSendsVideo) {
      const auto line = videoLineSent(gateway, "/kit", "ANSWER");
      EXPECT_EQ(line.rfind("m=video 0 ", 0), std::string::npos) << line;
      EXPECT_NE(line.find("a=recvonly"), std::string::npos) << line;
      // The line's receive-only branch sends nothing, and the answer did not wait for it.
      EXPECT_EQ(count("Sending branch rebuilt without pictures: the description goes on without its caps"), 0u);
      // A statistics cycle passes without a finding, and no video has gone out.
      const auto cycles = statisticsCycles(capture);
      EXPECT_TRUE(waitUntil([&] { return statisticsCycles(capture) > cycles; }, 20s));
      EXPECT_EQ(count("Video was requested but zero video packets have been sent"), 0u);
      EXPECT_EQ(statistics(call)("googFrameWidthSent", "packetsSent"), -1);
      EXPECT_EQ(aiortc.seen().videoFrames, 0);
    }
    if (c.kitEnds) {
      call->end();
      EXPECT_TRUE(waitUntil([&] { return aiortc.seen().ended; }, 20s));
    } else {
      aiortc.send("hangup", "");
    }
    EXPECT_TRUE(kit.saw(ended, 20s));
    EXPECT_TRUE(waitUntil([&] { return kit.phone->currentCalls().empty(); }, 20s));
  }
  const auto seen = aiortc.seen();
  EXPECT_EQ(seen.extensionErrors, 0) << seen.extensions;
  EXPECT_TRUE(aiortc.errors.empty()) << aiortc.errors.front();
  std::cout << "RTP header extensions received by aiortc: " << seen.extensions << "\n";
}


// An answer that declines bundling would leave the video line without media: the call fails, says
// why, and both sides see its end.
TEST_F(MediaBundle, AnAnswerThatDeclinesBundlingEndsTheCall) {
  testsupport::LoopbackGateway gateway;
  Caller kit(gateway, "kit");
  Aiortc aiortc(gateway, "aiortc");
  ASSERT_TRUE(kit.saw("uc.ucDidStartSession"));
  aiortc.accept("unbundled");
  const auto call = dial(kit, "aiortc");
  ASSERT_TRUE(call);
  EXPECT_TRUE(waitUntil([&] { return kit.phone->currentCalls().empty(); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return aiortc.seen().ended; }, 20s));
  EXPECT_FALSE(kit.saw(inCall, 0ms));
  EXPECT_EQ(count("The answer declines bundling: its media lines would each need a transport of their own, "
                  "which this connection does not carry; the connection fails"),
            1u);
  EXPECT_EQ(count("ICE connection failed: the call has lost its media path"), 1u);
}

// The RTP packets one side of a call has sent and received so far, by medium (audio, video),
// summed over its streams' totals.
struct Packets {
  std::array<std::int64_t, 2> sent{};
  std::array<std::int64_t, 2> received{};
};

Packets packetsOf(const std::shared_ptr<ZIVClientCall>& call) {
  Packets packets;
  for (const auto& report : reportsOf(call)) {
    if (report.type() != "ssrc") continue;
    const auto& values = report.values();
    const auto kind = values.find("mediaType");
    if (kind == values.end()) continue;
    const std::size_t medium = kind->second == "video" ? 1 : 0;
    for (const auto& [key, into] : {std::pair{"packetsSent", &packets.sent}, std::pair{"packetsReceived", &packets.received}}) {
      if (const auto found = values.find(key); found != values.end()) (*into)[medium] += std::stoll(found->second);
    }
  }
  return packets;
}

// The directions in force on each side of a call: what media each side sends and receives.
struct CallDirections {
  D aliceAudio;
  D aliceVideo;
  D bobAudio;
  D bobVideo;
};

std::string describe(const CallDirections& directions) {
  const auto text = [](D direction) { return std::string(rawValue(direction)); };
  return "alice audio " + text(directions.aliceAudio) + ", video " + text(directions.aliceVideo) + "; bob audio " +
         text(directions.bobAudio) + ", video " + text(directions.bobVideo);
}

bool sendsMedium(D direction) { return direction == D::sendOnly || direction == D::sendAndReceive; }
bool receivesMedium(D direction) { return direction == D::receiveOnly || direction == D::sendAndReceive; }

// Checks by packets counted on both sides that the media flow as `expected` says: every flow
// that should go grows, and none of the others does meanwhile. A flow that has just stopped may
// still let out what its encoder held: the window opens once every expected flow has gone on.
void expectFlows(const std::shared_ptr<ZIVClientCall>& alice, const std::shared_ptr<ZIVClientCall>& bob,
                 const CallDirections& expected) {
  SCOPED_TRACE(describe(expected));
  const std::array<std::pair<const std::shared_ptr<ZIVClientCall>*, std::array<D, 2>>, 2> sides{
      std::pair{&alice, std::array<D, 2>{expected.aliceAudio, expected.aliceVideo}},
      std::pair{&bob, std::array<D, 2>{expected.bobAudio, expected.bobVideo}}};
  // The expected flows that have not grown since `before` (alice's, bob's): none once all have.
  const auto stillToGrow = [&](const std::array<Packets, 2>& before) {
    std::string missing;
    for (std::size_t side = 0; side < 2; ++side) {
      const auto now = packetsOf(*sides[side].first);
      for (std::size_t medium = 0; medium < 2; ++medium) {
        const D direction = sides[side].second[medium];
        const std::string what = std::string(side == 0 ? " alice" : " bob") + (medium == 0 ? " audio" : " video");
        if (sendsMedium(direction) && now.sent[medium] <= before[side].sent[medium]) missing += what + " sent";
        if (receivesMedium(direction) && now.received[medium] <= before[side].received[medium]) {
          missing += what + " received";
        }
      }
    }
    return missing;
  };
  const auto counts = [&] { return std::array<Packets, 2>{packetsOf(alice), packetsOf(bob)}; };
  const auto settled = counts();
  ASSERT_TRUE(waitUntil([&] { return stillToGrow(settled).empty(); }, 20s, 50ms))
      << "not started:" << stillToGrow(settled);
  std::this_thread::sleep_for(300ms);
  const auto before = counts();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(waitUntil([&] { return stillToGrow(before).empty(); }, 20s, 50ms)) << "stopped:" << stillToGrow(before);
  const auto after = counts();
  for (std::size_t side = 0; side < 2; ++side) {
    for (std::size_t medium = 0; medium < 2; ++medium) {
      SCOPED_TRACE(std::string(side == 0 ? "alice" : "bob") + (medium == 0 ? " audio" : " video"));
      const D direction = sides[side].second[medium];
      EXPECT_EQ(after[side].sent[medium] > before[side].sent[medium], sendsMedium(direction));
      EXPECT_EQ(after[side].received[medium] > before[side].received[medium], receivesMedium(direction));
    }
  }
}

// Alice calls bob, who answers with audio only, video only or both; then bob holds, resumes,
// holds and resumes, and alice does the same. The call stays up after every step, and the media
// flow as the table says, by the packets counted on both sides.
TEST_F(MediaBundle, EachSideHoldsAndResumesWhateverMediaTheCalleeAnswered) {
  enum class Who { callee, caller };
  enum class Step { hold, resume };
  struct Action {
    Who who;
    Step step;
  };
  const std::array<Action, 8> actions{{{Who::callee, Step::hold}, {Who::callee, Step::resume},
                                       {Who::callee, Step::hold}, {Who::callee, Step::resume},
                                       {Who::caller, Step::hold}, {Who::caller, Step::resume},
                                       {Who::caller, Step::hold}, {Who::caller, Step::resume}}};
  constexpr auto SR = D::sendAndReceive;
  constexpr auto no = D::none;
  const CallDirections held{no, no, no, no};
  struct Case {
    const char* name;
    D answerAudio;
    D answerVideo;
    CallDirections answered;
    std::array<CallDirections, 8> afterStep;
  };
  const CallDirections audioOnly{SR, no, SR, no};
  const CallDirections videoOnly{no, SR, no, SR};
  const CallDirections both{SR, SR, SR, SR};
  const Case cases[] = {
      {"audio only", SR, no, audioOnly,
       {held, audioOnly, held, audioOnly, held, audioOnly, held, audioOnly}},
      {"video only", no, SR, videoOnly,
       {held, videoOnly, held, videoOnly, held, videoOnly, held, videoOnly}},
      {"both", SR, SR, both, {held, both, held, both, held, both, held, both}},
  };
  testsupport::LoopbackGateway gateway;
  Caller alice(gateway, "alice");
  Caller bob(gateway, "bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob.incoming->take();
    const auto [outgoing, incoming] =
        callAndAnswer(alice, bob, [](const auto&) {}, c.answerAudio, c.answerVideo);
    ASSERT_TRUE(outgoing && incoming);
    expectFlows(outgoing, incoming, c.answered);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      const auto& action = actions[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + (action.who == Who::callee ? ": callee " : ": caller ") +
                   (action.step == Step::hold ? "holds" : "resumes"));
      const bool caller = action.who == Who::caller;
      const auto& call = caller ? outgoing : incoming;
      action.step == Step::hold ? call->hold() : call->resume();
      ASSERT_TRUE(negotiated(caller ? alice : bob, call, action.step == Step::hold));
      for (const auto& each : {outgoing, incoming}) ASSERT_EQ(each->status(), ZIVClientCallStatus::inCall);
      expectFlows(outgoing, incoming, c.afterStep[i]);
      ASSERT_EQ(alice.phone->currentCalls().size(), 1u);
      ASSERT_EQ(bob.phone->currentCalls().size(), 1u);
      for (const auto& each : {outgoing, incoming}) ASSERT_EQ(each->status(), ZIVClientCallStatus::inCall);
    }
    outgoing->end();
    ASSERT_TRUE(waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }, 20s));
    for (Caller* each : {&alice, &bob}) {
      each->log->clear();
      each->log->add("uc.ucDidStartSession");
    }
  }
}

// The different pictures the kit's drawing surface in `view` shows, told apart by their pixels:
// each picture it presents is looked at until `wanted` have differed or `limit` has passed.
std::size_t differentPicturesShown(const platform::View& view, std::size_t wanted, std::chrono::milliseconds limit) {
  std::set<std::size_t> pictures;
  std::uint64_t lookedAt = 0;
  waitUntil(
      [&] {
        for (const auto& subview : view.subviews()) {
          const auto surface = std::dynamic_pointer_cast<platform::MTKView>(subview);
          if (!surface || surface->presentedCount() == lookedAt) continue;
          lookedAt = surface->presentedCount();
          if (const auto picture = surface->presentedTexture()) {
            const auto& bytes = picture->pixels().bgra;
            pictures.insert(
                std::hash<std::string_view>{}({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
          }
        }
        return pictures.size() >= wanted;
      },
      limit, 5ms);
  return pictures.size();
}

// Alice calls bob with audio only and bob answers with his camera too: his hold's offer is the
// first to carry his camera's line, which the call's transport, connected by then, must carry
// once he resumes, whether the gateway delivers the offers and answers at once or late (a
// network's usual delay). After the resume alice's remote view shows bob's moving pictures.
TEST_F(MediaBundle, TheCallerSeesTheCameraTheCalleeAddsWhileHoldingOnceHeResumes) {
  for (const char* delay : {"0", "0.15"}) {
    SCOPED_TRACE(std::string("the gateway's texts ") + delay + " s late");
    capture.clear();
    testsupport::LoopbackGateway gateway({"--send-delay", delay});
    Caller alice(gateway, "alice");
    Caller bob(gateway, "bob");
    const auto [outgoing, incoming] = callAndAnswer(alice, bob, [](const auto&) {}, D::sendAndReceive,
                                                    D::sendAndReceive, D::sendAndReceive, D::none);
    ASSERT_TRUE(outgoing && incoming);
    // The call's transport is connected: bob's audio reaches alice.
    ASSERT_TRUE(waitUntil([&] { return packetsReceived(outgoing)[0] > 0; }, 20s, 50ms));
    // Bob's answer has no video line: his hold's offer is the first with his camera's.
    EXPECT_EQ(videoLineSent(gateway, "/bob", "ANSWER"), "");
    incoming->hold();
    ASSERT_TRUE(negotiated(bob, incoming, true));
    EXPECT_NE(videoLineSent(gateway, "/bob", "OFFER"), "");
    incoming->resume();
    ASSERT_TRUE(negotiated(bob, incoming, false));

    std::promise<std::shared_ptr<platform::View>> asked;
    outgoing->remoteBufferViewAsync([&](std::shared_ptr<platform::View> view) { asked.set_value(std::move(view)); });
    const auto view = asked.get_future().get();
    ASSERT_TRUE(view);
    view->setFrame({0, 0, 160, 120});
    // Thirty pictures are a second of bob's camera; 20 s bound a hang.
    EXPECT_GE(differentPicturesShown(*view, 30, 20s), 30u);
    EXPECT_FALSE(capture.contains("Internal data stream error"));

    outgoing->end();
    EXPECT_TRUE(
        waitUntil([&] { return alice.phone->currentCalls().empty() && bob.phone->currentCalls().empty(); }, 20s));
  }
}

}  // namespace
}  // namespace KorveliOS
