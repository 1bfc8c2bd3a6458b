/*
 * Runs a gateway script as a child Python process and drives it over a second, control WebSocket.
 * Construction starts the process, reads the two ports it prints, then connects the control
 * client. Each control command sends one JSON text and blocks for the next text frame. Helpers
 * look a client up by path in the gateway's status before asking for its records or sending it
 * text.
 */
#include "support/LoopbackGateway.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <platform/SerialExecutor.h>
#include <QORTransportServices/QORTransportServices.h>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// An environment variable naming the source directory wins; otherwise the script is looked for
// three directories above this file's compile-time path.
std::filesystem::path gatewayScript() {
  if (const char* dir = std::getenv("KORVELI_SOURCE_DIR")) return std::filesystem::path(dir) / "examples/gateway/gateway.py";
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples/gateway/gateway.py";
}

// Blocks the calling thread on work run on the serial executor, so it must not be called from that
// executor's thread. Coroutine exceptions rethrow from `get`; a timeout throws but leaves the
// coroutine running.
template <class Work>
void runBlocking(platform::SerialExecutor& executor, Work work, std::chrono::seconds limit = 10s) {
  auto future = asio::co_spawn(executor.executor(), std::move(work), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("control operation timed out");
  future.get();
}

}  // namespace

// The control WebSocket: a client of the kit's transport module, answers queued as they come.
class LoopbackGateway::Control {
 public:
  // Connecting blocks for up to ten seconds; a failure or timeout throws out of the constructor.
  explicit Control(int port) : executor_("LoopbackGatewayControl") {
    delegate_ = std::make_shared<Delegate>();
    client_ = QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(port) + "/", QORTransportServices::PeerType::client, std::nullopt,
        QORTransportServices::TLSConfiguration{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::warning,
        5, delegate_);
    runBlocking(executor_, client_->connect());
  }

  // Errors while disconnecting are swallowed so that destruction never throws.
  ~Control() {
    try {
      runBlocking(executor_, client_->disconnect(), 5s);
    } catch (...) {
      // The gateway may be gone already.
    }
    client_.reset();
  }

  // Answers match commands by order only: any text frame already queued, even an unrequested one,
  // is taken as this command's answer. No frame within ten seconds throws.
  nlohmann::json request(const nlohmann::json& command) {
    runBlocking(executor_, client_->sendText(command.dump()));
    std::unique_lock lock(delegate_->mutex);
    if (!delegate_->arrived.wait_for(lock, 10s, [&] { return !delegate_->answers.empty(); })) {
      throw std::runtime_error("the gateway did not answer " + command.dump());
    }
    std::string text = std::move(delegate_->answers.front());
    delegate_->answers.pop_front();
    return nlohmann::json::parse(text);
  }

 private:
  struct Delegate final : QORTransportServices::WebSocketDelegate {
    asio::awaitable<void> sendText(std::string) override { co_return; }
    asio::awaitable<void> sendBinary(QORTransportServices::Bytes) override { co_return; }
    asio::awaitable<void> sendPing(std::optional<QORTransportServices::Bytes>) override { co_return; }
    // Only text frames are queued; other kinds are dropped.
    asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override {
      if (frame.kind() == QORTransportServices::SocketFrameType::Kind::text) {
        std::lock_guard lock(mutex);
        answers.push_back(frame.string());
        arrived.notify_all();
      }
      co_return;
    }
    asio::awaitable<void> socketClosedAbnormally(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
      co_return;
    }
    asio::awaitable<void> socketClosedWithError(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
      co_return;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> answers;
  };

  platform::SerialExecutor executor_;
  std::shared_ptr<Delegate> delegate_;
  std::shared_ptr<QORTransportServices::QORTransportServices> client_;
};

// Port 0 for both sockets lets the gateway choose free ports and report them; extra arguments
// follow these defaults.
LoopbackGateway::LoopbackGateway(std::vector<std::string> arguments) {
  std::vector<std::string> argv{"/usr/bin/python3", gatewayScript().string(), "--port", "0", "--control-port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // The gateway prints "LISTENING <port>" and then "CONTROL <port>"; 30 s bound a hang, not its start-up.
  port_ = process_->readPort("LISTENING ", 30s);
  controlPort_ = process_->readPort("CONTROL ", 30s);
  control_ = std::make_unique<Control>(controlPort_);
}

// The control client goes first, while the gateway process still exists to take its disconnect.
LoopbackGateway::~LoopbackGateway() {
  control_.reset();
  process_.reset();
}

std::string LoopbackGateway::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// A reply whose `ok` is missing or false throws, quoting both command and reply.
nlohmann::json LoopbackGateway::control(const nlohmann::json& command) {
  nlohmann::json answer = control_->request(command);
  if (!answer.value("ok", false)) throw std::runtime_error("control " + command.dump() + " failed: " + answer.dump());
  return answer;
}

// Status is fetched on every call; when several clients share a path the last listed wins, and no
// match leaves a null value.
nlohmann::json LoopbackGateway::client(const std::string& path) {
  nlohmann::json found;
  const nlohmann::json status = control({{"cmd", "status"}});
  for (const auto& entry : status["clients"]) {
    if (entry.value("path", "") == path) found = entry;
  }
  return found;
}

std::vector<nlohmann::json> LoopbackGateway::records(const std::string& path) {
  const nlohmann::json entry = client(path);
  if (entry.is_null()) return {};
  // No client at the path gives an empty list, not an error.
  return control({{"cmd", "records"}, {"client", entry["id"]}})["records"].get<std::vector<nlohmann::json>>();
}

std::vector<std::string> LoopbackGateway::recordTypes(const std::string& path) {
  std::vector<std::string> types;
  for (const auto& record : records(path)) types.push_back(record.value("type", "<none>"));
  return types;
}

void LoopbackGateway::sendTo(const std::string& path, const std::string& text) {
  const nlohmann::json entry = client(path);
  if (entry.is_null()) throw std::runtime_error("no client with path " + path);
  control({{"cmd", "send"}, {"client", entry["id"]}, {"text", text}});
}

}  // namespace testsupport
