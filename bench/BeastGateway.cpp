/*
 * Runs a small loopback WebSocket server for benchmarks on one dedicated thread that drives a
 * Boost.Asio io_context. Each accepted connection becomes a Session that answers JSON records with
 * fixed acknowledgements and can time a series of PING/PONG round trips. Sessions, the acceptor
 * and the ping series are touched only on the gateway's thread, through posted handlers. The
 * caller's thread sees results only through values guarded by State's mutex and signalled by its
 * condition variable, starting a series with startPings and collecting it with pingTimes.
 */
#include "BeastGateway.h"

#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <tuple>
#include <utility>

namespace bench {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// Held by shared_ptr so that the thread and each posted handler keep it alive until they finish.
struct BeastGateway::State {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<Session>> sessions;  // on the gateway's thread
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::size_t accepted = 0;
  // The PING series, on the gateway's thread; `pingsDone` and `pingTimes` under `mutex`.
  std::shared_ptr<Session> pinged;
  int pingsLeft = 0;
  Clock::time_point pingSent;
  std::vector<std::chrono::nanoseconds> series;
  bool pingsDone = false;
  std::vector<std::chrono::nanoseconds> pingTimes;

  void ping();

  void accept();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, BeastGateway::State& state) : ws_(std::move(socket)), state_(state) {}

  void run() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.text(true);
    ws_.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->read();
    });
  }

  // A Beast stream allows one outstanding write, so only a send into an empty queue starts a
  // write, and each completion starts the next. Because deque push_back keeps existing elements in
  // place, the front string stays valid while it is being written.
  void send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) write();
  }

 private:
  // Each message is handled and the buffer cleared before the next read is armed. On any error the
  // loop stops, and the session is then kept alive only by pending operations and the gateway's
  // list.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      const auto data = self->buffer_.cdata();
      self->handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->buffer_.clear();
      self->read();
    });
  }

  void write() {
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write();
    });
  }

  void reply(nlohmann::ordered_json record) { send(nlohmann::ordered_json::array({std::move(record)}).dump()); }

  void handle(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    if (value.is_array()) {
      for (const auto& record : value) handleRecord(record);
    } else {
      handleRecord(value);
    }
  }

  void handleRecord(const nlohmann::json& record) {
    if (!record.is_object()) return;
    const std::string type = record.value("type", "");
    const std::string topic = record.value("topic", "");
    if (type == "INITIALISE") {
      reply({{"type", "INITIALISATION_SUCCESS"}, {"swift-version", 1}});
    } else if (type == "CREATE_TOPIC") {
      reply({{"type", "TOPIC_CREATED"}, {"topic", topic}});
    } else if (type == "SUBSCRIBE") {
      reply({{"type", "SUBSCRIBED"}, {"topic", topic}});
    } else if (type == "GET_ALL_TOPIC_DATA") {
      reply({{"type", "TOPIC_DATA"},
             {"topic", topic},
             {"data", {{"name", topic}, {"data", nlohmann::ordered_json::array()}}}});
    } else if (type == "SEND_MESSAGE") {
      reply({{"type", "MESSAGE_SENT"}, {"topic", topic}, {"message", record.value("message", "")}});
    } else if (type == "PONG") {
      // A PONG that arrives outside a series is ignored. With count 3, the first two PONGs each
      // record a time and send the next PING, and the third records the last time and publishes
      // all three.
      if (state_.pingsLeft == 0) return;
      state_.series.push_back(Clock::now() - state_.pingSent);
      if (--state_.pingsLeft > 0) {
        state_.ping();
        return;
      }
      state_.pinged.reset();
      {
        std::lock_guard lock(state_.mutex);
        state_.pingTimes = std::move(state_.series);
        state_.pingsDone = true;
      }
      // The moved-from series is cleared so the next run starts from a known empty vector.
      state_.series.clear();
      state_.changed.notify_all();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  BeastGateway::State& state_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
};

void BeastGateway::State::ping() {
  pingSent = Clock::now();
  pinged->send(R"([{"type":"PING"}])");
}

void BeastGateway::State::accept() {
  // Nagle's delay is turned off so small frames go out at once. The loop re-arms after each
  // connection and ends on the first error, such as the acceptor being closed in the destructor.
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error) return;
    socket.set_option(tcp::no_delay(true));
    auto session = std::make_shared<Session>(std::move(socket), *this);
    sessions.push_back(session);
    session->run();
    {
      std::lock_guard lock(mutex);
      ++accepted;
    }
    changed.notify_all();
    accept();
  });
}

// Binding port 0 lets the system pick a free port, which is read back into port_. Accept is armed
// before the thread runs io. The constructor blocks until the thread reports its pthread handle
// and kernel thread id, which also keeps the captured promise alive long enough.
BeastGateway::BeastGateway() : state_(std::make_shared<State>()) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  state_->accept();
  std::promise<std::pair<pthread_t, pid_t>> started;
  thread_ = std::thread([state = state_, &started] {
    started.set_value({pthread_self(), gettid()});
    state->io.run();
  });
  std::tie(handle_, threadId_) = started.get_future().get();
}

BeastGateway::~BeastGateway() {
  // Cleanup runs on the gateway's thread because only that thread touches the acceptor and
  // sessions; stop then makes io.run return so that join completes.
  net::post(state_->io, [state = state_] {
    state->acceptor.close();
    state->sessions.clear();
    state->io.stop();
  });
  thread_.join();
}

std::size_t BeastGateway::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// pingsDone is reset before the series is posted, so a following pingTimes waits for this series
// instead of seeing the previous one's flag.
void BeastGateway::startPings(std::size_t index, int count) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pingsDone = false;
  }
  net::post(state_->io, [state = state_, index, count] {
    state->pinged = state->sessions.at(index);
    state->pingsLeft = count;
    state->series.reserve(static_cast<std::size_t>(count));
    state->ping();
  });
}

std::vector<std::chrono::nanoseconds> BeastGateway::pingTimes() {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->pingsDone; })) {
    throw std::runtime_error("no PONG");
  }
  return std::move(state_->pingTimes);
}

// Reads the CPU time the gateway's thread has used so far, through its per-thread CPU clock.
std::chrono::nanoseconds BeastGateway::threadCpu() const {
  clockid_t clock{};
  pthread_getcpuclockid(handle_, &clock);
  timespec time{};
  clock_gettime(clock, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace bench
