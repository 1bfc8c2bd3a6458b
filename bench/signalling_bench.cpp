// The signalling path against a fast gateway stand-in (BeastGateway, Boost.Beast, in this
// process on a thread of its own): the kit beside two raw Boost.Beast clients that build and
// parse the same JSON, in one run, repetitions interleaved:
// - "raw": blocking, on the caller's thread (the fastest form of the work);
// - "threaded": asynchronous on an I/O thread of its own, the caller posting each send and waiting
//   for the answer (the threading that an asynchronous kit cannot avoid).
//
// - Topic message round trip: ZIVTopic::sendAedMessage to the delegate's
//   topicDidSendMessageSuccessfullyWithMessage, beside the raw clients writing "SEND_MESSAGE" and
//   reading "MESSAGE_SENT".
// - PING to PONG: the gateway sends "PING" and times the "PONG" that the kit (or a raw client)
//   answers, the next "PING" as soon as the "PONG" has arrived (the raw blocking client reads and
//   answers on the caller's thread).
// Each repetition gives the kit's median and 99th percentile over each reference's, the CPU per
// round trip on all of this process's threads except the gateway's, and the thread switches per
// round trip on the same threads (/proc/self/task/*/status). The summary prints the medians of the
// ratios over the repetitions with their spread (lowest to highest). A separate run under strace
// (when it can attach) then counts the system calls per round trip on the same threads. Last, ten
// idle registered sessions: the threads and private memory they add.
//
//   build-*/bench/signalling_bench [repetitions] [trips]
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <deque>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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

// Voluntary and involuntary context switches of every thread of the process but `skipped`.
std::size_t threadSwitches(pid_t skipped) {
  std::size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == std::to_string(skipped)) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) total += std::stoul(line.substr(key.size()));
      }
    }
  }
  return total;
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

struct Figures {
  double median = 0;  // microseconds
  double p99 = 0;
  double cpu = 0;       // microseconds per round trip
  double switches = 0;  // thread switches per round trip
};

// Runs `series(count)`, which makes `count` round trips and returns the time of each; CPU and
// thread switches counted on every thread of the process but the gateway's.
template <class Series>
Figures measure(bench::BeastGateway& gateway, int count, Series series) {
  const auto switchesBefore = threadSwitches(gateway.threadId());
  const auto cpuBefore = processCpu() - gateway.threadCpu();
  const std::vector<std::chrono::nanoseconds> times = series(count);
  const auto cpuAfter = processCpu() - gateway.threadCpu();
  const auto switchesAfter = threadSwitches(gateway.threadId());
  std::vector<double> micros;
  micros.reserve(times.size());
  for (const auto time : times) micros.push_back(std::chrono::duration<double, std::micro>(time).count());
  std::sort(micros.begin(), micros.end());
  Figures figures;
  figures.median = micros[micros.size() / 2];
  figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  figures.cpu = std::chrono::duration<double, std::micro>(cpuAfter - cpuBefore).count() / count;
  figures.switches = static_cast<double>(switchesAfter - switchesBefore) / count;
  return figures;
}

// `count` round trips of `trip`, each timed on the caller's thread.
template <class Trip>
std::vector<std::chrono::nanoseconds> eachTimed(int count, Trip trip) {
  std::vector<std::chrono::nanoseconds> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) times.push_back(trip());
  return times;
}

// The system calls that the threads of this process but one make while `work` runs, counted by
// strace attached to the process (a run of its own: tracing slows every call down). None when
// strace is missing or may not attach.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t skipped) : skipped_(skipped) {}

  template <class Work>
  std::optional<double> perTrip(int trips, Work work) {
    const std::string path = "/tmp/korveli-signalling-syscalls-" + std::to_string(getpid()) + ".txt";
    const std::string self = std::to_string(getpid());
    const pid_t tracer = fork();
    if (tracer < 0) return std::nullopt;
    if (tracer == 0) {
      std::freopen("/dev/null", "w", stderr);
      execlp("strace", "strace", "-f", "-qq", "-o", path.c_str(), "-p", self.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool attached = false;
    for (int i = 0; i < 1000 && !attached; ++i) {
      std::this_thread::sleep_for(10ms);
      attached = allTraced();
      int status = 0;
      if (waitpid(tracer, &status, WNOHANG) == tracer) break;  // strace ended: cannot attach
    }
    if (attached) {
      access(beginMark, F_OK);
      work(trips);
      access(endMark, F_OK);
    }
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    const std::size_t calls = attached ? countBetweenMarks(path) : 0;
    std::filesystem::remove(path);
    if (!attached || calls == 0) return std::nullopt;
    return static_cast<double>(calls) / trips;
  }

 private:
  static constexpr const char* beginMark = "/korveli-bench-syscalls-begin";
  static constexpr const char* endMark = "/korveli-bench-syscalls-end";

  static bool allTraced() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream status(entry.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) == 0) return false;
      }
    }
    return true;
  }

  // Lines "TID call(...)" between the marks; a call that another thread's line interrupted
  // goes on in a "<... call resumed>" line, which is not counted again.
  std::size_t countBetweenMarks(const std::string& path) const {
    std::ifstream trace(path);
    std::string line;
    bool counting = false;
    std::size_t calls = 0;
    while (std::getline(trace, line)) {
      if (line.find(beginMark) != std::string::npos) {
        counting = true;
        continue;
      }
      if (line.find(endMark) != std::string::npos) break;
      if (!counting) continue;
      std::istringstream fields(line);
      long thread = 0;
      std::string call;
      if (!(fields >> thread >> call)) continue;
      if (thread == skipped_ || call.rfind("<...", 0) == 0 || call == "+++" || call == "---") continue;
      ++calls;
    }
    return calls;
  }

  pid_t skipped_;
};

// --- The kit.

// Counts events raised on one thread and waited for on another: the waiter sleeps on the count
// itself (a futex), and a raise makes a system call only when a waiter sleeps. The kit and the
// threaded client hand their answers to the caller through it (a condition variable would add a
// wake-up of its mutex to every hand-off).
class Signal {
 public:
  void raise() {
    count_.fetch_add(1);
    if (sleepers_.load() != 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
  void waitFor(std::size_t wanted) {
    const auto target = static_cast<std::uint32_t>(wanted);
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      std::uint32_t seen = count_.load();
      if (seen >= target) return;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) throw std::runtime_error("event lost");
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec timeout{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      sleepers_.fetch_add(1);
      // Sleeps only while the count is still `seen`; a raise after the load above is seen here.
      seen = count_.load();
      if (seen < target) futex(FUTEX_WAIT_PRIVATE, seen, &timeout);
      sleepers_.fetch_sub(1);
    }
  }
  std::size_t count() { return count_.load(); }

 private:
  long futex(int op, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), op, value, timeout, nullptr, 0);
  }

  std::atomic<std::uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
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
  friend class ThreadedClient;
  net::io_context io_{1};
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// The same client made asynchronous on an I/O thread of its own (set up synchronously first):
// the caller posts each send and waits for the answer; the reader is always pending and answers
// "PING" on the I/O thread.
class ThreadedClient {
 public:
  explicit ThreadedClient(const bench::BeastGateway& gateway)
      : client_(gateway), work_(net::make_work_guard(client_.io_)) {
    net::post(client_.io_, [this] { read(); });
    thread_ = std::thread([this] { client_.io_.run(); });
  }
  ~ThreadedClient() {
    net::post(client_.io_, [this] {
      beast::error_code ignored;
      client_.ws_.next_layer().close(ignored);
    });
    work_.reset();
    thread_.join();
  }

  std::chrono::nanoseconds topicMessage(int number) {
    const auto start = Clock::now();
    net::post(client_.io_, [this, number] {
      send({{"type", "SEND_MESSAGE"}, {"topic", "raw"}, {"message", "trip " + std::to_string(number)}});
    });
    answered_.waitFor(++expected_);
    return Clock::now() - start;
  }

 private:
  // On the I/O thread.
  void send(const nlohmann::ordered_json& record) {
    outbox_.push_back(record.dump());
    if (outbox_.size() == 1) write();
  }
  void write() {
    client_.ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code error, std::size_t) {
      if (error) return;
      outbox_.pop_front();
      if (!outbox_.empty()) write();
    });
  }
  void read() {
    client_.buffer_.clear();
    client_.ws_.async_read(client_.buffer_, [this](beast::error_code error, std::size_t) {
      if (error) return;
      const auto data = client_.buffer_.cdata();
      auto value = nlohmann::json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (value.is_array() && !value.empty()) value = value.front();
      const std::string received = value.value("type", "");
      if (received == "MESSAGE_SENT") {
        if (value.value("message", "").empty()) throw std::runtime_error("empty answer");
        answered_.raise();
      } else if (received == "PING") {
        send({{"type", "PONG"}});
      }
      read();
    });
  }

  RawClient client_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::deque<std::string> outbox_;
  Signal answered_;
  std::size_t expected_ = 0;
  std::thread thread_;
};

struct Spread {
  double median, low, high;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

std::string shown(const std::vector<double>& values, const char* unit) {
  const auto spread = spreadOf(values);
  char text[96];
  std::snprintf(text, sizeof text, "%.2f%s [%.2f-%.2f]", spread.median, unit, spread.low, spread.high);
  return text;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::stoi(argv[1]) : 15;
  const int trips = argc > 2 ? std::stoi(argv[2]) : 200;
  // What an application does that does not read the kit's console log.
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::error);
  std::printf("load average before: %s\n", loadAverage().c_str());

  bench::BeastGateway gateway;
  auto kit = std::make_unique<KitSession>(gateway, true);
  const std::size_t kitIndex = gateway.sessions() - 1;
  // The raw blocking client runs on the bench's thread, beside the gateway's thread only.
  RawClient raw(gateway);
  const std::size_t rawIndex = gateway.sessions() - 1;
  ThreadedClient threaded(gateway);
  const std::size_t threadedIndex = gateway.sessions() - 1;

  std::size_t sent = 0;
  int number = 0;
  const auto kitTopic = [&](int count) {
    return eachTimed(count, [&] {
      const auto start = Clock::now();
      kit->topic->sendAedMessage("trip " + std::to_string(sent));
      kit->delegate->sent.waitFor(++sent);
      return Clock::now() - start;
    });
  };
  const auto rawTopic = [&](int count) { return eachTimed(count, [&] { return raw.topicMessage(++number); }); };
  const auto threadedTopic = [&](int count) {
    return eachTimed(count, [&] { return threaded.topicMessage(++number); });
  };
  const auto kitPing = [&](int count) {
    gateway.startPings(kitIndex, count);
    return gateway.pingTimes();
  };
  const auto rawPing = [&](int count) {
    gateway.startPings(rawIndex, count);
    for (int i = 0; i < count; ++i) raw.answerPing();
    return gateway.pingTimes();
  };
  const auto threadedPing = [&](int count) {
    gateway.startPings(threadedIndex, count);
    return gateway.pingTimes();
  };

  enum Side { kitSide, rawSide, threadedSide };
  const char* const sideNames[] = {"kit", "raw", "threaded"};
  struct Trip {
    const char* name;
    std::function<std::vector<std::chrono::nanoseconds>(int)> run[3];
    std::vector<Figures> figures[3];
  };
  std::vector<Trip> tripKinds;
  tripKinds.push_back({"topic", {kitTopic, rawTopic, threadedTopic}, {}});
  tripKinds.push_back({"ping", {kitPing, rawPing, threadedPing}, {}});

  std::printf("%-4s %-6s %-9s %9s %9s %9s %9s\n", "rep", "trip", "client", "med_us", "p99_us", "cpu_us", "switches");
  for (int rep = 0; rep < repetitions; ++rep) {
    for (auto& trip : tripKinds) {
      // Each repetition turns the order of the three clients.
      for (int i = 0; i < 3; ++i) {
        const int side = (rep + i) % 3;
        const auto figures = measure(gateway, trips, trip.run[side]);
        trip.figures[side].push_back(figures);
        std::printf("%-4d %-6s %-9s %9.1f %9.1f %9.1f %9.2f\n", rep, trip.name, sideNames[side], figures.median,
                    figures.p99, figures.cpu, figures.switches);
      }
    }
  }

  std::printf("\nratios per repetition, median [lowest-highest] over %d repetitions of %d trips:\n", repetitions,
              trips);
  for (auto& trip : tripKinds) {
    const auto ratios = [&](Side over, Side under, double Figures::*field) {
      std::vector<double> values;
      for (int rep = 0; rep < repetitions; ++rep) {
        values.push_back(trip.figures[over][rep].*field / trip.figures[under][rep].*field);
      }
      return values;
    };
    const auto absolute = [&](Side side, double Figures::*field) {
      std::vector<double> values;
      for (const auto& figures : trip.figures[side]) values.push_back(figures.*field);
      return values;
    };
    std::printf("  %s round trip:\n", trip.name);
    std::printf("    kit / raw:           median %s  p99 %s  CPU %s\n", shown(ratios(kitSide, rawSide, &Figures::median), "x").c_str(),
                shown(ratios(kitSide, rawSide, &Figures::p99), "x").c_str(),
                shown(ratios(kitSide, rawSide, &Figures::cpu), "x").c_str());
    std::printf("    kit / threaded:      median %s  p99 %s  CPU %s\n",
                shown(ratios(kitSide, threadedSide, &Figures::median), "x").c_str(),
                shown(ratios(kitSide, threadedSide, &Figures::p99), "x").c_str(),
                shown(ratios(kitSide, threadedSide, &Figures::cpu), "x").c_str());
    std::printf("    threaded / raw:      median %s  CPU %s\n",
                shown(ratios(threadedSide, rawSide, &Figures::median), "x").c_str(),
                shown(ratios(threadedSide, rawSide, &Figures::cpu), "x").c_str());
    std::printf("    kit: median %s us, CPU %s us; thread switches per trip: kit %s  raw %s  threaded %s\n",
                shown(absolute(kitSide, &Figures::median), "").c_str(), shown(absolute(kitSide, &Figures::cpu), "").c_str(),
                shown(absolute(kitSide, &Figures::switches), "").c_str(),
                shown(absolute(rawSide, &Figures::switches), "").c_str(),
                shown(absolute(threadedSide, &Figures::switches), "").c_str());
  }
  std::printf("load average after: %s\n", loadAverage().c_str());

  // System calls per round trip, in a run of their own.
  {
    SyscallCounter counter(gateway.threadId());
    const int counted = std::min(trips, 200);
    std::printf("\nsystem calls per round trip (strace, a separate run of %d trips, threads but the gateway's):\n",
                counted);
    for (auto& trip : tripKinds) {
      std::printf("  %-6s", trip.name);
      for (int side = 0; side < 3; ++side) {
        const auto calls = counter.perTrip(counted, trip.run[side]);
        if (calls) {
          std::printf("  %s %.2f", sideNames[side], *calls);
        } else {
          std::printf("  %s n/a (strace missing or not allowed to attach)", sideNames[side]);
        }
      }
      std::printf("\n");
    }
  }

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
