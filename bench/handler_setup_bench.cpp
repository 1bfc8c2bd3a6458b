// Call set-up through the kit: the time from dialling to the first remote video frame drawn by the
// caller's remote renderer, for two sessions registered with the loopback gateway on 127.0.0.1
// (audio and video both ways, video from the bundle's "Simulator.mp4"); and through the kit's
// media handler alone: from asking the offering handler for its offer to the first remote video
// frame at the offerer. Beside them, in the same run and interleaved call by call, the same
// set-up made through the WebRTC framework's interface alone, the reference. Reports the median
// and maximum of each over the calls, in milliseconds, and the median ratios of the times (and of
// the process CPU time, all threads) to the reference's.
//
//   build-*/bench/handler_setup_bench [--benchmark_...]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>

#include <platform/Bundle.h>
#include <platform/SerialExecutor.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "SessionTestSupport.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "media/WebRTCHandlerImpl.h"
#include "runtime/Actors.h"
#include "support/ChildProcess.h"
#include "support/IncomingCalls.h"
#include "support/LoopbackGateway.h"
#include "KitCall.h"
#include "SetUpMeasure.h"
#include "support/TestSupport.h"
#include "support/WebRTCLoopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using KorveliOS::ZIVMediaDirection;
constexpr int kCalls = 20;

using bench::cpuSeconds;
using bench::Measure;
using bench::median;
using bench::Session;

// Keeps what a handler hands to its call.
class Keeper final : public KorveliOS::WebRTCHandlerDelegate {
 public:
  asio::awaitable<void> sessionDescriptionCreated(std::optional<KorveliOS::RTCSessionDescription> d) override {
    std::lock_guard lock(mutex_);
    if (d) sdp_ = d->sdp;
    co_return;
  }
  asio::awaitable<void> gotLocalICECandidate(std::optional<KorveliOS::RTCIceCandidate> candidate) override {
    std::lock_guard lock(mutex_);
    if (candidate) candidates_.push_back(*candidate);
    co_return;
  }
  void onZeroAudioInput() override {}
  void onZeroVideoPacketsSent() override {}
  asio::awaitable<void> notifyPhoneOfSettingsChange(std::shared_ptr<const KorveliOS::ZIVVideoCaptureSetting>,
                                                    platform::CaptureDevicePosition) override {
    co_return;
  }
  std::string sdp() const {
    std::lock_guard lock(mutex_);
    return sdp_;
  }
  // Hands the candidates not yet passed to `other`.
  void pass(KorveliOS::WebRTCHandler& other) {
    std::vector<KorveliOS::RTCIceCandidate> fresh;
    {
      std::lock_guard lock(mutex_);
      fresh.assign(candidates_.begin() + static_cast<std::ptrdiff_t>(passed_), candidates_.end());
      passed_ = candidates_.size();
    }
    for (const auto& candidate : fresh) other.receivedRemoteICECandidate(candidate);
  }

 private:
  mutable std::mutex mutex_;
  std::string sdp_;
  std::vector<KorveliOS::RTCIceCandidate> candidates_;
  std::size_t passed_ = 0;
};

auto actor() { return KorveliOS::KorvelTransportActor::shared().executor(); }

std::shared_ptr<KorveliOS::WebRTCHandlerImpl> makeHandler(const std::shared_ptr<Keeper>& keeper) {
  KorveliOS::WebRTCHandlerImpl::Options options;
  options.localAddresses = {"127.0.0.1"};
  auto handler = testsupport::runOn(actor(), KorveliOS::WebRTCHandlerImpl::make(
                                                 {}, {}, std::make_shared<KorveliOS::ZIVDeviceInfoIos>(), options));
  handler->setDelegate(keeper);
  return handler;
}

// Through the kit's media handler.
Measure handlerCall() {
  auto keeperA = std::make_shared<Keeper>();
  auto keeperB = std::make_shared<Keeper>();
  auto a = makeHandler(keeperA);
  auto b = makeHandler(keeperB);
  auto renderer = std::make_shared<testsupport::CountingRenderer>();
  constexpr auto both = ZIVMediaDirection::sendAndReceive;
  const auto cpu = cpuSeconds();
  const auto start = Clock::now();
  testsupport::runOn(actor(), a->retrieveSDPOffer(both, both));
  testsupport::runOn(actor(), b->retrieveSDPAnswer(keeperA->sdp(), both, both));
  testsupport::runOn(actor(), a->answerReceived(keeperB->sdp()));
  if (!a->remoteVideoTrack()) throw std::runtime_error("no remote video track");
  a->remoteVideoTrack()->addRenderer(renderer);
  if (!testsupport::waitUntil(
          [&] {
            keeperA->pass(*b);
            keeperB->pass(*a);
            return renderer->firstFrame().has_value();
          },
          20s, 1ms)) {
    throw std::runtime_error("no frame through the media handler");
  }
  Measure measure{std::chrono::duration<double, std::milli>(*renderer->firstFrame() - start).count(),
                  cpuSeconds() - cpu};
  testsupport::runOn(actor(), a->terminateStreaming());
  testsupport::runOn(actor(), b->terminateStreaming());
  a.reset();
  b.reset();
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s, 1ms);
  return measure;
}

// The reference: the same set-up through the framework's interface.
Measure frameworkCall(platform::RTCPeerConnectionFactory& factory, platform::SerialExecutor& kit) {
  testsupport::LoopbackPeer a(factory, kit.executor(), {});
  testsupport::LoopbackPeer b(factory, kit.executor(), {});
  const auto cpu = cpuSeconds();
  const auto start = Clock::now();
  a.addLocalTracks();
  b.addLocalTracks();
  testsupport::connectPeers(a, b);
  if (!testsupport::waitUntil([&] { return a.renderer()->firstFrame().has_value(); }, 20s, 1ms)) {
    throw std::runtime_error("no frame through the framework");
  }
  Measure measure{std::chrono::duration<double, std::milli>(*a.renderer()->firstFrame() - start).count(),
                  cpuSeconds() - cpu};
  a.close();
  b.close();
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s, 1ms);
  return measure;
}

void HandlerCallSetUp(benchmark::State& state) {
  const auto bundle = std::filesystem::temp_directory_path() / ("korveli-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bundle);
  const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
  if (testsupport::runCommand({script, (bundle / "Simulator.mp4").string(), "160", "120", "5"}, 30s) != 0) {
    state.SkipWithError("the test video could not be made");
    return;
  }
  platform::Bundle::main().setResourcePath(bundle);
  platform::SerialExecutor kit("kit");
  const auto factory = KorveliOS::WebRTCHandlerImpl::peerConnectionFactory();
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().initialised; }, 10s);
  testsupport::LoopbackGateway gateway;
  Session caller(gateway.url("caller"));
  Session callee(gateway.url("callee"));
  // One untimed call each first: the first use of each element loads its plugin.
  bench::kitCall(caller, &callee);
  handlerCall();
  frameworkCall(*factory, kit);
  std::vector<double> kitTimes;
  std::vector<double> handler;
  std::vector<double> framework;
  std::vector<double> kitRatios;
  std::vector<double> kitCpuRatios;
  std::vector<double> ratios;
  std::vector<double> cpuRatios;
  for (auto _ : state) {
    for (int call = 0; call < kCalls; ++call) {
      // Interleaved, rotating which goes first.
      Measure whole{};
      Measure ours{};
      Measure reference{};
      switch (call % 3) {
        case 0:
          whole = bench::kitCall(caller, &callee);
          ours = handlerCall();
          reference = frameworkCall(*factory, kit);
          break;
        case 1:
          reference = frameworkCall(*factory, kit);
          whole = bench::kitCall(caller, &callee);
          ours = handlerCall();
          break;
        default:
          ours = handlerCall();
          reference = frameworkCall(*factory, kit);
          whole = bench::kitCall(caller, &callee);
          break;
      }
      kitTimes.push_back(whole.milliseconds);
      handler.push_back(ours.milliseconds);
      framework.push_back(reference.milliseconds);
      kitRatios.push_back(whole.milliseconds / reference.milliseconds);
      kitCpuRatios.push_back(whole.cpu / std::max(reference.cpu, 1e-6));
      ratios.push_back(ours.milliseconds / reference.milliseconds);
      cpuRatios.push_back(ours.cpu / std::max(reference.cpu, 1e-6));
    }
  }
  std::filesystem::remove_all(bundle);
  state.counters["kit_median_ms"] = median(kitTimes);
  state.counters["kit_max_ms"] = *std::max_element(kitTimes.begin(), kitTimes.end());
  state.counters["kit_ratio_median"] = median(kitRatios);
  state.counters["kit_cpu_ratio_median"] = median(kitCpuRatios);
  state.counters["handler_median_ms"] = median(handler);
  state.counters["handler_max_ms"] = *std::max_element(handler.begin(), handler.end());
  state.counters["framework_median_ms"] = median(framework);
  state.counters["framework_max_ms"] = *std::max_element(framework.begin(), framework.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["cpu_ratio_median"] = median(cpuRatios);
}

BENCHMARK(HandlerCallSetUp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
