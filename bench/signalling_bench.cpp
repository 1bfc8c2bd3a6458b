// The signalling path: the time from one party sending a topic message to another party's
// delegate receiving it, through the loopback gateway (examples/gateway/gateway.py) over real
// sockets on 127.0.0.1, as the kit does it (ZIVTopic::sendAedMessage to
// ZIVTopicDelegate::topicDidReceiveMessage) beside the same trip made by two minimal WebSocket
// clients of the same gateway (raw JSON texts over the transport module). Each reports the
// median and the 99th percentile of its trips, in microseconds.
//
//   build-*/bench/signalling_bench [--benchmark_...]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <platform/Logger.h>
#include <platform/SerialExecutor.h>
#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVUC.h>
#include <QORTransportServices/QORTransportServices.h>

#include "support/LoopbackGateway.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 400;
constexpr auto kLimit = 10s;

// Where one side's arrivals are counted: the number of messages received and when the last came.
class Arrivals {
 public:
  void arrived() {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      ++count_;
      last_ = now;
    }
    changed_.notify_all();
  }
  // The time of arrival number `count` (from 1), waiting for it.
  Clock::time_point waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kLimit, [&] { return count_ >= count; })) throw std::runtime_error("message lost");
    return last_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  Clock::time_point last_;
};

void report(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

testsupport::LoopbackGateway& gateway() {
  static testsupport::LoopbackGateway instance;
  return instance;
}

// --- The kit.

struct Delegate final : KorveliOS::ZIVUCDelegate, KorveliOS::ZIVTopicDelegate {
  bool ucDidStartSession(const std::shared_ptr<KorveliOS::ZIVUC>&) override {
    started.arrived();
    return true;
  }
  void topicDidConnectWithData(const std::shared_ptr<KorveliOS::ZIVTopic>&, std::shared_ptr<KorveliOS::AedData>) override {
    joined.arrived();
  }
  void topicDidReceiveMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {
    messages.arrived();
  }
  void topicDidDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {}
  void topicDidSubmitWithKeyValueVersion(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                         const std::string&, std::int64_t) override {}
  void topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                                    std::int64_t) override {}
  void topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&,
                                                  const std::string&) override {}
  void topicDidNotConnectWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {}
  void topicDidNotDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {}
  void topicDidNotSubmitWithKeyValueMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                            const std::string&, const std::string&) override {}
  void topicDidNotDeleteDataWithKeyMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                           const std::string&) override {}
  void topicDidNotSendMessageMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                     const std::string&) override {}
  void topicDidDelete(const std::shared_ptr<KorveliOS::ZIVTopic>&) override {}
  void topicDidUpdateWithKeyValueVersionDeleted(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                                const std::string&, std::int64_t, bool) override {}

  Arrivals started;
  Arrivals joined;
  Arrivals messages;
};

struct KitParty {
  explicit KitParty(const std::string& path) : delegate(std::make_shared<Delegate>()) {
    uc = KorveliOS::ZIVUC::uc(gateway().url(path), delegate);
    uc->setNetworkReachable(true);
    uc->startSession();
    delegate->started.waitFor(1);
    topic = uc->aed()->createTopic("bench", delegate);
    delegate->joined.waitFor(1);
  }
  ~KitParty() {
    std::promise<void> stopped;
    uc->stopSessionAsync([&] { stopped.set_value(); });
    stopped.get_future().wait_for(5s);
  }
  std::shared_ptr<Delegate> delegate;
  std::shared_ptr<KorveliOS::ZIVUC> uc;
  std::shared_ptr<KorveliOS::ZIVTopic> topic;
};

void KitTopicMessage(benchmark::State& state) {
  KitParty sender("kit-sender");
  KitParty receiver("kit-receiver");
  std::vector<double> micros;
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    sender.topic->sendAedMessage("trip " + std::to_string(sent));
    const auto arrival = receiver.delegate->messages.waitFor(++sent);
    const std::chrono::duration<double> trip = arrival - start;
    state.SetIterationTime(trip.count());
    micros.push_back(trip.count() * 1e6);
  }
  report(state, std::move(micros));
}

// --- Two minimal WebSocket clients.

struct RawDelegate final : QORTransportServices::WebSocketDelegate {
  asio::awaitable<void> sendText(std::string) override { co_return; }
  asio::awaitable<void> sendBinary(QORTransportServices::Bytes) override { co_return; }
  asio::awaitable<void> sendPing(std::optional<QORTransportServices::Bytes>) override { co_return; }
  asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override {
    if (frame.kind() != QORTransportServices::SocketFrameType::Kind::text) co_return;
    const std::string& text = frame.string();
    if (text.find("\"TOPIC_MESSAGE\"") != std::string::npos) messages.arrived();
    if (text.find("\"SUBSCRIBED\"") != std::string::npos) subscribed.arrived();
  }
  asio::awaitable<void> socketClosedAbnormally(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
    co_return;
  }
  asio::awaitable<void> socketClosedWithError(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
    co_return;
  }
  Arrivals messages;
  Arrivals subscribed;
};

struct RawParty {
  RawParty(platform::SerialExecutor& loop, const std::string& path)
      : executor(loop), delegate(std::make_shared<RawDelegate>()) {
    client = QORTransportServices::QORTransportServices::make(
        gateway().url(path), QORTransportServices::PeerType::client, std::nullopt,
        QORTransportServices::TLSConfiguration{}, std::nullopt, std::nullopt, std::nullopt,
        platform::LogLevel::warning, 5, delegate);
    run(client->connect());
    send(R"([{"type":"INITIALISE"}])");
    send(R"([{"type":"CREATE_TOPIC","topic":"raw-bench"}])");
    send(R"([{"type":"SUBSCRIBE","topic":"raw-bench"}])");
    delegate->subscribed.waitFor(1);
  }
  ~RawParty() {
    try {
      run(client->disconnect());
    } catch (...) {
    }
  }
  void send(std::string text) { run(client->sendText(std::move(text))); }
  void run(asio::awaitable<void> work) {
    auto done = asio::co_spawn(executor.executor(), std::move(work), asio::use_future);
    if (done.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("raw client stalled");
    done.get();
  }

  platform::SerialExecutor& executor;
  std::shared_ptr<RawDelegate> delegate;
  std::shared_ptr<QORTransportServices::QORTransportServices> client;
};

void RawWebSocketTopicMessage(benchmark::State& state) {
  platform::SerialExecutor executor("raw-bench");
  RawParty sender(executor, "raw-sender");
  RawParty receiver(executor, "raw-receiver");
  std::vector<double> micros;
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    nlohmann::json record = nlohmann::json::array(
        {{{"type", "SEND_MESSAGE"}, {"topic", "raw-bench"}, {"message", "trip " + std::to_string(sent)}}});
    sender.send(record.dump());
    const auto arrival = receiver.delegate->messages.waitFor(++sent);
    const std::chrono::duration<double> trip = arrival - start;
    state.SetIterationTime(trip.count());
    micros.push_back(trip.count() * 1e6);
  }
  report(state, std::move(micros));
}

BENCHMARK(KitTopicMessage)->UseManualTime()->Iterations(kTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawWebSocketTopicMessage)->UseManualTime()->Iterations(kTrips)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::warning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gateway();  // started once, before either benchmark
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
