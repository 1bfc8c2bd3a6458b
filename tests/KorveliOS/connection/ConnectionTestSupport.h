// Test equipment for the gateway connection: the loopback gateway (examples/gateway/gateway.py)
// driven through its control port, inbound stages that record what reaches them, and counts of
// the process's threads and open file descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <platform/SerialExecutor.h>
#include <QORTransportServices/QORTransportServices.h>

#include "connection/GatewayMessageTransport.h"
#include "runtime/Actors.h"
#include "support/LoopbackGateway.h"
#include "support/ProtocolFakes.h"

namespace connectiontest {

using namespace std::chrono_literals;

// The loopback gateway with the commands these tests use. Each command blocks the test thread
// until the gateway answers; a failed command fails the test.
class GatewayPeer : public testsupport::LoopbackGateway {
 public:
  // "ws://127.0.0.1:<port>/gateway".
  std::string url() const { return LoopbackGateway::url("gateway"); }

  nlohmann::json command(const nlohmann::json& command) { return control(command); }
  nlohmann::json status() { return command({{"cmd", "status"}}); }
  // Connections the gateway accepted so far, and those open now.
  int accepted();
  int openClients();
  // The records received from client `client` (0: the latest), in order.
  std::vector<nlohmann::json> records(int client = 0);
  // The "type" of each of those records.
  std::vector<std::string> recordTypes(int client = 0);
  // Sends `text` as one frame to the latest client.
  void send(const std::string& text);
  // Ends the latest client's connection: a TCP reset, or a close frame with `code`.
  void drop();
  void closeWith(int code);
  // The next `count` upgrade requests are answered with 503.
  void refuse(int count);
};

// Inbound stages that write "<stage> <text>" into the event log for every text ("gateway",
// "communication", "aed"), "initialise" for each socket that opens (sending "INITIALISE" through
// the transport) and "transportFailed". Like the protocol handler, the session stage hands every
// "MULTIPART" record to the transport. The session delegate is a FakeSession on the same log.
class RecordingStages final : public KorveliOS::GatewayMessageTransportDelegate {
 public:
  explicit RecordingStages(std::shared_ptr<testsupport::EventLog> log);

  void setTransport(std::weak_ptr<KorveliOS::GatewayMessageTransport> transport) { transport_ = std::move(transport); }

  asio::awaitable<void> receivedGateway(std::string message) override;
  asio::awaitable<void> receivedCommunication(std::string message) override;
  asio::awaitable<void> receivedAed(std::string message) override;
  asio::awaitable<void> initialise() override;
  asio::awaitable<void> transportFailed() override;
  std::weak_ptr<KorveliOS::GatewayProtocolHandlerSessionDelegate> sessionDelegate() const override { return session_; }

  std::shared_ptr<testsupport::EventLog> log;

 private:
  std::shared_ptr<testsupport::FakeSession> session_;
  std::weak_ptr<KorveliOS::GatewayMessageTransport> transport_;
};

// Runs `f` on KorvelTransportActor, where the transport's state lives, and returns its result.
template <class F>
auto onActor(F f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  asio::post(KorveliOS::KorvelTransportActor::shared().executor(), [f = std::move(f), promise]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the actor did not answer");
  return future.get();
}

// Runs `work` on KorvelTransportActor and waits for it.
template <class T>
T run(asio::awaitable<T> work) {
  return testsupport::runOn(KorveliOS::KorvelTransportActor::shared().executor(), std::move(work));
}

// Events of `log` that begin with `prefix`.
std::vector<std::string> eventsStartingWith(const testsupport::EventLog& log, const std::string& prefix);
std::size_t countEvents(const testsupport::EventLog& log, const std::string& event);

}  // namespace connectiontest
