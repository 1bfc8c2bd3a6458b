// The signalling path against a fast gateway stand-in (BeastGateway, Boost.Beast, in this
// process on a thread of its own): the kit beside a raw Boost.Beast client that builds and
// parses the same JSON, in one run, repetitions interleaved.
//
// - Topic message round trip: ZIVTopic::sendAedMessage to the delegate's
//   topicDidSendMessageSuccessfullyWithMessage, beside the raw client writing "SEND_MESSAGE" and
//   reading "MESSAGE_SENT".
// - PING to PONG: the gateway sends "PING" and times the "PONG" that the kit (or the raw client)
//   answers.
// Each repetition gives the kit's median and 99th percentile over the raw client's, and the CPU
// per round trip on all of this process's threads except the gateway's, over the raw client's.
// Then ten idle registered sessions: the threads and private memory they add.
//
//   build-*/bench/signalling_bench [repetitions] [trips]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVUC.h>
#include <platform/Logger.h>

#include "BeastGateway.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// --- Measuring.

std::chrono::nanoseconds processCpu() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

struct Figures {
  double median = 0;  // microseconds
  double p99 = 0;
  double cpu = 0;  // microseconds per round trip
};

// Runs `trip` `count` times; CPU counted on every thread of the process but the gateway's.
template <class Trip>
Figures measure(bench::BeastGateway& gateway, int count, Trip trip) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  const auto cpuBefore = processCpu() - gateway.threadCpu();
  for (int i = 0; i < count; ++i) micros.push_back(std::chrono::duration<double, std::micro>(trip()).count());
  const auto cpuAfter = processCpu() - gateway.threadCpu();
  std::sort(micros.begin(), micros.end());
  Figures figures;
  figures.median = micros[micros.size() / 2];
  figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  figures.cpu = std::chrono::duration<double, std::micro>(cpuAfter - cpuBefore).count() / count;
  return figures;
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Private memory of the process (clean and dirty), in KiB.
std::size_t privateKiB() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  std::size_t total = 0;
  while (std::getline(rollup, line)) {
    for (const std::string key : {"Private_Clean:", "Private_Dirty:"}) {
      if (line.rfind(key, 0) == 0) total += std::stoul(line.substr(key.size()));
    }
  }
  return total;
}

// --- The kit.

class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return count_ >= count; })) throw std::runtime_error("event lost");
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

struct Delegate final : KorveliOS::ZIVUCDelegate, KorveliOS::ZIVTopicDelegate {
  bool ucDidStartSession(const std::shared_ptr<KorveliOS::ZIVUC>&) override {
    started.raise();
    return true;
  }
  void topicDidConnectWithData(const std::shared_ptr<KorveliOS::ZIVTopic>&, std::shared_ptr<KorveliOS::AedData>) override {
    joined.raise();
  }
  void topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&,
                                                  const std::string&) override {
    sent.raise();
  }
  void topicDidReceiveMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {}
  void topicDidDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&) override {}
  void topicDidSubmitWithKeyValueVersion(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                         const std::string&, std::int64_t) override {}
  void topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<KorveliOS::ZIVTopic>&, const std::string&,
                                                    std::int64_t) override {}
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

  Signal started;
  Signal joined;
  Signal sent;
};

struct KitSession {
  KitSession(const bench::BeastGateway& gateway, bool join) : delegate(std::make_shared<Delegate>()) {
    uc = KorveliOS::ZIVUC::uc("ws://127.0.0.1:" + std::to_string(gateway.port()) + "/gateway", delegate);
    uc->setNetworkReachable(true);
    uc->startSession();
    delegate->started.waitFor(1);
    if (!join) return;
    topic = uc->aed()->createTopic("bench", delegate);
    delegate->joined.waitFor(1);
  }
  ~KitSession() {
    std::promise<void> stopped;
    uc->stopSessionAsync([&] { stopped.set_value(); });
    stopped.get_future().wait_for(5s);
  }
  std::shared_ptr<Delegate> delegate;
  std::shared_ptr<KorveliOS::ZIVUC> uc;
  std::shared_ptr<KorveliOS::ZIVTopic> topic;
};

// --- The raw client: Boost.Beast, synchronous, on the calling thread.

class RawClient {
 public:
  explicit RawClient(const bench::BeastGateway& gateway) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(gateway.port())));
    ws_.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/gateway");
    ws_.text(true);
    send({{"type", "INITIALISE"}});
    expect("INITIALISATION_SUCCESS");
    send({{"type", "CREATE_TOPIC"}, {"topic", "raw"}});
    expect("TOPIC_CREATED");
    send({{"type", "SUBSCRIBE"}, {"topic", "raw"}});
    expect("SUBSCRIBED");
  }

  void send(const nlohmann::ordered_json& record) { ws_.write(net::buffer(record.dump())); }

  // Reads until a record of `type` arrives; answers "PING" on the way.
  nlohmann::json expect(const std::string& type) {
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      const auto data = buffer_.cdata();
      auto value = nlohmann::json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (value.is_array() && !value.empty()) value = value.front();
      const std::string received = value.value("type", "");
      if (received == type) return value;
      if (received == "PING") send({{"type", "PONG"}});
    }
  }

  std::chrono::nanoseconds topicMessage(int number) {
    const auto start = Clock::now();
    send({{"type", "SEND_MESSAGE"}, {"topic", "raw"}, {"message", "trip " + std::to_string(number)}});
    const auto answer = expect("MESSAGE_SENT");
    if (answer.value("message", "").empty()) throw std::runtime_error("empty answer");
    return Clock::now() - start;
  }

  // The PING that the gateway sends is read, parsed and answered here.
  void answerPing() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto data = buffer_.cdata();
    auto value = nlohmann::json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (value.is_array() && !value.empty()) value = value.front();
    if (value.value("type", "") != "PING") throw std::runtime_error("not a PING");
    send({{"type", "PONG"}});
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::stoi(argv[1]) : 15;
  const int trips = argc > 2 ? std::stoi(argv[2]) : 200;
  // What an application does that does not read the kit's console log.
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::error);

  bench::BeastGateway gateway;
  auto kit = std::make_unique<KitSession>(gateway, true);
  const std::size_t kitIndex = gateway.sessions() - 1;
  // The raw client runs on the bench's thread, beside the gateway's thread only.
  RawClient raw(gateway);
  const std::size_t rawIndex = gateway.sessions() - 1;

  struct Ratios {
    std::vector<double> median, p99, cpu;
  };
  Ratios topicRatios;
  Ratios pingRatios;
  std::printf("%-4s %-10s %10s %10s %10s %10s %10s %10s\n", "rep", "trip", "kit_med", "raw_med", "kit_p99", "raw_p99",
              "kit_cpu", "raw_cpu");
  const auto record = [](Ratios& ratios, const Figures& kitFigures, const Figures& rawFigures) {
    ratios.median.push_back(kitFigures.median / rawFigures.median);
    ratios.p99.push_back(kitFigures.p99 / rawFigures.p99);
    ratios.cpu.push_back(kitFigures.cpu / rawFigures.cpu);
  };
  const auto print = [](int rep, const char* what, const Figures& k, const Figures& r) {
    std::printf("%-4d %-10s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", rep, what, k.median, r.median, k.p99, r.p99,
                k.cpu, r.cpu);
  };
  std::size_t sent = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    const auto kitTopic = [&] {
      return measure(gateway, trips, [&] {
        const auto start = Clock::now();
        kit->topic->sendAedMessage("trip " + std::to_string(sent));
        kit->delegate->sent.waitFor(++sent);
        return Clock::now() - start;
      });
    };
    int number = 0;
    const auto rawTopic = [&] { return measure(gateway, trips, [&] { return raw.topicMessage(++number); }); };
    const auto kitPing = [&] {
      return measure(gateway, trips, [&] {
        gateway.sendPing(kitIndex);
        return gateway.waitForPong();
      });
    };
    const auto rawPing = [&] {
      return measure(gateway, trips, [&] {
        gateway.sendPing(rawIndex);
        raw.answerPing();
        return gateway.waitForPong();
      });
    };
    // Alternate which side goes first.
    Figures kt, rt, kp, rp;
    if (rep % 2 == 0) {
      kt = kitTopic();
      rt = rawTopic();
      kp = kitPing();
      rp = rawPing();
    } else {
      rt = rawTopic();
      kt = kitTopic();
      rp = rawPing();
      kp = kitPing();
    }
    print(rep, "topic", kt, rt);
    print(rep, "ping", kp, rp);
    record(topicRatios, kt, rt);
    record(pingRatios, kp, rp);
  }
  std::printf("\nkit / raw, median over %d repetitions (ratio per repetition):\n", repetitions);
  std::printf("  topic message round trip: median %.2fx  p99 %.2fx  CPU %.2fx\n", medianOf(topicRatios.median),
              medianOf(topicRatios.p99), medianOf(topicRatios.cpu));
  std::printf("  PING -> PONG:             median %.2fx  p99 %.2fx  CPU %.2fx\n", medianOf(pingRatios.median),
              medianOf(pingRatios.p99), medianOf(pingRatios.cpu));

  // Ten idle registered sessions beside the one above.
  const std::size_t threadsBefore = threadCount();
  const std::size_t memoryBefore = privateKiB();
  {
    std::vector<std::unique_ptr<KitSession>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<KitSession>(gateway, false));
    std::this_thread::sleep_for(200ms);
    const std::size_t threadsAfter = threadCount();
    const std::size_t memoryAfter = privateKiB();
    std::printf("\nten idle registered sessions: threads %zu -> %zu, private memory %zu -> %zu KiB (%+ld KiB each)\n",
                threadsBefore, threadsAfter, memoryBefore, memoryAfter,
                (static_cast<long>(memoryAfter) - static_cast<long>(memoryBefore)) / 10);
  }
  kit.reset();
  return 0;
}
